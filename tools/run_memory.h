// What the run holds in memory, as the kernel counts it, for the --stats table.
#pragma once

#include <cstdint>

// The process's peak resident memory so far, in bytes (getrusage's ru_maxrss): every
// page it has held at once, the resident pages of files mapped in among them.
double peakResidentBytes();

// The resident pages of files mapped into the process now, in bytes (RssFile in
// /proc/self/status: the program's own code and libraries, and a mapped input's
// samples); -1 where the kernel does not say. The kernel keeps no peak of them.
double residentFileBytes();

// The most residentFileBytes() gave over the times it was noted: at the end of each
// phase of a run, where a mapped input is still held.
class MappedFilePages {
public:
    void note();
    // -1 when never known.
    double most() const { return most_; }

private:
    double most_ = -1.0;
};

// The memory a run can have without pressing on the machine: the kernel's estimate of
// what is available (MemAvailable), and no more than half of what is left of the
// address space where that is limited (ulimit -v), once the stacks of `threads`
// threads are set aside.
std::int64_t spareMemory(int threads);

// The address space a thread of the run takes: its stack in the team, and its stack
// while it scans the samples.
constexpr std::int64_t threadAddressSpace = std::int64_t(2) << 20;
