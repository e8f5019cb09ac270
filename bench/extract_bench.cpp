// The extraction benchmarks' shared names, thread counts, lattice and floor.
#include "bench/extract_bench.h"

#include "mc/geometry.h"

#include <thread>

std::vector<int> extractThreadCounts(bool withSteps) {
    // May be 0 when the count is unknown; the result is then one thread alone.
    const int cores = int(std::thread::hardware_concurrency());
    std::vector<int> counts = {1};
    if (withSteps) {
        for (const int t : {2, 4, 8}) {
            // Strictly below the core count, which is added once afterwards: 8 cores give 1, 2, 4,
            // 8 and 6 cores give 1, 2, 4, 6.
            if (t < cores) {
                counts.push_back(t);
            }
        }
    }
    if (cores > 1) {
        counts.push_back(cores);
    }
    return counts;
}

void registerExtract(const std::string& mode, bool withSteps,
                     const std::function<void(benchmark::State&, int, int)>& run) {
    for (const int n : {160, 320}) {
        for (const int threads : extractThreadCounts(withSteps)) {
            const std::string name = "BM_Extract/" + mode + "/" + std::to_string(n) +
                                     "/threads:" + std::to_string(threads);
            // The lambda copies run, n and threads, because it is called after this loop has
            // ended.
            benchmark::RegisterBenchmark(name.c_str(),
                                         [=](benchmark::State& s) { run(s, n, threads); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

LatticeGeometry sphereLatticeOf(int n) {
    // A side of 2 is n - 0.5 steps long and so ends in the middle of the last cell, where rounding
    // of the step does not tip the count.
    return builtinLattice(single(2.0 / (double(n) - 0.5)));
}

void latticeFloor(benchmark::State& state, const LatticeGeometry& g, const PlaneSampler& sample) {
    const std::size_t nx = std::size_t(g.size[0]);
    const std::size_t plane = nx * std::size_t(g.size[1]);
    std::vector<double> values(plane);
    std::vector<std::uint8_t> below[2] = {std::vector<std::uint8_t>(plane),
                                          std::vector<std::uint8_t>(plane)};
    for (auto _ : state) {
        std::uint64_t cases = 0;
        for (std::int64_t k = 0; k < g.size[2]; ++k) {
            sample(k, values.data());
            // The buffers alternate by parity: plane k overwrites plane k - 2 and leaves k - 1 in
            // the other one.
            std::uint8_t* b = below[k % 2].data();
            for (std::size_t q = 0; q < plane; ++q) {
                b[q] = values[q] < 0.0 ? 1 : 0;
            }
            if (k == 0) {
                continue;
            }
            const std::uint8_t* a = below[(k - 1) % 2].data();
            for (std::size_t j = 0; j + 1 < std::size_t(g.size[1]); ++j) {
                for (std::size_t i = 0; i + 1 < nx; ++i) {
                    const std::size_t q = j * nx + i;
                    // Bit c is set when corner c is below 0; with only a[q] and b[q] below, the
                    // index is 1 + 8 = 9.
                    const int index = a[q] | a[q + 1] << 1 | b[q + 1] << 2 | b[q] << 3 |
                                      a[q + nx] << 4 | a[q + nx + 1] << 5 | b[q + nx + 1] << 6 |
                                      b[q + nx] << 7;
                    cases += std::uint64_t(index);
                }
            }
        }
        // Using the sum keeps the compiler from dropping the classification.
        benchmark::DoNotOptimize(cases);
    }
    setPerCell(state, (g.size[0] - 1) * (g.size[1] - 1) * (g.size[2] - 1));
}

void setPerCell(benchmark::State& state, std::int64_t cells) {
    // Cells times iterations over elapsed time, then inverted: 32,768,000 cells at 0.1 s per
    // iteration give about 3.05 ns.
    state.counters["per_cell"] = benchmark::Counter(
        double(cells), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
