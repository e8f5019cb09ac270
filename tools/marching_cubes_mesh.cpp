// marching-cubes-mesh: writes the iso-surface of a built-in field (the viewer's
// triangles, or a watertight lattice extraction) or of a volume file as an OBJ, PLY
// or STL mesh, or a table of its figures. Run with --help for the options.
#include "tools/mesh_build.h"
#include "tools/mesh_options.h"
#include "tools/mesh_stats.h"
#include "tools/mesh_weld.h"
#include "tools/mesh_writers.h"
#include "tools/message_text.h"
#include "tools/output_file.h"
#include "tools/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char program[] = "marching-cubes-mesh: ";

int fail(int status, const std::string& complaint) {
    std::fprintf(stderr, "%s%s\n", program, complaint.c_str());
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

// What the run made, whichever way it made it.
struct Extraction {
    // The viewer's triangles, for the default mode's figures.
    MeshPass pass;
    IndexedMesh mesh;
    std::string source;
};

// The default mode: the viewer's pass, welded on request or for its figures.
std::string extractViewer(const MeshOptions& options, Progress& progress, Extraction& out) {
    progress.phase("marching");
    out.pass = buildMesh(options.surface, options.cellSize, options.isoLevel, options.threads);
    if (!out.pass.finiteField || !allFinite(out.pass.triangles)) {
        // Cells this large reach where the squared distances overflow; the options'
        // check refuses them first, and this one keeps a file of non-numbers out.
        return "cell size " + number("%.9g", double(options.cellSize)) +
               " is too large: the field overflows at the cell corners";
    }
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

bool writeOutput(std::FILE* out, const MeshOptions& options, const Extraction& made) {
    if (options.stats) {
        const std::string table = formatStats(options.surfaceName, options.cellSize,
                                              options.isoLevel, computeStats(made.pass, made.mesh),
                                              analyticFigures(options.surface, options.isoLevel));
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

    Progress progress(progressWanted(options.quiet));
    Extraction made;
    complaint = extractViewer(options, progress, made);
    if (!complaint.empty()) {
        progress.finish();
        return fail(2, complaint);
    }
    if (made.mesh.faces.empty() && !options.quiet) {
        progress.finish();
        std::fprintf(stderr,
                     "%swarning: the mesh is empty: the surface meets no cell at iso "
                     "level %s\n",
                     program, number("%.9g", options.isoLevel).c_str());
    }
    return deliver(options, made, file, progress);
}
