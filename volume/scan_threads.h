// The threads a read runs its scans on (the value range of the samples).
#pragma once

#include <cstdint>
#include <functional>

// Runs job(t) for every t in [0, count): t = 0 on the calling thread, the others on
// threads of their own, started with a small stack (a scan's frames are shallow, and
// under a limit on the address space the 8 MiB a thread gets by default would take
// the room the samples need). A thread that cannot be started leaves its job to the
// calling thread. job must not throw.
void runOnThreads(std::int64_t count, const std::function<void(std::int64_t)>& job);
