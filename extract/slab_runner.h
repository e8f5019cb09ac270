// How both extraction engines share out their work: the lattice, or the viewer's
// walk, cut into slabs of consecutive planes that run on a team of OpenMP threads,
// with one thread policy for both and every failure passed on to the caller.
#pragma once

#include <omp.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

// What a run holds live on each thread, all threads together, at most; past it, more
// threads would trade a little speed for a lot of memory.
constexpr std::int64_t planeMemoryBudget = std::int64_t(32) << 20;

// How finely the planes are cut for several threads: several slabs a thread, so that
// a thread whose slabs hold little surface can take over another's, and none so thin
// that the planes just past its ends, which it also samples, cost much.
struct SlabShape {
    std::int64_t slabsPerThread = 8;
    std::int64_t minimumPlanes = 8;
};
// The lattice pass samples a few planes past each slab's ends, so its slabs stay
// thick; the viewer's walk computes only the one plane a slab starts on twice, and
// on many threads its planes are few (161 at 160 cells), so thin slabs, six a
// thread, share them out more evenly.
constexpr SlabShape latticeSlabs{8, 8};
constexpr SlabShape viewerWalkSlabs{6, 1};

// A run's threads and its slabs.
struct SlabPlan {
    // The team, at least 1, after the memory cap; the slabs run on at most one
    // thread each.
    int threads = 1;
    // At least 1; slab s holds the planes [start(s), start(s + 1)).
    std::int64_t slabs = 1;
    std::int64_t planes = 0;

    std::int64_t start(std::int64_t s) const { return planes * s / slabs; }
    int slabThreads() const { return int(slabs < threads ? slabs : threads); }
};

// The number of threads a request for `threads` asks for: itself when positive, else
// every core (OpenMP's default team, which OMP_NUM_THREADS may set).
int requestedThreads(int threads);

// The plan for cutting `planes` planes (at least 1) on `threads` threads (0 for every
// core), each thread holding `bytesPerThread` bytes live (at least 1): the request
// capped so that the threads' bytes stay within planeMemoryBudget (one thread at
// least), then shape.slabsPerThread slabs a thread but none thinner than
// shape.minimumPlanes, and a single slab on one thread.
SlabPlan planSlabs(int threads, std::int64_t planes, std::int64_t bytesPerThread,
                   SlabShape shape = latticeSlabs);

// The slabs as one run of consecutive slabs per thread, so that a thread may carry
// its planes from each slab into the next; a thread whose run is done takes the last
// slab not yet started from the run with the most left.
class SlabQueue {
public:
    SlabQueue(int runs, std::int64_t slabs);

    // The next slab for the thread of run `run`, or -1 when every slab is taken.
    std::int64_t next(int run);

private:
    std::mutex mutex_;
    std::vector<std::int64_t> front_;
    std::vector<std::int64_t> back_;
};

// Runs body(s, scratch) for every slab s of `plan` on its threads, taken from a
// SlabQueue. Each thread makes its scratch once with makeScratch() and passes it to
// every slab it takes. An exception may not leave a thread of the team: each slab
// keeps its own, and the first in slab order is thrown again once the team has
// joined.
template <typename MakeScratch, typename Body>
void forEachSlab(const SlabPlan& plan, MakeScratch&& makeScratch, Body&& body) {
    std::vector<std::exception_ptr> failure(static_cast<std::size_t>(plan.slabs));
    const int team = plan.slabThreads();
    SlabQueue queue(team, plan.slabs);
#pragma omp parallel num_threads(team) if (team > 1)
    {
        std::exception_ptr setupFailure;
        decltype(makeScratch()) scratch{};
        try {
            scratch = makeScratch();
        } catch (...) {
            setupFailure = std::current_exception();
        }
        const int run = omp_get_thread_num();
        for (std::int64_t s = queue.next(run); s >= 0; s = queue.next(run)) {
            if (setupFailure) {
                failure[std::size_t(s)] = setupFailure;
                continue;
            }
            try {
                body(s, scratch);
            } catch (...) {
                failure[std::size_t(s)] = std::current_exception();
            }
        }
    }
    for (const auto& f : failure) {
        if (f) {
            std::rethrow_exception(f);
        }
    }
}

// The same with no scratch: body(s) for every slab s.
template <typename Body> void forEachSlab(const SlabPlan& plan, Body&& body) {
    forEachSlab(
        plan, [] { return 0; }, [&](std::int64_t s, int) { body(s); });
}
