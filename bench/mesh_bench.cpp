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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// What no viewer-exact pass can avoid: every distinct corner value of the walk once
// and its side of the level, on one thread, a row at a time; no plane kept, nothing
// polygonised.
void BM_DefaultFloor(benchmark::State& state) {
    const float h = cellSizeFor(state.range(0));
    // The distinct coordinates of the walk's faces along x, each near face shared
    // with the far face before it when the two agree bit for bit. They serve all
    // three axes: the sphere does not mind, and the floor only needs the count.
    std::vector<double> squares;
    float last = 0.0f;
    auto add = [&](float f) {
        if (squares.empty() || !sameBits(f, last)) {
            squares.push_back(double(std::fabs(f)) * double(std::fabs(f)));
            last = f;
        }
    };
    const std::int64_t n = walkAxis(h, meshBound, [&](float a) {
        const CellBounds k = cellBounds(a, a, a, meshHalfExtent, h);
        add(k.x0);
        add(k.x1);
    });
    const std::size_t m = squares.size();
    std::vector<double> row(m);
    for (auto _ : state) {
        std::int64_t below = 0;
        for (const double x2 : squares) {
            for (const double y2 : squares) {
                const double xy = x2 + y2;
                for (std::size_t k = 0; k < m; ++k) {
                    row[k] = SphereField::at(x2, y2, xy, squares[k]);
                }
                // The compiler leaves a count of comparisons of doubles scalar for
                // the base instruction set, so it is written out for SSE2: each
                // comparison's mask is minus one where the value is below.
                std::size_t k = 0;
#if defined(__SSE2__)
                __m128i count = _mm_setzero_si128();
                for (; k + 2 <= m; k += 2) {
                    const __m128d isBelow = _mm_cmpgt_pd(_mm_setzero_pd(), _mm_loadu_pd(&row[k]));
                    count = _mm_sub_epi64(count, _mm_castpd_si128(isBelow));
                }
                std::int64_t lanes[2];
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), count);
                below += lanes[0] + lanes[1];
#endif
                for (; k < m; ++k) {
                    below += 0.0 > row[k] ? 1 : 0;
                }
            }
        }
        benchmark::DoNotOptimize(below);
    }
    const double distinct = double(squares.size());
    state.counters["values"] = distinct * distinct * distinct;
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
