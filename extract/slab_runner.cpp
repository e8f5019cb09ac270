// The thread policy of both engines and the queue their slabs are taken from.
#include "extract/slab_runner.h"

#include <algorithm>
#include <cassert>

int requestedThreads(int threads) {
    return threads > 0 ? threads : omp_get_max_threads();
}

namespace {

int cappedThreads(int threads, std::int64_t bytesPerThread) {
    assert(bytesPerThread > 0);
    const std::int64_t byMemory = std::max<std::int64_t>(1, planeMemoryBudget / bytesPerThread);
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

SlabPlan planSlabs(int threads, std::int64_t planes, std::int64_t bytesPerThread, SlabShape shape) {
    const int team = cappedThreads(threads, bytesPerThread);
    const std::int64_t slabs = team > 1 ? std::clamp<std::int64_t>(planes / shape.minimumPlanes, 1,
                                                                   team * shape.slabsPerThread)
                                        : 1;
    return plan(team, planes, slabs);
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
