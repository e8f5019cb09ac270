// Lattice extraction against its floor: the floor evaluates the field once per lattice
// point and classifies every cell on one thread, storing nothing; the extraction does
// that and makes the mesh, on one thread and on every core.
#include "extract/lattice_pass.h"
#include "field/builtin_lattice.h"

#include "bench/extract_bench.h"
#include "field/surface.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

bool hasCells(benchmark::State& state, const LatticeGeometry& g, int n) {
    if (g.size[0] != n + 1) {
        state.SkipWithError("the cell size does not give the requested cell count");
        return false;
    }
    return true;
}

void BM_LatticeFloor(benchmark::State& state) {
    const int n = int(state.range(0));
    const LatticeGeometry g = sphereLatticeOf(n);
    if (!hasCells(state, g, n)) {
        return;
    }
    latticeFloor(state, g, builtinSampler(Sphere, g));
}
BENCHMARK(BM_LatticeFloor)->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond);

void extract(benchmark::State& state, int n, int threads, bool normals) {
    const LatticeGeometry g = sphereLatticeOf(n);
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
// normals; plain extraction also runs on 2, 4 and 8 threads for the speed-up table.
const bool registered = [] {
    registerExtract("watertight", true,
                    [](benchmark::State& s, int n, int t) { extract(s, n, t, false); });
    registerExtract("watertight_normals", false,
                    [](benchmark::State& s, int n, int t) { extract(s, n, t, true); });
    return true;
}();

} // namespace
