// How the lattice extraction scales with its threads on a volume whose surface is
// dense (the gyroid: about 1.5 million triangles over 32.8 million cells) and on one
// whose surface is sparse (a sphere), both float32 volumes of 321^3 points read once
// from a raw NRRD: BM_Extract/<dense|sparse>/320/threads:<n> on 1, 2, 4, 8 threads
// and every core, the dense one with normals too, and beside them the floor on one
// thread (every sample read and every cell classified, nothing stored).
#include "bench/bench_volumes.h"
#include "bench/extract_bench.h"

#include "volume/volume.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

namespace {

constexpr int points = 321;

struct ScalingVolume {
    Volume volume;
    std::string error;
};

// Written into a scratch folder, read back through readVolume and removed at once:
// the sampler keeps the samples.
std::string readBenchVolume(BenchSurface surface, Volume& volume) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mc-bench-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        return "cannot make a scratch folder";
    }
    const std::string path = folder + "/volume.nrrd";
    std::string error = writeBenchVolume(surface, points, path);
    if (error.empty()) {
        error = readVolume(path, volume);
    }
    std::remove(path.c_str());
    rmdir(folder.c_str());
    return error;
}

// Made on first use and kept for the whole run.
const ScalingVolume& benchVolume(BenchSurface surface) {
    static std::map<BenchSurface, ScalingVolume> volumes;
    auto found = volumes.find(surface);
    if (found == volumes.end()) {
        found = volumes.emplace(surface, ScalingVolume()).first;
        found->second.error = readBenchVolume(surface, found->second.volume);
    }
    return found->second;
}

const ScalingVolume* volumeOrSkip(benchmark::State& state, BenchSurface surface) {
    const ScalingVolume& v = benchVolume(surface);
    if (!v.error.empty()) {
        state.SkipWithError(v.error.c_str());
        return nullptr;
    }
    return &v;
}

void BM_ExtractFloor(benchmark::State& state, BenchSurface surface) {
    if (const ScalingVolume* v = volumeOrSkip(state, surface)) {
        latticeFloor(state, v->volume.geometry(), v->volume.sampler());
    }
}
BENCHMARK_CAPTURE(BM_ExtractFloor, dense, BenchSurface::Gyroid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtractFloor, sparse, BenchSurface::Sphere)->Unit(benchmark::kMillisecond);

void extract(benchmark::State& state, BenchSurface surface, int threads, bool normals) {
    const ScalingVolume* v = volumeOrSkip(state, surface);
    if (v == nullptr) {
        return;
    }
    const PlaneSampler sample = v->volume.sampler();
    LatticeOptions options;
    options.threads = threads;
    options.normals = normals;
    std::size_t triangles = 0;
    int ran = 0;
    for (auto _ : state) {
        const LatticeResult r = extractLattice(v->volume.geometry(), sample, options);
        triangles = r.mesh.faces.size();
        ran = r.threads;
        benchmark::DoNotOptimize(r.mesh.faces.data());
    }
    state.counters["triangles"] = double(triangles);
    // The threads the extraction ran on, so that a cap shows beside the request.
    state.counters["ran"] = double(ran);
    setPerCell(state, std::int64_t(points - 1) * (points - 1) * (points - 1));
}

const bool registered = [] {
    struct Mode {
        const char* name;
        BenchSurface surface;
        bool normals;
    };
    for (const Mode& m : {Mode{"dense", BenchSurface::Gyroid, false},
                          Mode{"dense_normals", BenchSurface::Gyroid, true},
                          Mode{"sparse", BenchSurface::Sphere, false}}) {
        for (const int threads : extractThreadCounts(true)) {
            const std::string name = std::string("BM_Extract/") + m.name + "/" +
                                     std::to_string(points - 1) +
                                     "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(
                name.c_str(),
                [m, threads](benchmark::State& s) { extract(s, m.surface, threads, m.normals); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

} // namespace
