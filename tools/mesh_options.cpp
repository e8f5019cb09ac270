// Option parsing for marching-cubes-mesh. Numbers must be read in full: "0.1x" or
// " 0.1" is refused rather than read as 0.1.
#include "tools/mesh_options.h"

#include "field/surface.h"
#include "tools/mesh_build.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool readFloat(const char* text, float& value) {
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    char* end = nullptr;
    value = std::strtof(text, &end);
    return *end == '\0';
}

bool readDouble(const char* text, double& value) {
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text, &end);
    return *end == '\0';
}

bool surfaceByName(const std::string& name, int& surface) {
    const struct {
        const char* name;
        int surface;
    } names[] = {{"sphere", Sphere}, {"torus", Torus}, {"cone", Cone}, {"spindle", Spindle}};
    for (const auto& n : names) {
        if (name == n.name) {
            surface = n.surface;
            return true;
        }
    }
    return false;
}

bool formatByName(const std::string& name, MeshFormat& format) {
    if (name == "obj") {
        format = MeshFormat::Obj;
    } else if (name == "ply") {
        format = MeshFormat::Ply;
    } else if (name == "stl") {
        format = MeshFormat::Stl;
    } else {
        return false;
    }
    return true;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// The option's value: after "=" in "--cell=0.1", else the next argument.
bool takeValue(const std::string& arg, std::size_t nameLength, int argc, const char* const* argv,
               int& i, std::string& value) {
    if (arg.size() > nameLength) {
        value = arg.substr(nameLength + 1);
        return true;
    }
    if (i + 1 >= argc) {
        return false;
    }
    value = argv[++i];
    return true;
}

std::string applyValue(const std::string& name, const std::string& value, MeshOptions& options) {
    if (name == "--format") {
        if (!formatByName(value, options.format)) {
            return "unknown format " + quoted(value) + ": choose obj, ply or stl";
        }
    } else if (name == "-o" || name == "--output") {
        if (value.empty()) {
            return name + " needs a file name";
        }
        options.output = value;
    } else if (name == "--cell") {
        float size = 0.0f;
        if (!readFloat(value.c_str(), size) || !(size > 0.0f) || !std::isfinite(size)) {
            return "cell size " + quoted(value) +
                   " is not a positive finite single-precision number";
        }
        // The walk is counted before it is run: a step that the float accumulator
        // cannot feel would otherwise never end it.
        const std::int64_t perAxis = walkPositions(size, meshBound, 465);
        if (perAxis * perAxis * perAxis > maxMeshCells) {
            return "cell size " + quoted(value) + " makes more than " +
                   std::to_string(maxMeshCells) + " cells";
        }
        options.cellSize = size;
    } else if (name == "--iso") {
        double level = 0.0;
        if (!readDouble(value.c_str(), level) || !std::isfinite(level)) {
            return "iso level " + quoted(value) + " is not a finite number";
        }
        options.isoLevel = level;
    }
    return "";
}

} // namespace

std::string parseMeshOptions(int argc, const char* const* argv, MeshOptions& options) {
    const char* const valued[] = {"--format", "-o", "--output", "--cell", "--iso"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return "";
        }
        if (arg == "--weld") {
            options.weld = true;
            continue;
        }
        if (arg == "--stats") {
            options.stats = true;
            continue;
        }
        const char* name = nullptr;
        for (const char* v : valued) {
            const std::size_t n = std::strlen(v);
            if (arg.compare(0, n, v) == 0 && (arg.size() == n || arg[n] == '=')) {
                name = v;
            }
        }
        if (name != nullptr) {
            std::string value;
            if (!takeValue(arg, std::strlen(name), argc, argv, i, value)) {
                return std::string(name) + " needs a value";
            }
            std::string complaint = applyValue(name, value, options);
            if (!complaint.empty()) {
                return complaint;
            }
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            return "unknown option " + quoted(arg) + " (see --help)";
        }
        if (!options.surfaceName.empty()) {
            return "more than one surface: " + quoted(options.surfaceName) + " and " + quoted(arg);
        }
        if (!surfaceByName(arg, options.surface)) {
            return "unknown surface " + quoted(arg) + ": choose sphere, torus, cone or spindle";
        }
        options.surfaceName = arg;
    }
    if (options.surfaceName.empty()) {
        return "no surface given: choose sphere, torus, cone or spindle (see --help)";
    }
    return "";
}

bool isBinaryFormat(MeshFormat format) {
    return format != MeshFormat::Obj;
}

const char* meshUsage() {
    return "Usage: marching-cubes-mesh SURFACE [--format obj|ply|stl] [-o FILE] [--weld]\n"
           "                           [--stats] [--cell SIZE] [--iso LEVEL]\n"
           "\n"
           "Marches the viewer's sampled box (from -1 to +1 on each axis, walked one cell\n"
           "past its far faces) over one implicit surface and writes the triangles it\n"
           "draws, vertex for vertex, as a mesh file.\n"
           "\n"
           "SURFACE is one of sphere, torus, cone, spindle.\n"
           "\n"
           "  --format obj|ply|stl  OBJ (text, the default), PLY or STL (binary,\n"
           "                        little-endian).\n"
           "  -o, --output FILE     Write to FILE instead of standard output. The file is\n"
           "                        replaced only once the new one is complete. Binary\n"
           "                        formats are not written to a terminal.\n"
           "  --weld                Merge vertices that lie within 1e-6 of each other on\n"
           "                        every axis; OBJ and PLY then share them between faces.\n"
           "  --stats               Write a table of figures instead of the mesh: cells,\n"
           "                        triangles, welded vertices, area, enclosed volume,\n"
           "                        whether the welded mesh is closed, its Euler\n"
           "                        characteristic, and for the sphere and the torus at\n"
           "                        iso level 0 the exact area and volume with the\n"
           "                        relative errors. Triangles that collapse in the weld\n"
           "                        are left out of the topology.\n"
           "  --cell SIZE           Cell side and walk step (default 0.05, the viewer's);\n"
           "                        a positive number giving at most 10^8 cells.\n"
           "  --iso LEVEL           Iso level (default 0): a finite number.\n"
           "  -h, --help            Show this text.\n"
           "\n"
           "Exit status: 0 on success, 2 for a bad command line or an output that cannot\n"
           "be written (nothing is written then), 1 if writing fails part way (an\n"
           "existing FILE is then left as it was).\n"
           "\n"
           "Example: marching-cubes-mesh torus --format ply --weld -o torus.ply\n";
}
