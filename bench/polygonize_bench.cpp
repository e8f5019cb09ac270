// Benchmark of the triangulation of single cells: the cells of the sphere on the default
// 41 x 41 x 41 grid, mostly empty as in a real pass, and the cut cells alone.
#include "mc/polygonize.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// The sphere of radius 0.5 in closed form, rounded as the viewer rounds it.
double sphereValue(Point p) {
    const double x = std::fabs(double(p.x));
    const double y = std::fabs(double(p.y));
    const double z = std::fabs(double(p.z));
    const float d2 = single((x * x + y * y) + z * z);
    return double(d2) - double(0.25f);
}

// Every cell of one pass over the default grid, in walk order, values filled in.
std::vector<Cell> sphereCells() {
    const float s = 1.0f;
    const float h = 0.05f;
    const float bound = 2.0f;
    std::vector<Cell> cells;
    for (float a = 0.0f; a < bound; a = single(double(a) + double(h))) {
        for (float b = 0.0f; b < bound; b = single(double(b) + double(h))) {
            for (float c = 0.0f; c < bound; c = single(double(c) + double(h))) {
                const float x0 = single(double(a) - double(s));
                const float x1 = single(double(a) - (double(s) - double(h)));
                const float y0 = single((double(s) - double(h)) - double(b));
                const float y1 = single(double(s) - double(b));
                const float z0 = single((double(s) - double(h)) - double(c));
                const float z1 = single(double(s) - double(c));
                Cell cell;
                const Point corners[8] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1},
                                          {x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}, {x0, y1, z1}};
                for (int i = 0; i < 8; ++i) {
                    cell.corner[i] = corners[i];
                    cell.value[i] = sphereValue(corners[i]);
                }
                cells.push_back(cell);
            }
        }
    }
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
