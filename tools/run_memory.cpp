// The run's memory from getrusage and /proc/self/status.
#include "tools/run_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

double peakResidentBytes() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return -1.0;
    }
    // Linux counts it in KiB.
    return double(usage.ru_maxrss) * 1024.0;
}

namespace {

// The figure of the line `key` ("RssFile:") of a /proc file whose lines read
// "RssFile:	    5120 kB", in bytes; -1 when the file or the line is not there.
double procFigure(const char* file, const char* key) {
    std::FILE* status = std::fopen(file, "re");
    if (status == nullptr) {
        return -1.0;
    }
    const std::size_t length = std::strlen(key);
    double bytes = -1.0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, key, length) == 0) {
            char* end = nullptr;
            const long long kib = std::strtoll(line + length, &end, 10);
            if (end != line + length && kib >= 0) {
                bytes = double(kib) * 1024.0;
            }
            break;
        }
    }
    std::fclose(status);
    return bytes;
}

} // namespace

double residentFileBytes() {
    return procFigure("/proc/self/status", "RssFile:");
}

std::int64_t spareMemory(int threads) {
    double spare = procFigure("/proc/meminfo", "MemAvailable:");
    if (spare < 0.0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        const long size = sysconf(_SC_PAGE_SIZE);
        spare = pages > 0 && size > 0 ? double(pages) * double(size) : 0.0;
    }
    // Where the address space is limited, half of what is left of it: every mapping
    // counts there, the input's windows among them, and so does what the allocator
    // reserves beyond what it hands out (the room a vector grows into, the heaps of
    // threads).
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const double mapped = std::max(0.0, procFigure("/proc/self/status", "VmSize:"));
        const double stacks = double(threads) * double(threadAddressSpace);
        spare = std::min(spare, std::max(0.0, double(space.rlim_cur) - mapped - stacks) / 2.0);
    }
    return std::int64_t(spare);
}

void MappedFilePages::note() {
    most_ = std::max(most_, residentFileBytes());
}
