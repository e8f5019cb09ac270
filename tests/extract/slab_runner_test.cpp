// The slab runner: every slab run once, on any team, from several callers at once, a
// thread that cannot make its scratch leaving its slabs to the others, and the threads
// cut down only where their planes outgrow the memory.
#include "extract/slab_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the slabs of `plan`, the first `failing` scratches failing to be made; returns
// the threads it ran on and how often each slab ran.
std::vector<int> runSlabs(const SlabPlan& plan, int failing, int& threads) {
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[std::size_t(plan.slabs)]());
    std::atomic<int> made{0};
    threads = forEachSlab(
        plan,
        [&] {
            if (made.fetch_add(1) < failing) {
                throw std::bad_alloc();
            }
            return 1;
        },
        [&](std::int64_t s, int) { runs[std::size_t(s)].fetch_add(1); });
    std::vector<int> counts;
    for (std::int64_t s = 0; s < plan.slabs; ++s) {
        counts.push_back(runs[std::size_t(s)].load());
    }
    return counts;
}

TEST(SlabRunner, EverySlabRunsOnceOnAnyTeam) {
    for (const int requested : {1, 3, 8, 33}) {
        SCOPED_TRACE(requested);
        const SlabPlan plan = planSlabs(requested, 300, 1);
        int threads = 0;
        EXPECT_EQ(runSlabs(plan, 0, threads), std::vector<int>(std::size_t(plan.slabs), 1));
        EXPECT_EQ(threads, plan.threads);
    }
    // Four callers at once, each with a team of its own.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            const SlabPlan plan = planSlabs(5, 200, 1);
            for (int round = 0; round < 20; ++round) {
                int threads = 0;
                if (runSlabs(plan, 0, threads) != std::vector<int>(std::size_t(plan.slabs), 1)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SlabRunner, AThreadWithoutItsScratchLeavesItsSlabsToTheOthers) {
    const SlabPlan plan = planSlabs(8, 300, 1);
    ASSERT_EQ(plan.slabThreads(), 8);
    // Seven of eight cannot make their scratch: the one that can runs every slab.
    int threads = 0;
    EXPECT_EQ(runSlabs(plan, 7, threads), std::vector<int>(std::size_t(plan.slabs), 1));
    EXPECT_EQ(threads, 1);
    // None can: the failure reaches the caller.
    EXPECT_THROW(runSlabs(plan, 8, threads), std::bad_alloc);
}

} // namespace

TEST(SlabRunner, ThreadsAreCutOnlyWherePlanesOutgrowTheMemoryLimit) {
    const std::int64_t limit = planeMemoryLimit();
    ASSERT_GE(limit, planeMemoryBudget);
    struct Case {
        std::int64_t bytesPerThread;
        int threads;
    };
    // Planes of 4 MB each on 16 threads fit the limit of any machine; a quarter of the
    // limit each leaves room for 4, and the whole limit for 1, as does more than it.
    const Case cases[] = {
        {1, 16}, {planeMemoryBudget / 16, 16}, {limit / 4, 4}, {limit, 1}, {limit * 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesPerThread);
        EXPECT_EQ(planSlabs(16, 300, c.bytesPerThread).threads, c.threads);
    }
}

TEST(SlabRunner, TheMemoryLimitFollowsALimitOnTheAddressSpace) {
    // In a child, so that the limit binds no other test: an eighth of 1 GiB of address
    // space, and never less than the budget however small the space.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlim_t gib = rlim_t(1) << 30;
        rlimit space{gib, gib};
        const bool eighth = setrlimit(RLIMIT_AS, &space) == 0 && planeMemoryLimit() == (1 << 27);
        space = rlimit{gib / 64, gib / 64};
        const bool floor =
            setrlimit(RLIMIT_AS, &space) == 0 && planeMemoryLimit() == planeMemoryBudget;
        _exit(eighth && floor ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
