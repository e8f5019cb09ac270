// Lattice extraction against its floor: the floor evaluates the field once per lattice
// point and classifies every cell on one thread, storing nothing; the extraction does
// that and makes the mesh, on one thread and on every core.
#include "extract/lattice.h"

#include "app/view_state.h"
#include "mc/geometry.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// The cell size whose walk over the box has exactly n cells per axis.
LatticeGeometry latticeOf(int n) {
    return builtinLattice(single(2.0 / (double(n) - 0.5)));
}

bool hasCells(benchmark::State& state, const LatticeGeometry& g, int n) {
    if (g.size[0] != n + 1) {
        state.SkipWithError("the cell size does not give the requested cell count");
        return false;
    }
    return true;
}

// Time per cell: the inverse of the cell rate, printed with its SI prefix (n for ns).
void setPerCell(benchmark::State& state, std::int64_t cells) {
    state.counters["per_cell"] = benchmark::Counter(
        double(cells), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LatticeFloor(benchmark::State& state) {
    const int n = int(state.range(0));
    const LatticeGeometry g = latticeOf(n);
    if (!hasCells(state, g, n)) {
        return;
    }
    const PlaneSampler sample = builtinSampler(Sphere, g);
    const std::size_t nx = std::size_t(g.size[0]);
    const std::size_t plane = nx * std::size_t(g.size[1]);
    std::vector<double> values(plane);
    std::vector<std::uint8_t> below[2] = {std::vector<std::uint8_t>(plane),
                                          std::vector<std::uint8_t>(plane)};
    for (auto _ : state) {
        std::uint64_t cases = 0;
        for (std::int64_t k = 0; k < g.size[2]; ++k) {
            sample(k, values.data());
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
                    const int index = a[q] | a[q + 1] << 1 | b[q + 1] << 2 | b[q] << 3 |
                                      a[q + nx] << 4 | a[q + nx + 1] << 5 | b[q + nx + 1] << 6 |
                                      b[q + nx] << 7;
                    cases += std::uint64_t(index);
                }
            }
        }
        benchmark::DoNotOptimize(cases);
    }
    setPerCell(state, std::int64_t(n) * n * n);
}
BENCHMARK(BM_LatticeFloor)->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond);

void extract(benchmark::State& state, int n, int threads, bool normals) {
    const LatticeGeometry g = latticeOf(n);
    if (!hasCells(state, g, n)) {
        return;
    }
    const PlaneSampler sample = builtinSampler(Sphere, g);
    LatticeOptions options;
    options.threads = threads;
    options.normals = normals;
    std::size_t triangles = 0;
    for (auto _ : state) {
        const LatticeResult r = extractLattice(g, sample, options);
        triangles = r.mesh.faces.size();
        benchmark::DoNotOptimize(r.mesh.faces.data());
    }
    state.counters["triangles"] = double(triangles);
    setPerCell(state, std::int64_t(n) * n * n);
}

// The mode names are the tool's: watertight is lattice extraction, with or without
// normals. Each at 160^3 and 320^3 cells, on one thread and on every core; plain
// extraction also on 2, 4 and 8 threads for the speed-up table.
const bool registered = [] {
    const int cores = int(std::thread::hardware_concurrency());
    for (const bool normals : {false, true}) {
        for (const int n : {160, 320}) {
            std::vector<int> counts = {1, cores};
            if (!normals) {
                counts = {1, 2, 4, 8, cores};
            }
            for (const int threads : counts) {
                const std::string name = std::string("BM_Extract/") +
                                         (normals ? "watertight_normals/" : "watertight/") +
                                         std::to_string(n) + "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(
                    name.c_str(), [=](benchmark::State& s) { extract(s, n, threads, normals); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    return true;
}();

} // namespace
