// marching-cubes-mesh: writes the iso-surface of a built-in field (the viewer's
// triangles, or a watertight lattice extraction) or of a volume file as an OBJ, PLY
// or STL mesh, or a table of its figures. Run with --help for the options.
//
// The run is a row of stages, each taking the plain values the ones before it made:
// the request (the command line), the output (checked and opened before any work),
// the source (what is cut, and at which level), the extraction (the mesh), and the
// delivery (the mesh or its figures, written). A stage refuses by throwing Failure,
// which main prints.
#include "extract/lattice_pass.h"
#include "extract/viewer_exact_pass.h"
#include "field/builtin_lattice.h"
#include "mesh/figures.h"
#include "mesh/weld.h"
#include "mesh/writers.h"
#include "tools/failure.h"
#include "tools/mesh_options.h"
#include "tools/message_text.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "volume/volume.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

const char program[] = "marching-cubes-mesh: ";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The progress line, and the lattice's count of finished planes that it reads: the
// line is made after, and so stopped before, what it reads.
struct Watch {
    std::atomic<std::int64_t> planesDone{0};
    Progress line;
    explicit Watch(bool wanted) : line(wanted) {}
};

// Runs a stage that calls into the libraries, whose refusals are exceptions: running
// out of memory fails the run (status 1); any other refusal of theirs is one of the
// input (status 2).
template <typename Stage> auto guarded(Stage stage) -> decltype(stage()) {
    try {
        return stage();
    } catch (const Failure&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Failure(1, "out of memory");
    } catch (const std::exception& refusal) {
        throw Failure(2, refusal.what());
    }
}

// The request: the command line, read and checked in full (status 2 when refused).
MeshOptions readRequest(int argc, char** argv) {
    MeshOptions request;
    const std::string complaint = parseMeshOptions(argc, argv, request);
    if (!complaint.empty()) {
        throw Failure(2, complaint);
    }
    return request;
}

const char* formatName(MeshFormat format) {
    switch (format) {
    case MeshFormat::Ply:
        return "PLY";
    case MeshFormat::Stl:
        return "STL";
    case MeshFormat::Obj:
    default:
        return "OBJ";
    }
}

// Binary meshes are refused a terminal (status 2), before any work is done; the
// figures and OBJ are text and may go there.
void refuseBinaryOnTerminal(const MeshOptions& request, const Output& output) {
    if (!request.stats && isBinaryFormat(request.format) && output.isTerminal()) {
        throw Failure(2, std::string("binary ") + formatName(request.format) +
                             " is not written to a terminal: give -o FILE or redirect the output");
    }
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
    source.description = request.surfaceName + " from marching-cubes-mesh" +
                         (lattice ? " --watertight" : "") + ", cell size " +
                         printed("%.9g", double(request.cellSize)) + ", iso level " +
                         printed("%.17g", request.isoLevel);
    return source;
}

// A volume file, read whole (status 2 when it cannot be); the level and the snap
// threshold follow its sample range where the request leaves them.
Source volumeSource(const MeshOptions& request, Watch& watch) {
    const Clock::time_point start = Clock::now();
    watch.line.phase("reading");
    Volume volume;
    const std::string complaint = readVolume(request.volumePath, volume);
    if (!complaint.empty()) {
        throw Failure(2, complaint);
    }
    Source source;
    source.readSeconds = secondsSince(start);
    source.volume = volume.info();
    source.geometry = volume.geometry();
    // The sampler holds the samples: it outlives the volume.
    source.sampler = volume.sampler();
    source.isoLevel = request.isoGiven ? request.isoLevel : middleOfRange(*source.volume);
    source.snap = volumeSnapDistance(*source.volume);
    // The file's header comment is one line whatever the path holds.
    source.description = "volume " + oneLine(request.volumePath) +
                         " from marching-cubes-mesh, iso level " +
                         printed("%.17g", source.isoLevel);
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
    std::int64_t cells = 0;
    std::int64_t nanCells = 0;
    std::int64_t collapsed = 0;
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
    LatticeOptions options;
    options.isoLevel = source.isoLevel;
    options.snap = source.snap;
    options.insideAbove = request.insideAbove;
    options.normals = request.normals;
    options.threads = request.threads;
    options.planesDone = &watch.planesDone;
    watch.line.phase("extracting", &watch.planesDone, source.geometry.size[2] - 1);
    LatticeResult result = extractLattice(source.geometry, source.sampler, options);
    Extraction made;
    made.mesh = std::move(result.mesh);
    made.welded = true;
    made.cells = result.cells;
    made.nanCells = result.nanCells;
    made.collapsed = result.collapsedTriangles;
    made.threads = ThreadCount{result.threads, result.threadsRequested, result.threadsPlanned};
    made.extractSeconds = secondsSince(start);
    return made;
}

Extraction extract(const MeshOptions& request, const Source& source, Watch& watch) {
    return request.mode == MeshMode::ViewerExact ? viewerExtraction(request, source, watch)
                                                 : latticeExtraction(request, source, watch);
}

// An empty mesh is still written; unless told to be quiet, the run says why it is:
// no cell is cut at the level, or every cell was skipped for a sample that is NaN
// or infinite.
void warnIfEmpty(const MeshOptions& request, const Source& source, const Extraction& made,
                 Progress& line) {
    const bool empty = made.welded ? made.mesh.faces.empty() : made.pass.triangles.empty();
    if (!empty || request.quiet) {
        return;
    }
    line.finish();
    const std::string why =
        made.cells > 0 && made.nanCells == made.cells
            ? std::string("every cell touches a sample that is not a finite number")
            : "the surface meets no cell at iso level " + printed("%.9g", source.isoLevel);
    std::fprintf(stderr, "%swarning: the mesh is empty: %s\n", program, why.c_str());
}

// The figures --stats prints.
StatsReport statsReport(const MeshOptions& request, const Source& source, const Extraction& made) {
    assert(source.volume.has_value() == (request.mode == MeshMode::Volume));
    StatsReport report;
    report.isoLevel = source.isoLevel;
    if (request.mode == MeshMode::ViewerExact) {
        report.stats =
            computeStats(made.pass.triangles, made.pass.cells, made.pass.nonEmptyCells, made.mesh);
    } else {
        report.stats = computeStats(made.mesh, made.cells);
        // The lattice leaves collapsed triangles out of the mesh and counts them; it
        // counts the cells it skipped for samples that are not numbers, not the
        // non-empty ones.
        report.stats.collapsedTriangles = made.collapsed;
        report.nanCells = made.nanCells;
        report.threads = made.threads;
    }
    if (!source.volume) {
        report.surfaceName = request.surfaceName;
        report.cellSize = request.cellSize;
        report.exact = analyticFigures(request.surface, source.isoLevel);
        return report;
    }
    report.volume = VolumeSource{request.volumePath, *source.volume, !request.isoGiven};
    // Writing is not timed: the table is what is written.
    PhaseTimes times;
    times.read = source.readSeconds;
    times.extract = made.extractSeconds;
    report.times = times;
    return report;
}

// An indexed mesh, or a triangle array whose corners are each a vertex.
template <class Mesh>
bool writeMesh(std::FILE* out, MeshFormat format, const Mesh& mesh, const std::string& comment) {
    switch (format) {
    case MeshFormat::Ply:
        return writePly(out, mesh, comment);
    case MeshFormat::Stl:
        return writeStl(out, mesh, comment);
    case MeshFormat::Obj:
    default:
        return writeObj(out, mesh, comment);
    }
}

bool writeData(std::FILE* out, const MeshOptions& request, const Source& source,
               const Extraction& made) {
    if (request.stats) {
        const std::string table = formatReport(statsReport(request, source, made));
        return std::fputs(table.c_str(), out) >= 0;
    }
    return made.welded ? writeMesh(out, request.format, made.mesh, source.description)
                       : writeMesh(out, request.format, made.pass.triangles, source.description);
}

// Writes the mesh or the table where it goes (status 1 when that fails).
void deliver(const MeshOptions& request, const Source& source, const Extraction& made,
             Output& output, Progress& line) {
    // The progress line and the mesh must not meet on one terminal.
    if (output.isTerminal()) {
        line.finish();
    }
    line.phase("writing");
    output.write([&](std::FILE* out) { return writeData(out, request, source, made); });
    line.finish();
}

void showHelp() {
    if (std::fputs(meshUsage(), stdout) < 0 || std::fflush(stdout) != 0) {
        throw Failure(1, std::string("cannot write the help text to standard output: ") +
                             std::strerror(errno));
    }
}

int complain(const Failure& failure) {
    assert(failure.status != 0);
    std::fprintf(stderr, "%s%s\n", program, oneLine(failure.what()).c_str());
    return failure.status;
}

} // namespace

int main(int argc, char** argv) {
    // A stage that fails throws; the progress line is erased, and an unfinished
    // output dropped, as the stages' values go out of scope, before the one line
    // of the complaint is printed.
    try {
        const MeshOptions request = readRequest(argc, argv);
        if (request.help) {
            showHelp();
            return 0;
        }
        Output output(request.output);
        refuseBinaryOnTerminal(request, output);
        Watch watch(progressWanted(request.quiet));
        const Source source = guarded([&] { return readSource(request, watch); });
        const Extraction made = guarded([&] { return extract(request, source, watch); });
        warnIfEmpty(request, source, made, watch.line);
        deliver(request, source, made, output, watch.line);
        return 0;
    } catch (const Failure& failure) {
        return complain(failure);
    }
}
