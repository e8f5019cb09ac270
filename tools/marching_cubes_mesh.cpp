// marching-cubes-mesh: writes the iso-surface of a built-in field (the viewer's
// triangles, or a watertight lattice extraction) or of a volume file as an OBJ, PLY
// or STL mesh, or a table of its figures. Run with --help for the options.
//
// The run is a row of stages, each taking the plain values the ones before it made:
// the request (the command line), the output (checked and opened before any work),
// the source (what is cut, and at which level), the extraction (the mesh), and the
// delivery (the mesh or its figures, written). A stage refuses by throwing Failure,
// which main prints.
#include "extract/closed_lattice.h"
#include "extract/label_pass.h"
#include "extract/lattice_pass.h"
#include "extract/slab_runner.h"
#include "extract/viewer_exact_pass.h"
#include "field/builtin_lattice.h"
#include "field/otsu.h"
#include "mesh/figures.h"
#include "mesh/label_figures.h"
#include "mesh/label_writers.h"
#include "mesh/weld.h"
#include "mesh/writers.h"
#include "tools/failure.h"
#include "tools/label_pattern.h"
#include "tools/mesh_options.h"
#include "tools/message_text.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/ranks.h"
#include "tools/run_pieces.h"
#include "tools/streamed_run.h"
#include "tools/run_memory.h"
#include "tools/split_output.h"
#include "volume/volume.h"
#include "volume/world_space.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <sys/resource.h>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char program[] = "marching-cubes-mesh: ";
const char notEnoughMemory[] = "not enough memory to finish the run";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The progress line, and the lattice's count of finished planes that it reads: the
// line is made after, and so stopped before, what it reads. Beside them, the mapped
// files' pages seen at the end of each phase, for --stats.
struct Watch {
    std::atomic<std::int64_t> planesDone{0};
    Progress line;
    MappedFilePages mappedFiles;
    explicit Watch(bool wanted) : line(wanted) {}
};

// The request: the command line, read and checked in full (status 2 when refused).
MeshOptions readRequest(int argc, char** argv) {
    MeshOptions request;
    const std::string complaint = parseMeshOptions(argc, argv, request);
    if (!complaint.empty()) {
        throw Failure(2, complaint);
    }
    return request;
}

// What the mesh is cut from, and at which level.
struct Source {
    // The lattice and its samples, for the lattice modes; the viewer's pass walks the
    // built-in field itself and leaves them empty.
    LatticeGeometry geometry;
    PlaneSampler sampler;
    // The level every later stage reads: the request's, or a volume's default.
    double isoLevel = 0.0;
    // The lattice's snap threshold (see LatticeOptions).
    double snap = LatticeOptions().snap;
    // One line, for the mesh file's header comment.
    std::string description;
    // A volume file's header, and the seconds taken to read it.
    std::optional<VolumeInfo> volume;
    double readSeconds = 0.0;
};

// A built-in field: its lattice when one is cut, at the requested level.
Source builtinSource(const MeshOptions& request) {
    Source source;
    const bool lattice = request.mode == MeshMode::Lattice;
    if (lattice) {
        source.geometry = builtinLattice(request.cellSize);
        source.sampler = builtinSampler(request.surface, source.geometry);
    }
    source.isoLevel = request.isoLevel;
    source.description = builtinDescription(request);
    return source;
}

// A volume file, read whole (status 2 when it cannot be); the level and the snap
// threshold follow its sample range where the request leaves them.
Source volumeSource(const MeshOptions& request, Watch& watch) {
    const Clock::time_point start = Clock::now();
    watch.line.phase("reading");
    Volume volume;
    const std::string complaint = readVolume(
        request.volumePath, volume, VolumeAccess{request.dataAnywhere}, volumeSelection(request));
    if (!complaint.empty()) {
        throw Failure(2, shownPath(request.volumePath) + ": " + complaint);
    }
    Source source;
    source.readSeconds = secondsSince(start);
    source.volume = volume.info();
    source.geometry = volume.geometry();
    // The sampler holds the samples: it outlives the volume.
    source.sampler = volume.sampler();
    if (!request.space.empty()) {
        const std::string refusal = changeSpace(request.space, *source.volume, source.geometry);
        if (!refusal.empty()) {
            throw Failure(2, shownPath(request.volumePath) + ": " + refusal);
        }
    }
    source.isoLevel = request.isoGiven ? request.isoLevel : middleOfRange(*source.volume);
    if (request.isoOtsu) {
        const std::optional<double> level = otsuThreshold(source.geometry, source.sampler);
        if (!level) {
            throw Failure(2, shownPath(request.volumePath) +
                                 ": --iso otsu needs finite samples, and every sample is NaN "
                                 "or infinite");
        }
        source.isoLevel = *level;
    }
    source.snap = volumeSnapDistance(*source.volume);
    // The file's header comment is one line whatever the path holds.
    source.description = volumeDescription(request.volumePath, source.isoLevel);
    watch.mappedFiles.note();
    return source;
}

Source readSource(const MeshOptions& request, Watch& watch) {
    return request.mode == MeshMode::Volume ? volumeSource(request, watch) : builtinSource(request);
}

// What the run made, whichever way it made it.
struct Extraction {
    // The viewer's triangles, in the default mode; the lattice modes give the mesh
    // alone.
    TriangleSoup pass;
    // The welded mesh, or the lattice's. Unwelded, the default mode writes the
    // pass's triangles as they are and leaves this empty.
    IndexedMesh mesh;
    bool welded = false;
    // A lattice run that writes the mesh holds it as its slabs' parts instead, each as
    // the whole mesh holds it (extractLatticeParts), and writes them in order: the
    // mesh is never copied into one. --stats measures the whole mesh, and --close
    // merges the caps into it.
    std::vector<IndexedMesh> parts;
    bool inParts = false;
    std::int64_t cells = 0;
    std::int64_t nanCells = 0;
    std::int64_t collapsed = 0;
    // With --close, the triangles of the caps.
    std::int64_t capping = 0;
    // The lattice's threads: those it ran on and those asked for.
    std::optional<ThreadCount> threads;
    double extractSeconds = 0.0;
};

// The default mode: the viewer's pass, welded on request or for its figures.
Extraction viewerExtraction(const MeshOptions& request, const Source& source, Watch& watch) {
    Extraction made;
    watch.line.phase("marching");
    made.pass =
        viewerTriangles(request.surface, request.cellSize, source.isoLevel, request.threads);
    if (!made.pass.finiteField || !allFinite(made.pass.triangles)) {
        // Cells this large reach where the squared distances overflow; the options'
        // check refuses them first, and this one keeps a file of non-numbers out.
        throw Failure(2, "cell size " + printed("%.9g", double(request.cellSize)) +
                             " is too large: the field overflows at the cell corners");
    }
    made.cells = made.pass.cells;
    if (request.weld || request.stats) {
        watch.line.phase("welding");
        made.mesh = weldVertices(made.pass.triangles);
        made.welded = true;
    }
    return made;
}

// The lattice extraction of a built-in field or a volume's samples; the vertices
// are shared by construction, so there is nothing to weld.
Extraction latticeExtraction(const MeshOptions& request, const Source& source, Watch& watch) {
    assert(source.sampler);
    const Clock::time_point start = Clock::now();
    LatticeOptions options = latticeOptions(request, source.isoLevel, source.snap);
    options.planesDone = &watch.planesDone;
    watch.line.phase("extracting", &watch.planesDone,
                     source.geometry.size[2] - 1 + (request.close ? 2 : 0));
    Extraction made;
    if (!request.close && !request.stats && !request.weld) {
        LatticeParts result = extractLatticeParts(source.geometry, source.sampler, options);
        made.parts = std::move(result.parts);
        made.inParts = true;
        made.welded = true;
        made.cells = result.cells;
        made.nanCells = result.nanCells;
        made.collapsed = result.collapsedTriangles;
        made.threads = ThreadCount{result.threads, result.threadsRequested, result.threadsPlanned};
        made.extractSeconds = secondsSince(start);
        watch.mappedFiles.note();
        return made;
    }
    // Closed: the lattice padded at its border, capping the surface in cells of no
    // thickness.
    LatticeResult result = request.close ? extractClosed(source.geometry, source.sampler, options)
                                         : extractLattice(source.geometry, source.sampler, options);
    made.mesh = std::move(result.mesh);
    made.welded = true;
    made.cells = result.cells;
    made.nanCells = result.nanCells;
    made.collapsed = result.collapsedTriangles;
    made.capping = request.close ? result.borderTriangles : 0;
    made.threads = ThreadCount{result.threads, result.threadsRequested, result.threadsPlanned};
    made.extractSeconds = secondsSince(start);
    watch.mappedFiles.note();
    return made;
}

Extraction extract(const MeshOptions& request, const Source& source, Watch& watch) {
    return request.mode == MeshMode::ViewerExact ? viewerExtraction(request, source, watch)
                                                 : latticeExtraction(request, source, watch);
}

// The positions as the file would hold them, checked before anything is written
// (status 2): a coordinate that is not finite is never written, and floats only where
// they keep every vertex within 1e-3 of the smallest lattice spacing (the cell size
// of a built-in surface, the shortest space direction of a volume); --stats, whose
// figures are those of the file, is held to the same. The viewer's own triangles are
// floats already, and checked finite where they are made.
void checkPositions(const MeshOptions& request, const Source& source, const Extraction& made) {
    if (!made.welded) {
        return;
    }
    const double spacing = request.mode == MeshMode::Volume ? smallestSpacing(source.geometry)
                                                            : double(request.cellSize);
    const PositionCheck check =
        made.inParts
            ? checkPositions(made.parts, request.precision, 1e-3 * spacing, request.threads)
            : checkPositions(made.mesh, request.precision, 1e-3 * spacing);
    if (check.fault != PositionCheck::None) {
        throw Failure(2, positionComplaint(request, spacing, check));
    }
}

// An empty mesh is still written; unless told to be quiet, the run says why it is:
// no cell is cut at the level, or every cell was skipped for a sample that is NaN
// or infinite.
void warnIfEmpty(const MeshOptions& request, const Source& source, const Extraction& made,
                 Progress& line) {
    const bool empty = made.inParts
                           ? std::all_of(made.parts.begin(), made.parts.end(),
                                         [](const IndexedMesh& part) { return part.faces.empty(); })
                       : made.welded ? made.mesh.faces.empty()
                                     : made.pass.triangles.empty();
    if (!empty || request.quiet) {
        return;
    }
    line.finish();
    warnEmpty(source.isoLevel, made.cells > 0 && made.nanCells == made.cells);
}

// The figures --stats prints.
StatsReport statsReport(const MeshOptions& request, const Source& source, const Extraction& made) {
    assert(source.volume.has_value() == (request.mode == MeshMode::Volume));
    StatsReport report;
    report.isoLevel = source.isoLevel;
    report.precision = request.precision;
    if (request.mode == MeshMode::ViewerExact) {
        report.stats =
            computeStats(made.pass.triangles, made.pass.cells, made.pass.nonEmptyCells, made.mesh);
    } else {
        report.stats = computeStats(made.mesh, made.cells, request.precision);
        // The lattice leaves collapsed triangles out of the mesh and counts them; it
        // counts the cells it skipped for samples that are not numbers, not the
        // non-empty ones.
        report.stats.collapsedTriangles = made.collapsed;
        report.nanCells = made.nanCells;
        report.threads = made.threads;
    }
    describeSource(report, request, source.isoLevel, source.volume ? &*source.volume : nullptr,
                   source.geometry);
    if (!source.volume) {
        return report;
    }
    if (request.close) {
        report.cappingTriangles = made.capping;
    }
    PhaseTimes times;
    times.read = source.readSeconds;
    times.extract = made.extractSeconds;
    report.times = times;
    return report;
}

// An indexed mesh, or a triangle array whose corners are each a vertex, with the
// coordinates as the request's precision holds them (STL only as floats).
template <class Mesh>
bool writeMesh(std::FILE* out, const MeshOptions& request, const Mesh& mesh,
               const std::string& comment) {
    switch (request.format) {
    case MeshFormat::Ply:
        return writePly(out, mesh, comment, request.precision, request.threads);
    case MeshFormat::Stl:
        assert(request.precision == Precision::Float);
        return writeStl(out, mesh, comment, request.threads);
    case MeshFormat::Obj:
    default:
        return writeObj(out, mesh, comment, request.precision, request.threads);
    }
}

bool writeMeshData(std::FILE* out, const MeshOptions& request, const Source& source,
                   const Extraction& made) {
    if (made.inParts) {
        return writeMesh(out, request, made.parts, source.description);
    }
    return made.welded ? writeMesh(out, request, made.mesh, source.description)
                       : writeMesh(out, request, made.pass.triangles, source.description);
}

// A stream that takes every byte and keeps none.
std::FILE* discardingStream() {
    cookie_io_functions_t discard{};
    discard.write = [](void*, const char*, std::size_t size) { return ssize_t(size); };
    return fopencookie(nullptr, "w", discard);
}

// The seconds the mesh's file takes to make, its bytes handed to a stream that keeps
// none; negative when that cannot be done.
double meshWriteSeconds(const MeshOptions& request, const Source& source, const Extraction& made) {
    std::FILE* sink = discardingStream();
    if (sink == nullptr) {
        return -1.0;
    }
    const Clock::time_point start = Clock::now();
    const bool written = writeMeshData(sink, request, source, made);
    const double seconds = secondsSince(start);
    std::fclose(sink);
    return written ? seconds : -1.0;
}

bool writeData(std::FILE* out, const MeshOptions& request, const Source& source,
               const Extraction& made, Watch& watch) {
    if (request.stats) {
        StatsReport report = statsReport(request, source, made);
        if (report.times) {
            // The table stands for the mesh: its write is timed as if the mesh were
            // written, and the memory is the run's with that done.
            report.times->write = meshWriteSeconds(request, source, made);
            watch.mappedFiles.note();
            report.memory = MemoryUse{peakResidentBytes(), watch.mappedFiles.most()};
        }
        const std::string table = formatReport(report);
        return std::fputs(table.c_str(), out) >= 0;
    }
    return writeMeshData(out, request, source, made);
}

// Writes the mesh or the table where it goes (status 1 when that fails).
void deliver(const MeshOptions& request, const Source& source, const Extraction& made,
             Output& output, Watch& watch) {
    // The progress line and the mesh must not meet on one terminal.
    if (output.isTerminal()) {
        watch.line.finish();
    }
    watch.line.phase("writing");
    output.write([&](std::FILE* out) { return writeData(out, request, source, made, watch); });
    watch.line.finish();
}

// A label map's surfaces (--labels): the census and the one pass over the samples,
// refused with status 2 when the samples are no labels.
struct LabelExtraction {
    LabelResult result;
    double extractSeconds = 0.0;
};

LabelExtraction labelExtraction(const MeshOptions& request, const Source& source, Watch& watch) {
    const Clock::time_point start = Clock::now();
    LabelOptions options;
    options.background = request.background;
    options.labels = request.labelList;
    options.threads = request.threads;
    options.planesDone = &watch.planesDone;
    watch.line.phase("extracting", &watch.planesDone, source.geometry.size[2] + 1);
    LabelExtraction made;
    try {
        made.result = extractLabels(source.geometry, source.sampler, options);
    } catch (const LabelRefusal& refusal) {
        throw Failure(2, request.volumePath + ": " + refusal.what());
    }
    made.extractSeconds = secondsSince(start);
    return made;
}

std::string labelList(const std::vector<std::int32_t>& labels) {
    std::string list;
    for (std::int32_t label : labels) {
        list += (list.empty() ? "" : ", ") + std::to_string(label);
    }
    return list;
}

// What a label run warns of, unless told to be quiet: labels asked for that no sample
// holds (the others are written), and nothing to write at all.
void warnOfLabels(const MeshOptions& request, const LabelExtraction& made, Progress& line) {
    const LabelResult& result = made.result;
    if (request.quiet || (result.missing.empty() && !result.extracted.empty())) {
        return;
    }
    line.finish();
    if (!result.missing.empty()) {
        std::fprintf(stderr,
                     "%swarning: no sample of %s holds label%s %s; the others are written\n",
                     program, quoted(request.volumePath).c_str(),
                     result.missing.size() > 1 ? "s" : "", labelList(result.missing).c_str());
    }
    if (result.extracted.empty()) {
        std::fprintf(stderr, "%swarning: no label to write: every sample of %s is background\n",
                     program, quoted(request.volumePath).c_str());
    }
}

double cellVolume(const LatticeGeometry& g) {
    const double(*a)[3] = g.axes;
    const double det = (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                        a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    return std::fabs(det);
}

// The run's threads for the label stages after the pass: body(i) for every i in
// [0, n), a few a slab.
LabelSurfaces::ParallelFor onThreads(int threads) {
    return [threads](std::size_t n, const std::function<void(std::size_t)>& body) {
        if (n == 0) {
            return;
        }
        const SlabPlan plan = planSlabs(threads, std::int64_t(n), 1, SlabShape{4, 1});
        forEachSlab(plan, [&](std::int64_t s) {
            for (std::int64_t i = plan.start(s); i < plan.start(s + 1); ++i) {
                body(std::size_t(i));
            }
        });
    };
}

// The surfaces of labels [first, first + count), each made on one of the run's threads.
std::vector<IndexedMesh> surfacesOf(const LabelSurfaces& surfaces, std::size_t first,
                                    std::size_t count, bool normals, int threads) {
    std::vector<IndexedMesh> made(count);
    onThreads(threads)(count,
                       [&](std::size_t i) { made[i] = surfaces.surface(first + i, normals); });
    return made;
}

LabelReport labelReport(const MeshOptions& request, const Source& source,
                        const LabelExtraction& made, const LabelSurfaces& surfaces) {
    const LabelResult& result = made.result;
    LabelReport report;
    report.volume = VolumeSource{request.volumePath, *source.volume, false};
    report.background = request.background;
    report.triangles = std::int64_t(result.mesh.faces.size());
    report.vertices = std::int64_t(result.mesh.vertices.size());
    report.junctionEdges = junctionEdges(result.mesh);
    report.missing = result.missing;
    report.threads = ThreadCount{result.threads, result.threadsRequested};
    PhaseTimes times;
    times.read = source.readSeconds;
    times.extract = made.extractSeconds;
    report.times = times;
    const double cell = cellVolume(source.geometry);
    std::vector<std::int64_t> voxels;
    for (const LabelCount& count : result.census) {
        if (count.label == request.background) {
            report.backgroundIsSample = true;
        }
        if (voxels.size() < surfaces.size() && surfaces.label(voxels.size()) == count.label) {
            voxels.push_back(count.voxels);
        }
    }
    // Each label's surface made and measured on one of the run's threads.
    report.labels.resize(voxels.size());
    onThreads(request.threads)(voxels.size(), [&](std::size_t k) {
        report.labels[k] =
            labelFigures(surfaces.label(k), voxels[k], cell, surfaces.surface(k, false));
    });
    return report;
}

// Writes the joint mesh or the table to `output` (status 1 when that fails).
void deliverLabels(const MeshOptions& request, const Source& source, const LabelExtraction& made,
                   Output& output, Progress& line) {
    const std::string comment = "label map " + oneLine(request.volumePath) +
                                " from marching-cubes-mesh --labels, background " +
                                std::to_string(request.background);
    if (output.isTerminal()) {
        line.finish();
    }
    line.phase("writing");
    const auto writeJoint = [&](std::FILE* out) {
        return request.format == MeshFormat::Ply
                   ? writeLabelPly(out, made.result.mesh, comment, request.threads)
                   : writeLabelObj(out, made.result.mesh, comment, request.threads);
    };
    output.write([&](std::FILE* out) {
        if (request.stats) {
            const LabelSurfaces surfaces(made.result.mesh, made.result.extracted,
                                         onThreads(request.threads));
            LabelReport report = labelReport(request, source, made, surfaces);
            // As for a single surface: the joint file's write timed into a stream that
            // keeps nothing, and the memory of the run with that done.
            std::FILE* sink = discardingStream();
            if (sink != nullptr) {
                const Clock::time_point start = Clock::now();
                const bool written = writeJoint(sink);
                report.times->write = written ? secondsSince(start) : -1.0;
                std::fclose(sink);
            }
            MappedFilePages mapped;
            mapped.note();
            report.memory = MemoryUse{peakResidentBytes(), mapped.most()};
            const std::string table = formatLabelReport(report);
            return std::fputs(table.c_str(), out) >= 0;
        }
        return writeJoint(out);
    });
    line.finish();
}

// Writes each label's closed surface to its own file, all put in place together.
void deliverSplit(const MeshOptions& request, const LabelExtraction& made, SplitOutput& output,
                  Progress& line) {
    const LabelSurfaces surfaces(made.result.mesh, made.result.extracted,
                                 onThreads(request.threads));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        names.push_back(labelFileName(request.output, surfaces.label(i)));
    }
    line.phase("writing");
    // The surfaces are made a batch at a time, one a thread, and written one by one.
    const std::size_t batchSize = std::size_t(requestedThreads(request.threads));
    std::vector<IndexedMesh> batch;
    std::size_t batchStart = 0;
    output.write(names, [&](std::size_t i, std::FILE* out) {
        if (i >= batchStart + batch.size()) {
            batchStart = i;
            batch = surfacesOf(surfaces, i, std::min(batchSize, surfaces.size() - i),
                               request.normals, request.threads);
        }
        const IndexedMesh surface = std::move(batch[i - batchStart]);
        const std::string comment = "label " + std::to_string(surfaces.label(i)) + " of " +
                                    oneLine(request.volumePath) +
                                    " from marching-cubes-mesh --labels --split";
        return request.format == MeshFormat::Ply
                   ? writePly(out, surface, comment, Precision::Float, request.threads)
                   : writeObj(out, surface, comment, Precision::Float, request.threads);
    });
    line.finish();
}

// The run of --labels: the output checked first, then the volume read, its surfaces
// made, and the joint file, the table or the split files written.
void labelRun(const MeshOptions& request) {
    std::optional<Output> output;
    std::optional<SplitOutput> split;
    if (request.split) {
        split.emplace(request.output, inputFiles(request));
    } else {
        output.emplace(request.output, inputFiles(request));
        refuseBinaryOnTerminal(request, *output);
    }
    Watch watch(progressWanted(request.quiet));
    const Source source = guarded([&] { return volumeSource(request, watch); });
    const LabelExtraction made = guarded([&] { return labelExtraction(request, source, watch); });
    warnOfLabels(request, made, watch.line);
    guarded([&] {
        if (split) {
            deliverSplit(request, made, *split, watch.line);
        } else {
            deliverLabels(request, source, made, *output, watch.line);
        }
    });
}

void showHelp() {
    if (std::fputs(meshUsage(), stdout) < 0 || std::fflush(stdout) != 0) {
        throw Failure(1, std::string("cannot write the help text to standard output: ") +
                             std::strerror(errno));
    }
}

// Only rank 0 of several says why the run failed: every rank fails alike.
int complain(const Failure& failure, const Ranks& ranks) {
    assert(failure.status != 0);
    if (ranks.rank() == 0) {
        std::fprintf(stderr, "%s%s\n", program, oneLine(failure.what()).c_str());
    }
    return failure.status;
}

// The lattice runs that do not fit the memory budget are streamed, and under mpirun
// every run is shared out among the ranks; the rest run in memory.
bool runElsewhere(const MeshOptions& request, Ranks& ranks) {
    const bool lattice = request.mode != MeshMode::ViewerExact && !request.labels;
    const std::int64_t budget =
        request.memory > 0 ? request.memory : spareMemory(requestedThreads(request.threads));
    if (ranks.parallel()) {
        if (!lattice) {
            throw Failure(2, std::string("under mpirun only the lattice runs (a volume, or "
                                         "--watertight) are shared out: ") +
                                 (request.labels ? "--labels" : "the viewer's pass") +
                                 " runs as one process");
        }
        rankedRun(request, budget, ranks);
        return true;
    }
    if (!lattice || !streams(request, sampleBytes(request), budget)) {
        return false;
    }
    streamedRun(request, budget);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // The passes grow and free buffers of many megabytes on every thread. glibc hands
    // out blocks that large as fresh mappings and gives each back when it is freed,
    // so every growth costs new pages and every free a shootdown of the other cores'
    // page tables: on a dense 321^3 volume on 15 threads that doubled the
    // extraction's time. Blocks below 32 MiB come from the heap, and up to 64 MiB of
    // freed memory is kept there for the next, the highest values glibc would move
    // its thresholds to by itself.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Each thread that allocates gets a heap of its own, with 64 MiB of address space
    // set aside for it: under a limit on the address space (ulimit -v) the threads'
    // heaps would take the room the samples and the mesh need, so there they share one.
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        mallopt(M_ARENA_MAX, 1);
    }
    // A stage that fails throws; the progress line is erased, and an unfinished
    // output dropped, as the stages' values go out of scope, before the one line
    // of the complaint is printed.
    // Under mpirun, the ranks find each other first; a world of one costs nothing.
    Ranks* world = nullptr;
    try {
        world = &Ranks::world(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s%s\n", program, oneLine(failure.what()).c_str());
        return failure.status;
    }
    Ranks& ranks = *world;
    try {
        const MeshOptions request = readRequest(argc, argv);
        if (request.help) {
            if (ranks.rank() == 0) {
                showHelp();
            }
            return 0;
        }
        if (runElsewhere(request, ranks)) {
            return 0;
        }
        if (request.labels) {
            labelRun(request);
            return 0;
        }
        Output output(request.output, inputFiles(request));
        refuseBinaryOnTerminal(request, output);
        Watch watch(progressWanted(request.quiet));
        const Source source = guarded([&] { return readSource(request, watch); });
        const Extraction made = guarded([&] { return extract(request, source, watch); });
        checkPositions(request, source, made);
        warnIfEmpty(request, source, made, watch.line);
        deliver(request, source, made, output, watch);
        return 0;
    } catch (const Failure& failure) {
        return complain(failure, ranks);
    } catch (const std::bad_alloc&) {
        // Whichever stage asked, the run is refused as too large for this machine
        // (status 2): the output was dropped with the stage's values, as for any
        // other refusal.
        return complain(Failure(2, notEnoughMemory), ranks);
    }
}
