// The thread policy of both engines, the team of threads their slabs run on and the
// queue the slabs are taken from.
#include "extract/slab_runner.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <new>

int requestedThreads(int threads) {
    return threads > 0 ? threads : omp_get_max_threads();
}

std::int64_t planeMemoryLimit() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    std::int64_t memory = pages > 0 && pageSize > 0 ? std::int64_t(pages) * pageSize : 0;
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
        (memory == 0 || space.rlim_cur < rlim_t(memory))) {
        memory = std::int64_t(space.rlim_cur);
    }
    return std::max(planeMemoryBudget, memory / 8);
}

namespace {

int cappedThreads(int threads, std::int64_t bytesPerThread, std::int64_t memoryLimit) {
    assert(bytesPerThread > 0);
    const std::int64_t limit = memoryLimit > 0 ? memoryLimit : planeMemoryLimit();
    const std::int64_t byMemory = std::max<std::int64_t>(1, limit / bytesPerThread);
    return int(std::min<std::int64_t>(requestedThreads(threads), byMemory));
}

SlabPlan plan(int team, std::int64_t planes, std::int64_t slabs) {
    assert(planes >= 1 && slabs >= 1 && slabs <= planes);
    SlabPlan p;
    p.planes = planes;
    p.slabs = slabs;
    p.threads = team;
    return p;
}

} // namespace

SlabPlan planSlabs(int threads, std::int64_t planes, std::int64_t bytesPerThread, SlabShape shape,
                   std::int64_t memoryLimit) {
    const int team = cappedThreads(threads, bytesPerThread, memoryLimit);
    const std::int64_t slabs = team > 1 ? std::clamp<std::int64_t>(planes / shape.minimumPlanes, 1,
                                                                   team * shape.slabsPerThread)
                                        : 1;
    return plan(team, planes, slabs);
}

namespace {

void relax() {
#ifdef __SSE2__
    _mm_pause();
#endif
}

// How long a worker looks for the next run before it sleeps, and the caller for the
// end of one before it does: the stages of one extraction follow one another within
// tens of microseconds, and waking a sleeping thread takes about as long as the
// shortest of them; longer, and the threads of a run that is over would burn their
// cores for nothing (a pause costs from a few to a hundred and more cycles, so the
// time is measured, not the pauses counted).
constexpr std::chrono::microseconds spinTime{100};

// Spins until done() holds or spinTime has passed; returns done().
template <typename Done> bool spinUntil(Done&& done) {
    const auto end = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (done()) {
                return true;
            }
            relax();
        }
        if (std::chrono::steady_clock::now() >= end) {
            return done();
        }
    }
}

// A worker's stack. Its frames are shallow (a slab walker's deepest is a few
// kilobytes), and where the address space is limited the 8 MiB a thread gets by
// default would take the room its planes need.
constexpr std::size_t workerStack = std::size_t(1) << 20;

class Team {
public:
    Team() = default;
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    ~Team() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_.store(true, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        for (const pthread_t worker : workers_) {
            pthread_join(worker, nullptr);
        }
    }

    // POSIX threads rather than std::thread, for the size of their stacks; either
    // reports a thread it cannot start, where OpenMP ends the process.
    int members(int wanted) {
        const std::size_t workers = std::size_t(std::max(wanted, 1) - 1);
        if (workers_.size() < workers) {
            try {
                workers_.reserve(workers);
            } catch (const std::bad_alloc&) {
                return int(workers_.size()) + 1;
            }
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, workerStack);
            while (workers_.size() < workers) {
                Start* start = new (std::nothrow) Start{
                    this, int(workers_.size()) + 1, generation_.load(std::memory_order_relaxed)};
                pthread_t worker;
                if (start == nullptr ||
                    pthread_create(&worker, &attributes, startWorker, start) != 0) {
                    // No more threads (a limit on processes or on address space): the
                    // team works with those it has.
                    delete start;
                    break;
                }
                workers_.push_back(worker);
            }
            pthread_attr_destroy(&attributes);
        }
        return int(std::min(workers_.size(), workers)) + 1;
    }

    void run(int members, const std::function<void(int)>& job) {
        assert(members >= 1 && std::size_t(members) <= workers_.size() + 1);
        if (members == 1) {
            job(0);
            return;
        }
        job_ = &job;
        members_ = members;
        unfinished_.store(int(workers_.size()), std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            generation_.fetch_add(1, std::memory_order_release);
            if (sleeping_ > 0) {
                wake_.notify_all();
            }
        }
        job(0);
        if (!spinUntil([this] { return unfinished_.load(std::memory_order_acquire) == 0; })) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return unfinished_.load(std::memory_order_acquire) == 0; });
        }
        job_ = nullptr;
    }

private:
    // What a new worker starts from: its team, its member number and the run it has
    // seen (the last before it started).
    struct Start {
        Team* team;
        int member;
        std::uint64_t seen;
    };
    static void* startWorker(void* start) {
        const Start s = *static_cast<Start*>(start);
        delete static_cast<Start*>(start);
        s.team->work(s.member, s.seen);
        return nullptr;
    }

    // Every worker answers every run, those past its members without working.
    void work(int member, std::uint64_t seen) {
        for (;;) {
            std::uint64_t now = seen;
            if (!spinUntil([&] {
                    now = generation_.load(std::memory_order_acquire);
                    return now != seen;
                })) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleeping_;
                wake_.wait(lock,
                           [&] { return generation_.load(std::memory_order_relaxed) != seen; });
                --sleeping_;
                now = generation_.load(std::memory_order_relaxed);
            }
            seen = now;
            if (stopping_.load(std::memory_order_relaxed)) {
                return;
            }
            if (member < members_) {
                (*job_)(member);
            }
            if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                const std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::vector<pthread_t> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // Advanced once for every run (and once to stop): what the workers wait for.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> unfinished_{0};
    std::atomic<bool> stopping_{false};
    int sleeping_ = 0; // guarded by mutex_
    // The run's job and size, set before generation_ moves on.
    const std::function<void(int)>* job_ = nullptr;
    int members_ = 0;
};

// Each calling thread has a team of its own, as it has with OpenMP, so that two
// extractions at once from two threads do not wait for each other. Its workers end
// with it.
Team& callerTeam() {
    thread_local Team team;
    return team;
}

} // namespace

int teamMembers(int wanted) {
    return callerTeam().members(wanted);
}

void runTeam(int members, const std::function<void(int)>& job) {
    callerTeam().run(members, job);
}

SlabQueue::SlabQueue(int runs, std::int64_t slabs)
    : front_(std::size_t(runs)), back_(std::size_t(runs)) {
    for (int r = 0; r < runs; ++r) {
        front_[std::size_t(r)] = slabs * r / runs;
        back_[std::size_t(r)] = slabs * (r + 1) / runs;
    }
}

std::int64_t SlabQueue::next(int run) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t own = std::size_t(run);
    if (own < front_.size() && front_[own] < back_[own]) {
        return front_[own]++;
    }
    std::size_t most = 0;
    for (std::size_t r = 1; r < front_.size(); ++r) {
        if (back_[r] - front_[r] > back_[most] - front_[most]) {
            most = r;
        }
    }
    return front_[most] < back_[most] ? --back_[most] : -1;
}
