// The write phase of a dense mesh: the lattice mesh of a gyroid on 321^3 points (about
// 1.4 million triangles and 0.7 million shared vertices, as a dense scan gives), written
// in each format on one thread and on every core, to a new file on disk (the page
// cache: the file is not synced) and to /dev/null. bench/write_peers.py times VTK's
// vtkPLYWriter on the same mesh beside it.
#include "extract/lattice_pass.h"
#include "extract/slab_runner.h"
#include "mesh/writers.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::int64_t points = 321;

// The gyroid sin x cos y + sin y cos z + sin z cos x with a period of 225 points,
// rounded to float as a float32 volume holds it.
const IndexedMesh& denseMesh() {
    static const IndexedMesh mesh = [] {
        LatticeGeometry g;
        for (int a = 0; a < 3; ++a) {
            g.size[a] = points;
            for (std::int64_t i = 0; i < points; ++i) {
                g.coordinate[a].push_back(double(i));
            }
        }
        const double step = 2.0 * std::acos(-1.0) / 225.0;
        const PlaneSampler sample = [step](std::int64_t k, double* out) {
            const double z = double(k) * step;
            for (std::int64_t j = 0; j < points; ++j) {
                const double y = double(j) * step;
                for (std::int64_t i = 0; i < points; ++i) {
                    const double x = double(i) * step;
                    out[j * points + i] =
                        double(single(std::sin(x) * std::cos(y) + std::sin(y) * std::cos(z) +
                                      std::sin(z) * std::cos(x)));
                }
            }
        };
        LatticeOptions options;
        options.isoLevel = 0.0;
        options.insideAbove = true;
        return extractLattice(g, sample, options).mesh;
    }();
    return mesh;
}

// A scratch folder for the files written, removed at exit.
const std::string& scratchFolder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mc-write-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return std::string();
        }
        std::atexit([] { rmdir(scratchFolder().c_str()); });
        return pattern;
    }();
    return folder;
}

enum class Sink { File, Null };
enum class Format { Ply, Stl, Obj };

bool writeTo(std::FILE* out, Format format, const IndexedMesh& mesh, int threads) {
    switch (format) {
    case Format::Ply:
        return writePly(out, mesh, "bench", Precision::Float, threads);
    case Format::Stl:
        return writeStl(out, mesh, "bench", threads);
    case Format::Obj:
    default:
        return writeObj(out, mesh, "bench", Precision::Float, threads);
    }
}

// Each iteration writes a new file, as the tool writes an unnamed one in the target's
// folder; opening it and dropping it again (which frees its pages) is not timed.
void BM_WriteDense(benchmark::State& state, Format format, Sink sink) {
    const IndexedMesh& mesh = denseMesh();
    const int threads = state.range(0) == 0 ? requestedThreads(0) : int(state.range(0));
    const std::string path = scratchFolder() + "/mesh";
    std::FILE* sized = std::tmpfile();
    if (sized == nullptr || !writeTo(sized, format, mesh, threads)) {
        state.SkipWithError("no file to write to");
        return;
    }
    const double bytes = double(lseek(fileno(sized), 0, SEEK_END));
    std::fclose(sized);
    for (auto _ : state) {
        state.PauseTiming();
        std::FILE* out =
            sink == Sink::Null ? std::fopen("/dev/null", "wb") : std::fopen(path.c_str(), "w+b");
        state.ResumeTiming();
        if (out == nullptr || !writeTo(out, format, mesh, threads) || std::fflush(out) != 0) {
            state.SkipWithError("the mesh could not be written");
            if (out != nullptr) {
                std::fclose(out);
            }
            break;
        }
        state.PauseTiming();
        if (sink == Sink::File) {
            unlink(path.c_str());
        }
        std::fclose(out);
        state.ResumeTiming();
    }
    state.counters["formatting threads"] = double(threads);
    state.counters["triangles"] = double(mesh.faces.size());
    state.counters["MB"] = bytes / 1e6;
    state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}

const bool registered = [] {
    const std::pair<const char*, Format> formats[] = {
        {"ply", Format::Ply}, {"stl", Format::Stl}, {"obj", Format::Obj}};
    const std::pair<const char*, Sink> sinks[] = {{"file", Sink::File}, {"null", Sink::Null}};
    for (const auto& [formatName, format] : formats) {
        for (const auto& [sinkName, sink] : sinks) {
            const std::string name = std::string("BM_WriteDense/") + formatName + "/" + sinkName;
            benchmark::RegisterBenchmark(name.c_str(), BM_WriteDense, format, sink)
                ->ArgName("threads")
                ->Arg(1)
                ->Arg(4)
                ->Arg(0)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

} // namespace
