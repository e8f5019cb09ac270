// marching-cubes-mesh: writes the viewer's marching-cubes surface as an OBJ, PLY or
// STL mesh, or a table of its figures. Run with --help for the options.
#include "tools/mesh_build.h"
#include "tools/mesh_options.h"
#include "tools/mesh_stats.h"
#include "tools/mesh_weld.h"
#include "tools/mesh_writers.h"
#include "tools/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int fail(int status, const std::string& complaint) {
    std::fprintf(stderr, "marching-cubes-mesh: %s\n", complaint.c_str());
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

bool writeOutput(std::FILE* out, const MeshOptions& options, const MeshPass& pass,
                 const IndexedMesh& mesh) {
    if (options.stats) {
        const std::string table = formatStats(options.surfaceName, options.cellSize,
                                              options.isoLevel, computeStats(pass, mesh),
                                              analyticFigures(options.surface, options.isoLevel));
        return std::fputs(table.c_str(), out) >= 0;
    }
    char comment[160] = {};
    std::snprintf(comment, sizeof comment,
                  "%s from marching-cubes-mesh, cell size %.9g, iso level %.17g",
                  options.surfaceName.c_str(), double(options.cellSize), options.isoLevel);
    switch (options.format) {
    case MeshFormat::Ply:
        return writePly(out, mesh, comment);
    case MeshFormat::Stl:
        return writeStl(out, mesh, comment);
    case MeshFormat::Obj:
    default:
        return writeObj(out, mesh, comment);
    }
}

} // namespace

int main(int argc, char** argv) {
    MeshOptions options;
    std::string complaint = parseMeshOptions(argc, argv, options);
    if (!complaint.empty()) {
        return fail(2, complaint);
    }
    if (options.help) {
        std::fputs(meshUsage(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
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

    const MeshPass pass = buildMesh(options.surface, options.cellSize, options.isoLevel);
    if (!allFinite(pass.triangles)) {
        // Cells this large reach where the squared distances overflow, and the
        // crossing points between infinite values are not numbers.
        char size[32] = {};
        std::snprintf(size, sizeof size, "%.9g", double(options.cellSize));
        return fail(2, std::string("cell size ") + size +
                           " is too large: the field overflows at the cell corners");
    }
    const IndexedMesh mesh = options.weld || options.stats ? weldVertices(pass.triangles)
                                                           : indexTriangles(pass.triangles);

    if (options.output.empty()) {
        if (!writeOutput(stdout, options, pass, mesh) || std::fflush(stdout) != 0) {
            return fail(1, std::string("cannot write to standard output: ") + std::strerror(errno));
        }
        return 0;
    }
    complaint = file.start();
    if (!complaint.empty()) {
        return fail(1, complaint);
    }
    if (!writeOutput(file.stream(), options, pass, mesh)) {
        const int error = errno;
        file.discard();
        return fail(1, "cannot write " + shownPath(options.output) + ": " + std::strerror(error));
    }
    complaint = file.commit();
    if (!complaint.empty()) {
        return fail(1, complaint);
    }
    return 0;
}
