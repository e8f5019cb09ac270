// Benchmark of the triangulation of single cells: the cells of the sphere on the default
// 41 x 41 x 41 grid, mostly empty as in a real pass, and the cut cells alone.
#include "mc/polygonize.h"

#include "field/grid.h"
#include "field/surface.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

namespace {

// Every cell of one pass over the default grid, in walk order, values filled in.
std::vector<Cell> sphereCells() {
    const float s = 1.0f;
    const float h = 0.05f;
    std::vector<Cell> cells;
    walkGrid(h, gridBound(s),
             [&](float a, float b, float c) { cells.push_back(makeCell(a, b, c, s, h, Sphere)); });
    return cells;
}

std::vector<Cell> cutCells(const std::vector<Cell>& cells) {
    std::vector<Cell> cut;
    for (const Cell& cell : cells) {
        const int index = cubeIndex(cell, 0.0);
        if (index != 0 && index != 255) {
            cut.push_back(cell);
        }
    }
    return cut;
}

void polygonizeAll(benchmark::State& state, const std::vector<Cell>& cells) {
    Tria tria;
    long triangles = 0;
    for (auto _ : state) {
        triangles = 0;
        for (const Cell& cell : cells) {
            tria.count = polygonizeCell(cell, 0.0, tria.triangle);
            benchmark::DoNotOptimize(tria);
            triangles += tria.count;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(cells.size()));
    state.counters["cells"] = double(cells.size());
    state.counters["triangles"] = double(triangles);
    state.counters["per_cell"] =
        benchmark::Counter(double(cells.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_PolygonizeSphereGrid(benchmark::State& state) {
    static const std::vector<Cell> cells = sphereCells();
    polygonizeAll(state, cells);
}
BENCHMARK(BM_PolygonizeSphereGrid)->Unit(benchmark::kMicrosecond);

void BM_PolygonizeSphereCutCells(benchmark::State& state) {
    static const std::vector<Cell> cells = cutCells(sphereCells());
    polygonizeAll(state, cells);
}
BENCHMARK(BM_PolygonizeSphereCutCells)->Unit(benchmark::kMicrosecond);

} // namespace
