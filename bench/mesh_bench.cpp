// Benchmarks of the mesh tool's stages: the default pass on one thread and on every
// core beside its floor, the weld, the figures and the three writers.
#include "bench/extract_bench.h"
#include "extract/viewer_exact_pass.h"
#include "field/grid.h"
#include "field/surface.h"
#include "mesh/figures.h"
#include "mesh/weld.h"
#include "mesh/writers.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// The cell size whose walk has this many positions per axis.
float cellSizeFor(std::int64_t cellsPerAxis) {
    return cellsPerAxis == 320 ? 0.00625f : 0.0125f;
}

// The sphere's pass, made once per cell size and kept for the later stages.
const TriangleSoup& spherePass(std::int64_t cellsPerAxis) {
    static std::map<std::int64_t, TriangleSoup> passes;
    auto found = passes.find(cellsPerAxis);
    if (found == passes.end()) {
        found =
            passes.emplace(cellsPerAxis, viewerTriangles(Sphere, cellSizeFor(cellsPerAxis), 0.0))
                .first;
    }
    return found->second;
}

// The default mode: the viewer's cells, every thread count giving the same bytes.
void extractDefault(benchmark::State& state, int cellsPerAxis, int threads) {
    const float h = cellSizeFor(cellsPerAxis);
    std::int64_t cells = 0;
    std::size_t triangles = 0;
    for (auto _ : state) {
        const TriangleSoup pass = viewerTriangles(Sphere, h, 0.0, threads);
        cells = pass.cells;
        triangles = pass.triangles.size();
        benchmark::DoNotOptimize(pass.triangles.data());
    }
    state.counters["triangles"] = double(triangles);
    setPerCell(state, cells);
}
const bool registered = [] {
    registerExtract("default", true, extractDefault);
    return true;
}();

// What no pass can avoid: the field once per lattice point, plane by plane with
// two planes live, and every cell classified from its eight corners, on one thread.
void BM_DefaultFloor(benchmark::State& state) {
    const float h = cellSizeFor(state.range(0));
    // The x faces serve all three axes: the sphere does not mind, and the floor
    // only needs the count.
    std::vector<float> faces;
    float last = 0.0f;
    walkAxis(h, meshBound, [&](float a) {
        faces.push_back(cellBounds(a, a, a, meshHalfExtent, h).x0);
        last = a;
    });
    faces.push_back(cellBounds(last, last, last, meshHalfExtent, h).x1);
    const std::size_t m = faces.size();
    const std::int64_t n = std::int64_t(m) - 1;
    std::vector<double> lower(m * m);
    std::vector<double> upper(m * m);
    // The sphere's formula inline, as the pass has it, from squares made once.
    std::vector<double> squares;
    for (float f : faces) {
        squares.push_back(double(std::fabs(f)) * double(std::fabs(f)));
    }
    auto fill = [&](std::size_t i, std::vector<double>& plane) {
        for (std::size_t j = 0; j < m; ++j) {
            const double xy = squares[i] + squares[j];
            for (std::size_t k = 0; k < m; ++k) {
                plane[j * m + k] = double(single(xy + squares[k])) - double(0.25f);
            }
        }
    };
    for (auto _ : state) {
        std::int64_t cut = 0;
        fill(0, lower);
        for (std::size_t i = 0; i + 1 < m; ++i) {
            fill(i + 1, upper);
            for (std::size_t j = 0; j + 1 < m; ++j) {
                const double* a0 = &lower[j * m];
                const double* a1 = &upper[j * m];
                const double* b0 = a0 + m;
                const double* b1 = a1 + m;
                for (std::size_t k = 0; k + 1 < m; ++k) {
                    const int index = int(0.0 > a0[k]) | int(0.0 > a1[k]) << 1 |
                                      int(0.0 > a1[k + 1]) << 2 | int(0.0 > a0[k + 1]) << 3 |
                                      int(0.0 > b0[k]) << 4 | int(0.0 > b1[k]) << 5 |
                                      int(0.0 > b1[k + 1]) << 6 | int(0.0 > b0[k + 1]) << 7;
                    cut += index != 0 && index != 255;
                }
            }
            lower.swap(upper);
        }
        benchmark::DoNotOptimize(cut);
    }
    setPerCell(state, n * n * n);
}
BENCHMARK(BM_DefaultFloor)->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond);

void BM_Weld(benchmark::State& state) {
    const TriangleSoup& pass = spherePass(state.range(0));
    std::size_t vertices = 0;
    for (auto _ : state) {
        const IndexedMesh mesh = weldVertices(pass.triangles);
        vertices = mesh.vertices.size();
        benchmark::DoNotOptimize(mesh.faces.data());
    }
    const double corners = 3.0 * double(pass.triangles.size());
    state.counters["ns/corner"] = benchmark::Counter(
        corners, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ns/vertex"] =
        benchmark::Counter(double(vertices), benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_Weld)->ArgName("cells")->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond);

void BM_Stats(benchmark::State& state) {
    const TriangleSoup& pass = spherePass(state.range(0));
    const IndexedMesh welded = weldVertices(pass.triangles);
    for (auto _ : state) {
        const MeshStats stats =
            computeStats(pass.triangles, pass.cells, pass.nonEmptyCells, welded);
        benchmark::DoNotOptimize(stats.euler);
    }
    state.counters["ns/triangle"] = benchmark::Counter(
        double(pass.triangles.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Stats)->ArgName("cells")->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond);

using Writer = bool (*)(std::FILE*, const IndexedMesh&, const std::string&);

// Each format of the welded sphere written to /dev/null, so the figure is the
// writer's own; the size comes from writing it once to a real file.
void BM_Write(benchmark::State& state, Writer write) {
    const IndexedMesh mesh = weldVertices(spherePass(320).triangles);
    std::FILE* sized = std::tmpfile();
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (sized == nullptr || sink == nullptr || !write(sized, mesh, "bench")) {
        state.SkipWithError("no file to write to");
        return;
    }
    std::fflush(sized);
    const double bytes = double(std::ftell(sized));
    std::fclose(sized);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(sink, mesh, "bench"));
    }
    std::fclose(sink);
    state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}
BENCHMARK_CAPTURE(BM_Write, obj, writeObj)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, ply, writePly)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, stl, writeStl)->Unit(benchmark::kMillisecond);

} // namespace
