// Volume extraction against its floor: the sphere's field as a float volume in
// memory, read once from a raw NRRD and extracted through extractLattice over the
// volume's sampler, on one thread and on every core.
#include "bench/bench_volumes.h"
#include "bench/extract_bench.h"

#include "field/surface.h"
#include "volume/volume.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The sphere's lattice values at n cells per axis, rounded to float as a scanner's
// float volume stores them, so the surface is the watertight mode's.
struct SphereVolume {
    Volume volume;
    std::string error;
};

// Writes the volume into a scratch folder, reads it back through readVolume and
// removes the file at once: the sampler keeps the samples.
std::string readSphereVolume(int n, Volume& volume) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mc-bench-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        return "cannot make a scratch folder";
    }
    const std::string path = folder + "/sphere.nrrd";
    const LatticeGeometry g = sphereLatticeOf(n);
    const PlaneSampler sample = builtinSampler(Sphere, g);
    const std::size_t plane = std::size_t(g.size[0] * g.size[1]);
    std::vector<double> values(plane);
    std::vector<float> samples(plane);
    std::string error;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot write " + path;
    } else {
        const std::string header =
            "NRRD0004\ntype: float\ndimension: 3\nsizes: " + std::to_string(g.size[0]) + " " +
            std::to_string(g.size[1]) + " " + std::to_string(g.size[2]) +
            "\nendian: " + (hostIsLittleEndian() ? "little" : "big") + "\nencoding: raw\n\n";
        bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size();
        for (std::int64_t k = 0; k < g.size[2] && written; ++k) {
            sample(k, values.data());
            for (std::size_t q = 0; q < plane; ++q) {
                samples[q] = single(values[q]);
            }
            written = std::fwrite(samples.data(), sizeof(float), plane, file) == plane;
        }
        if (std::fclose(file) != 0 || !written) {
            error = "cannot write " + path;
        }
    }
    if (error.empty()) {
        error = readVolume(path, volume);
    }
    std::remove(path.c_str());
    rmdir(folder.c_str());
    return error;
}

// Made on first use, once per cell count, and kept for the whole run.
const SphereVolume& sphereVolume(int n) {
    static std::map<int, SphereVolume> volumes;
    auto found = volumes.find(n);
    if (found == volumes.end()) {
        found = volumes.emplace(n, SphereVolume()).first;
        found->second.error = readSphereVolume(n, found->second.volume);
    }
    return found->second;
}

bool volumeOrSkip(benchmark::State& state, const SphereVolume& v) {
    if (!v.error.empty()) {
        state.SkipWithError(v.error.c_str());
        return false;
    }
    return true;
}

void BM_VolumeFloor(benchmark::State& state) {
    const SphereVolume& v = sphereVolume(int(state.range(0)));
    if (volumeOrSkip(state, v)) {
        latticeFloor(state, v.volume.geometry(), v.volume.sampler());
    }
}
BENCHMARK(BM_VolumeFloor)->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond);

void extractVolume(benchmark::State& state, int n, int threads) {
    const SphereVolume& v = sphereVolume(n);
    if (!volumeOrSkip(state, v)) {
        return;
    }
    const PlaneSampler sample = v.volume.sampler();
    LatticeOptions options;
    options.threads = threads;
    std::size_t triangles = 0;
    for (auto _ : state) {
        const LatticeResult r = extractLattice(v.volume.geometry(), sample, options);
        triangles = r.mesh.faces.size();
        benchmark::DoNotOptimize(r.mesh.faces.data());
    }
    state.counters["triangles"] = double(triangles);
    setPerCell(state, std::int64_t(n) * n * n);
}

const bool registered = [] {
    registerExtract("volume", true, extractVolume);
    return true;
}();

} // namespace
