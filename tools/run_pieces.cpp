// The pieces every run of the mesh tool shares.
#include "tools/run_pieces.h"

#include "extract/slab_runner.h"
#include "field/analytic.h"
#include "tools/message_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const char program[] = "marching-cubes-mesh: ";

const char* formatName(MeshFormat format) {
    switch (format) {
    case MeshFormat::Ply:
        return "PLY";
    case MeshFormat::Stl:
        return "STL";
    // OBJ shares the default, so a value outside the enumeration still gets a name.
    case MeshFormat::Obj:
    default:
        return "OBJ";
    }
}

} // namespace

// The level and the snap threshold are arguments and not read from the request, because the source
// may have settled on values the request does not hold. The thread count is handed on as
// requested.
LatticeOptions latticeOptions(const MeshOptions& request, double isoLevel, double snap) {
    LatticeOptions options;
    options.isoLevel = isoLevel;
    options.snap = snap;
    options.insideAbove = request.insideAbove;
    options.normals = request.normals;
    options.threads = request.threads;
    return options;
}

// `volume` decides which half of the report is filled: null means a built-in surface, and
// `lattice` is then not read.
void describeSource(StatsReport& report, const MeshOptions& request, double isoLevel,
                    const VolumeInfo* volume, const LatticeGeometry& lattice) {
    if (volume == nullptr) {
        report.surfaceName = request.surfaceName;
        report.cellSize = request.cellSize;
        report.exact = analyticFigures(request.surface, isoLevel);
        return;
    }
    // The last member records that the request did not give the level itself.
    report.volume = VolumeSource{request.volumePath, *volume, !request.isoGiven};
    report.lattice = lattice;
    report.isoFromOtsu = request.isoOtsu;
}

// Unlike latticeOptions, this passes the thread count through requestedThreads first.
VolumeSelection volumeSelection(const MeshOptions& request) {
    VolumeSelection selection;
    selection.series = request.series;
    selection.frame = request.frame;
    selection.frameGiven = request.frameGiven;
    selection.threads = requestedThreads(request.threads);
    return selection;
}

// Only a volume run reads files, so the other modes return an empty list.
std::vector<std::string> inputFiles(const MeshOptions& request) {
    if (request.mode != MeshMode::Volume) {
        return {};
    }
    std::vector<std::string> files;
    // A non-empty answer from volumeFiles is its complaint. Whatever it had put in `files` by then
    // is dropped, and the path alone is returned, so the list for a volume that failed still has
    // the header as its first entry.
    if (!volumeFiles(request.volumePath, VolumeAccess{request.dataAnywhere}, files,
                     volumeSelection(request))
             .empty()) {
        return {request.volumePath};
    }
    return files;
}

// With --stats the check is skipped, as what is printed is then the table and not the mesh.
void refuseBinaryOnTerminal(const MeshOptions& request, const Output& output) {
    if (!request.stats && isBinaryFormat(request.format) && output.isTerminal()) {
        throw Failure(2, std::string("binary ") + formatName(request.format) +
                             " is not written to a terminal: give -o FILE or redirect the output");
    }
}

// Nine significant digits are enough to read a float back exactly, and seventeen a double, so the
// header line identifies the values used. The price is that a level of 0.1 appears as
// 0.10000000000000001.
std::string builtinDescription(const MeshOptions& request) {
    const bool lattice = request.mode == MeshMode::Lattice;
    return request.surfaceName + " from marching-cubes-mesh" + (lattice ? " --watertight" : "") +
           ", cell size " + printed("%.9g", double(request.cellSize)) + ", iso level " +
           printed("%.17g", request.isoLevel);
}

std::string volumeDescription(const std::string& path, double isoLevel) {
    // The file's header comment is one line whatever the path holds.
    return "volume " + oneLine(path) + " from marching-cubes-mesh, iso level " +
           printed("%.17g", isoLevel);
}

// Each row of `axes` is one direction, and its length counts, not its components. Rows (1,0,0),
// (0,2,0) and (0,3,4) have lengths 1, 2 and 5, so the result is 1.
double smallestSpacing(const LatticeGeometry& geometry) {
    const auto& a = geometry.axes;
    return std::min({std::hypot(a[0][0], a[0][1], a[0][2]), std::hypot(a[1][0], a[1][1], a[1][2]),
                     std::hypot(a[2][0], a[2][1], a[2][2])});
}

// Call it only once the check has found a fault: the default branch words any other value as a
// coordinate that is too coarse. Each message names the source, the offending vertex and, where
// one exists, the option that cures it.
std::string positionComplaint(const MeshOptions& request, double spacing,
                              const PositionCheck& check) {
    const std::string name =
        request.mode == MeshMode::Volume ? shownPath(request.volumePath) : request.surfaceName;
    const Vertex& v = check.position;
    const std::string at =
        "(" + printed("%.9g", v.x) + " " + printed("%.9g", v.y) + " " + printed("%.9g", v.z) + ")";
    // STL has no double form, so for it the advice must also name another format.
    const std::string remedy =
        request.format == MeshFormat::Stl
            ? "write the coordinates with --precision double, in obj or ply (STL holds floats "
              "only)"
            : "write the coordinates with --precision double";
    switch (check.fault) {
    // No remedy is offered here: a position that is not finite as a double would not be helped by
    // writing doubles.
    case PositionCheck::NotFinite:
        return name + ": a vertex's world position " + at +
               " is not finite: the lattice reaches beyond the range of double";
    case PositionCheck::BeyondFloat:
        return name + ": a vertex's world position " + at +
               " is beyond the range of float: " + remedy;
    case PositionCheck::TooCoarse:
    default:
        return name + ": float coordinates would move a vertex at " + at + " by " +
               printed("%.3g", check.error) + ", more than 1e-3 of the smallest lattice spacing " +
               printed("%.9g", spacing) + ": " + remedy;
    }
}

// Goes to standard error, since standard output may be carrying the mesh itself. An empty mesh is
// a warning and the run goes on.
void warnEmpty(double isoLevel, bool everyCellNotFinite) {
    const std::string why =
        everyCellNotFinite ? std::string("every cell touches a sample that is not a finite number")
                           : "the surface meets no cell at iso level " + printed("%.9g", isoLevel);
    std::fprintf(stderr, "%swarning: the mesh is empty: %s\n", program, why.c_str());
}

// "out/mesh.ply" gives "out", "mesh.ply" gives "." and "/mesh.ply" gives "/".
std::string spillFolderOf(const std::string& output) {
    if (output.empty()) {
        return "";
    }
    const std::size_t slash = output.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // A slash in first place needs its own case: the substring before it would be "", which
    // callers take to mean standard output.
    return slash == 0 ? "/" : output.substr(0, slash);
}
