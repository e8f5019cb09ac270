// One marching pass over each surface against its floor: the field evaluations at
// the same corners and the allocation of the same number of records, nothing else.
#include "app/view_state.h"
#include "field/grid.h"
#include "field/march.h"
#include "field/surface.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace {

// Puts the start values in place with the given surface and an empty list.
void startWith(int surface) {
    setStartValues(viewState);
    viewState.triangles.clear();
    viewState.surface = surface;
}

float extent() {
    return gridBound(viewState.halfExtent);
}

// Fill, then clear: the list ends each iteration empty, as the surface key leaves it.
void BM_MarchingPass(benchmark::State& state) {
    startWith(int(state.range(0)));
    std::size_t records = 0;
    for (auto _ : state) {
        marchGrid(viewState.cellSize, extent());
        records = viewState.triangles.size();
        viewState.triangles.clear();
    }
    state.counters["records"] = double(records);
    setStartValues(viewState);
}
BENCHMARK(BM_MarchingPass)
    ->ArgName("surface")
    ->DenseRange(Sphere, Spindle)
    ->Unit(benchmark::kMillisecond);

// The work no pass can avoid: every corner's field value, and one record per cell
// allocated and freed. The corners are gathered beforehand, in pass order, into
// buffers made once and kept for the whole process: a freed large buffer would move
// the allocator's trim and map thresholds, and then the floor's records would be
// kept by the allocator while the pass's go back to the kernel, or the other way
// round, depending on which benchmark ran first.
void BM_PassFloor(benchmark::State& state) {
    startWith(int(state.range(0)));
    const int surface = viewState.surface;
    const float s = viewState.halfExtent;
    const float h = viewState.cellSize;
    std::size_t cells = 0;
    walkGrid(h, extent(), [&cells](float, float, float) { ++cells; });
    static std::vector<Point> corners;
    static std::vector<std::unique_ptr<Tria>> records;
    corners.reserve(8 * cells);
    records.reserve(cells);
    corners.clear();
    walkGrid(h, extent(), [&](float a, float b, float c) {
        const Cell cell = makeCell(a, b, c, s, h, surface);
        corners.insert(corners.end(), cell.corner, cell.corner + 8);
    });
    for (auto _ : state) {
        double sum = 0.0;
        for (const Point& p : corners) {
            sum += fieldValue(surface, p);
        }
        benchmark::DoNotOptimize(sum);
        for (std::size_t i = 0; i < cells; ++i) {
            records.push_back(std::make_unique<Tria>());
        }
        benchmark::DoNotOptimize(records.data());
        records.clear();
    }
    state.counters["evaluations"] = double(corners.size());
    state.counters["records"] = double(cells);
    setStartValues(viewState);
}
BENCHMARK(BM_PassFloor)
    ->ArgName("surface")
    ->DenseRange(Sphere, Spindle)
    ->Unit(benchmark::kMillisecond);

} // namespace
