// The floor of the label pass: the volume read, then one pass over its samples that
// compares each with its three forward neighbours, plane by plane as the pass reads
// them (two planes of labels live), on one thread and on every core. Prints
//   read SECONDS  floor-1 SECONDS  floor-N SECONDS  differences COUNT
// for label-floor MAP.nrrd (bench/labels_peers.py runs it beside the tool).
#include "extract/slab_runner.h"
#include "volume/volume.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The number of samples that differ from a forward neighbour, over planes [first, end).
std::int64_t differences(const PlaneSampler& sample, const std::int64_t n[3], std::int64_t first,
                         std::int64_t end) {
    const std::int64_t plane = n[0] * n[1];
    std::vector<double> values(static_cast<std::size_t>(plane));
    std::vector<std::int32_t> low(static_cast<std::size_t>(plane));
    std::vector<std::int32_t> high(static_cast<std::size_t>(plane));
    auto load = [&](std::int64_t k, std::vector<std::int32_t>& to) {
        sample(k, values.data());
        for (std::int64_t i = 0; i < plane; ++i) {
            to[std::size_t(i)] = std::int32_t(values[std::size_t(i)]);
        }
    };
    std::int64_t count = 0;
    load(first, low);
    for (std::int64_t k = first; k < end; ++k) {
        const bool top = k + 1 >= n[2];
        if (!top) {
            load(k + 1, high);
        }
        for (std::int64_t y = 0; y < n[1]; ++y) {
            const std::int32_t* row = low.data() + y * n[0];
            for (std::int64_t x = 0; x < n[0]; ++x) {
                const std::int32_t l = row[x];
                const bool dx = x + 1 < n[0] && row[x + 1] != l;
                const bool dy = y + 1 < n[1] && row[x + n[0]] != l;
                const bool dz = !top && high[std::size_t(y * n[0] + x)] != l;
                count += (dx || dy || dz) ? 1 : 0;
            }
        }
        std::swap(low, high);
    }
    return count;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: label-floor MAP.nrrd\n");
        return 2;
    }
    Clock::time_point start = Clock::now();
    Volume volume;
    const std::string complaint = readVolume(argv[1], volume);
    if (!complaint.empty()) {
        std::fprintf(stderr, "label-floor: %s\n", complaint.c_str());
        return 2;
    }
    const double read = since(start);
    const PlaneSampler sample = volume.sampler();
    const std::int64_t* n = volume.geometry().size;
    start = Clock::now();
    const std::int64_t one = differences(sample, n, 0, n[2]);
    const double floorOne = since(start);
    start = Clock::now();
    const SlabPlan plan = planSlabs(0, n[2], n[0] * n[1] * 16);
    std::atomic<std::int64_t> many{0};
    forEachSlab(plan, [&](std::int64_t s) {
        many += differences(sample, n, plan.start(s), plan.start(s + 1));
    });
    const double floorMany = since(start);
    if (many != one) {
        std::fprintf(stderr, "label-floor: %lld differences on one thread, %lld on %d\n",
                     static_cast<long long>(one), static_cast<long long>(many.load()),
                     plan.threads);
        return 1;
    }
    std::printf("read %.6f floor-1 %.6f floor-%d %.6f differences %lld\n", read, floorOne,
                plan.threads, floorMany, static_cast<long long>(one));
    return 0;
}
