// marching-cubes-mesh: writes the iso-surface of a built-in field (the viewer's
// triangles, or a watertight lattice extraction) or of a volume file as an OBJ, PLY
// or STL mesh, or a table of its figures. Run with --help for the options.
#include "extract/lattice_pass.h"
#include "mesh/figures.h"
#include "mesh/weld.h"
#include "mesh/writers.h"
#include "extract/viewer_exact_pass.h"
#include "field/builtin_lattice.h"
#include "tools/mesh_options.h"
#include "tools/message_text.h"
#include "tools/output_file.h"
#include "tools/progress.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>

#if MC_MESH_VOLUMES
#include "volume/volume.h"
#endif

namespace {

const char program[] = "marching-cubes-mesh: ";

int fail(int status, const std::string& complaint) {
    std::fprintf(stderr, "%s%s\n", program, oneLine(complaint).c_str());
    return status;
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

std::string terminalRefusal(MeshFormat format) {
    return std::string("binary ") + formatName(format) +
           " is not written to a terminal: give -o FILE or redirect the output";
}

std::string number(const char* format, double value) {
    char text[64] = {};
    std::snprintf(text, sizeof text, format, value);
    return text;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the run made, whichever way it made it.
struct Extraction {
    // The viewer's triangles, for the default mode's figures; the lattice modes
    // give the mesh alone.
    TriangleSoup pass;
    IndexedMesh mesh;
    std::string source;
    std::int64_t cells = 0;
    std::int64_t nanCells = 0;
    std::int64_t collapsed = 0;
    double isoLevel = 0.0;
#if MC_MESH_VOLUMES
    VolumeInfo volume;
#endif
    // Seconds spent reading and extracting, for a volume's figures.
    double readTime = 0.0;
    double extractTime = 0.0;
    // The lattice's finished planes, read by the progress line as they are done;
    // kept here so it outlives every look the line takes.
    std::atomic<std::int64_t> planesDone{0};
};

// The default mode: the viewer's pass, welded on request or for its figures.
std::string extractViewer(const MeshOptions& options, Progress& progress, Extraction& out) {
    progress.phase("marching");
    out.pass =
        viewerTriangles(options.surface, options.cellSize, options.isoLevel, options.threads);
    if (!out.pass.finiteField || !allFinite(out.pass.triangles)) {
        // Cells this large reach where the squared distances overflow; the options'
        // check refuses them first, and this one keeps a file of non-numbers out.
        return "cell size " + number("%.9g", double(options.cellSize)) +
               " is too large: the field overflows at the cell corners";
    }
    out.cells = out.pass.cells;
    out.isoLevel = options.isoLevel;
    if (options.weld || options.stats) {
        progress.phase("welding");
        out.mesh = weldVertices(out.pass.triangles);
    } else {
        out.mesh = indexTriangles(out.pass.triangles);
    }
    out.source = options.surfaceName + " from marching-cubes-mesh, cell size " +
                 number("%.9g", double(options.cellSize)) + ", iso level " +
                 number("%.17g", options.isoLevel);
    return "";
}

// The lattice extraction of a built-in field or a volume's samples; the vertices
// are shared by construction, so there is nothing to weld.
void extractOnLattice(const LatticeGeometry& geometry, const PlaneSampler& sampler,
                      const LatticeOptions& base, Progress& progress, Extraction& out) {
    const Clock::time_point start = Clock::now();
    LatticeOptions options = base;
    options.planesDone = &out.planesDone;
    progress.phase("extracting", &out.planesDone, geometry.size[2] - 1);
    LatticeResult result = extractLattice(geometry, sampler, options);
    out.mesh = std::move(result.mesh);
    out.cells = result.cells;
    out.nanCells = result.nanCells;
    out.collapsed = result.collapsedTriangles;
    out.isoLevel = options.isoLevel;
    out.extractTime = secondsSince(start);
}

LatticeOptions latticeOptions(const MeshOptions& options) {
    LatticeOptions lattice;
    lattice.isoLevel = options.isoLevel;
    lattice.insideAbove = options.insideAbove;
    lattice.normals = options.normals;
    lattice.threads = options.threads;
    return lattice;
}

std::string extractBuiltin(const MeshOptions& options, Progress& progress, Extraction& out) {
    const LatticeGeometry geometry = builtinLattice(options.cellSize);
    extractOnLattice(geometry, builtinSampler(options.surface, geometry), latticeOptions(options),
                     progress, out);
    out.source = options.surfaceName + " from marching-cubes-mesh --watertight, cell size " +
                 number("%.9g", double(options.cellSize)) + ", iso level " +
                 number("%.17g", options.isoLevel);
    return "";
}

#if MC_MESH_VOLUMES
std::string extractVolume(const MeshOptions& options, Progress& progress, Extraction& out) {
    const Clock::time_point start = Clock::now();
    progress.phase("reading");
    Volume volume;
    std::string complaint = readVolume(options.volumePath, volume);
    if (!complaint.empty()) {
        return complaint;
    }
    out.readTime = secondsSince(start);
    out.volume = volume.info();
    LatticeOptions lattice = latticeOptions(options);
    const double range = out.volume.maximum - out.volume.minimum;
    if (!options.isoGiven) {
        // The middle of the range, as scikit-image takes it; halves first, so that
        // the sum of two large samples cannot overflow.
        lattice.isoLevel = out.volume.minimum / 2.0 + out.volume.maximum / 2.0;
    }
    // The built-in fields' snap distance, 1e-5, is absolute; on a volume it is that
    // share of the sample range, so tiny densities are not all snapped flat and
    // values in the thousands still snap where they nearly meet the level.
    lattice.snap = snapDistance * range;
    extractOnLattice(volume.geometry(), volume.sampler(), lattice, progress, out);
    // The file's header comment is one line whatever the path holds.
    out.source = "volume " + oneLine(options.volumePath) + " from marching-cubes-mesh, iso level " +
                 number("%.17g", out.isoLevel);
    return "";
}
#endif

StatsReport statsReport(const MeshOptions& options, const Extraction& made) {
    StatsReport report;
    report.isoLevel = made.isoLevel;
    if (options.mode == MeshMode::Viewer) {
        report.stats =
            computeStats(made.pass.triangles, made.pass.cells, made.pass.nonEmptyCells, made.mesh);
    } else {
        report.stats = computeStats(made.mesh, made.cells);
        // The lattice leaves collapsed triangles out of the mesh and counts them; it
        // counts the cells it skipped for samples that are not numbers, not the
        // non-empty ones.
        report.stats.collapsedTriangles = made.collapsed;
        report.nanCells = made.nanCells;
    }
    if (options.mode != MeshMode::Volume) {
        report.surfaceName = options.surfaceName;
        report.cellSize = options.cellSize;
        report.exact = analyticFigures(options.surface, made.isoLevel);
        return report;
    }
#if MC_MESH_VOLUMES
    VolumeFacts facts;
    facts.path = options.volumePath;
    for (int a = 0; a < 3; ++a) {
        facts.size[a] = made.volume.size[a];
        facts.spacing[a] = made.volume.spacing[a];
        facts.origin[a] = made.volume.origin[a];
    }
    facts.type = made.volume.type;
    facts.minValue = made.volume.minimum;
    facts.maxValue = made.volume.maximum;
    facts.isoFromRange = !options.isoGiven;
    report.volume = facts;
#endif
    // Writing is not timed: the table is what is written.
    PhaseTimes times;
    times.read = made.readTime;
    times.extract = made.extractTime;
    report.times = times;
    return report;
}

bool writeOutput(std::FILE* out, const MeshOptions& options, const Extraction& made) {
    if (options.stats) {
        const std::string table = formatReport(statsReport(options, made));
        return std::fputs(table.c_str(), out) >= 0;
    }
    switch (options.format) {
    case MeshFormat::Ply:
        return writePly(out, made.mesh, made.source);
    case MeshFormat::Stl:
        return writeStl(out, made.mesh, made.source);
    case MeshFormat::Obj:
    default:
        return writeObj(out, made.mesh, made.source);
    }
}

// Writes the mesh or the table where it goes; returns the exit status.
int deliver(const MeshOptions& options, const Extraction& made, OutputFile& file,
            Progress& progress) {
    // The progress line and the mesh must not meet on one terminal.
    if (options.output.empty() ? isatty(STDOUT_FILENO) == 1 : file.isTerminal()) {
        progress.finish();
    }
    progress.phase("writing");
    if (options.output.empty()) {
        const bool written = writeOutput(stdout, options, made) && std::fflush(stdout) == 0;
        const int error = errno;
        progress.finish();
        if (!written) {
            return fail(1, std::string("cannot write to standard output: ") + std::strerror(error));
        }
        return 0;
    }
    std::string complaint = file.start();
    if (!complaint.empty()) {
        progress.finish();
        return fail(1, complaint);
    }
    if (!writeOutput(file.stream(), options, made)) {
        const int error = errno;
        file.discard();
        progress.finish();
        return fail(1, "cannot write " + quoted(options.output) + ": " + std::strerror(error));
    }
    complaint = file.commit();
    progress.finish();
    if (!complaint.empty()) {
        return fail(1, complaint);
    }
    return 0;
}

std::string extract(const MeshOptions& options, Progress& progress, Extraction& made) {
    switch (options.mode) {
    case MeshMode::Lattice:
        return extractBuiltin(options, progress, made);
    case MeshMode::Volume:
#if MC_MESH_VOLUMES
        return extractVolume(options, progress, made);
#else
        return "this build reads no volume files: build it with teem (Debian's libteem-dev)";
#endif
    case MeshMode::Viewer:
    default:
        return extractViewer(options, progress, made);
    }
}

int showHelp() {
    const bool written = std::fputs(meshUsage(), stdout) >= 0 && std::fflush(stdout) == 0;
    if (!written) {
        return fail(1, std::string("cannot write the help text to standard output: ") +
                           std::strerror(errno));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    MeshOptions options;
    std::string complaint = parseMeshOptions(argc, argv, options);
    if (!complaint.empty()) {
        return fail(2, complaint);
    }
    if (options.help) {
        return showHelp();
    }
    // The output is checked, and opened, before any work is done.
    OutputFile file;
    if (!options.output.empty()) {
        complaint = file.check(options.output);
        if (!complaint.empty()) {
            return fail(2, complaint);
        }
        if (!options.stats && isBinaryFormat(options.format) && file.isTerminal()) {
            return fail(2, terminalRefusal(options.format));
        }
    } else if (!options.stats && isBinaryFormat(options.format) && isatty(STDOUT_FILENO)) {
        return fail(2, terminalRefusal(options.format));
    }

    // The line reads the extraction's counter: it is made after, and so stopped before,
    // what it reads.
    Extraction made;
    Progress progress(progressWanted(options.quiet));
    try {
        complaint = extract(options, progress, made);
    } catch (const std::bad_alloc&) {
        progress.finish();
        return fail(1, "out of memory");
    } catch (const std::exception& failure) {
        progress.finish();
        return fail(2, failure.what());
    }
    if (!complaint.empty()) {
        progress.finish();
        return fail(2, complaint);
    }
    if (made.mesh.faces.empty() && !options.quiet) {
        progress.finish();
        std::fprintf(stderr,
                     "%swarning: the mesh is empty: the surface meets no cell at iso "
                     "level %s\n",
                     program, number("%.9g", made.isoLevel).c_str());
    }
    return deliver(options, made, file, progress);
}
