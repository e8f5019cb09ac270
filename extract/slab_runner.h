// How both extraction engines share out their work: the lattice, or the viewer's
// walk, cut into slabs of consecutive planes that run on a team of threads, with one
// thread policy for both and every failure passed on to the caller.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

// What a run may always hold live on its threads, all threads together: so little
// beside any machine's memory that no run is ever cut down below it.
constexpr std::int64_t planeMemoryBudget = std::int64_t(32) << 20;

// What a run's threads may hold live together: an eighth of the machine's memory, and
// of the address space where that is limited (ulimit -v), but never less than
// planeMemoryBudget. Only planes too large for that run on fewer threads: a thread
// count is cut where the memory requires it, not to save a little of it.
std::int64_t planeMemoryLimit();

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
// every core (OpenMP's default team, which OMP_NUM_THREADS may set; OpenMP gives that
// number and starts no thread).
int requestedThreads(int threads);

// The team of the calling thread: itself, as member 0, and worker threads started
// when a run first needs them and kept for the next runs, which then start at once
// (a worker waits a little for the next run before it sleeps). The threads are the
// standard library's, whose failure to start a thread is an exception, unlike
// OpenMP's, which ends the process: where no more threads can be started (a limit on
// processes or on address space) the team stays as large as it got, and the work
// runs on it.
//
// Starts workers for up to `wanted` members (at least 1) and returns how many the
// team has for a run, at most `wanted`.
int teamMembers(int wanted);
// Runs job(member) on `members` members of the calling thread's team (as many as
// teamMembers gave, or fewer) and waits for all of them. job must not throw.
void runTeam(int members, const std::function<void(int)>& job);

// The plan for cutting `planes` planes (at least 1) on `threads` threads (0 for every
// core), each thread holding `bytesPerThread` bytes live (at least 1): the request
// capped so that the threads' bytes stay within planeMemoryLimit() (one thread at
// least), then shape.slabsPerThread slabs a thread but none thinner than
// shape.minimumPlanes, and a single slab on one thread.
// `memoryLimit`, when positive, takes the place of planeMemoryLimit() (a run held to
// a memory budget).
SlabPlan planSlabs(int threads, std::int64_t planes, std::int64_t bytesPerThread,
                   SlabShape shape = latticeSlabs, std::int64_t memoryLimit = 0);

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
// SlabQueue, and returns the threads the plan runs on: plan.threads, or as many as
// could be started and work when that was fewer than the slabs' threads. Each thread
// makes its scratch once with makeScratch() and passes it to every slab it takes; a
// thread that cannot make it (no memory left where a limit on the address space let
// the thread start) takes no slab and leaves them to the others, and only when no
// thread could make it is its failure thrown. An exception may not leave a thread of
// the team: each slab keeps its own, and the first in slab order is thrown again once
// the team has joined.
template <typename MakeScratch, typename Body>
int forEachSlab(const SlabPlan& plan, MakeScratch&& makeScratch, Body&& body) {
    std::vector<std::exception_ptr> failure(static_cast<std::size_t>(plan.slabs));
    const int team = teamMembers(plan.slabThreads());
    std::vector<std::exception_ptr> setupFailure(static_cast<std::size_t>(team));
    std::atomic<int> working{0};
    SlabQueue queue(team, plan.slabs);
    runTeam(team, [&](int run) {
        decltype(makeScratch()) scratch{};
        try {
            scratch = makeScratch();
        } catch (...) {
            setupFailure[std::size_t(run)] = std::current_exception();
            return;
        }
        working.fetch_add(1, std::memory_order_relaxed);
        for (std::int64_t s = queue.next(run); s >= 0; s = queue.next(run)) {
            try {
                body(s, scratch);
            } catch (...) {
                failure[std::size_t(s)] = std::current_exception();
            }
        }
    });
    if (working.load() == 0) {
        std::rethrow_exception(setupFailure[0]);
    }
    for (const auto& f : failure) {
        if (f) {
            std::rethrow_exception(f);
        }
    }
    const int ran = working.load();
    return ran < plan.slabThreads() ? ran : plan.threads;
}

// The same with no scratch: body(s) for every slab s.
template <typename Body> int forEachSlab(const SlabPlan& plan, Body&& body) {
    return forEachSlab(
        plan, [] { return 0; }, [&](std::int64_t s, int) { body(s); });
}

// Runs body(begin, end) over [0, count) in chunks of `chunk` (the last may be
// shorter), on up to `threads` threads of the team, each taking the next chunk not
// yet taken. body must not throw.
template <typename Body>
void forEachChunk(int threads, std::int64_t count, std::int64_t chunk, Body&& body) {
    const std::int64_t chunks = (count + chunk - 1) / chunk;
    const int team =
        teamMembers(int(std::min<std::int64_t>(threads, std::max<std::int64_t>(chunks, 1))));
    std::atomic<std::int64_t> taken{0};
    runTeam(team, [&](int) {
        for (std::int64_t c = taken.fetch_add(1); c < chunks; c = taken.fetch_add(1)) {
            body(c * chunk, std::min(count, (c + 1) * chunk));
        }
    });
}
