// Option parsing for marching-cubes-mesh: the syntax read by CLI11, each value checked
// as its option is read, then the combination. Numbers must be read in full: "0.1x"
// or " 0.1" is refused rather than read as 0.1.
#include "tools/mesh_options.h"

#include "field/builtin_lattice.h"
#include "field/grid.h"
#include "field/surface.h"
#include "tools/message_text.h"

#include <CLI/CLI.hpp>

#include <cassert>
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

bool readInt(const char* text, long& value) {
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return *end == '\0' && errno == 0;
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

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[text.size() - n + i];
        if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) {
            return false;
        }
    }
    return true;
}

bool isVolumePath(const std::string& arg) {
    return endsWith(arg, ".nrrd") || endsWith(arg, ".nhdr");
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

// What the command line said beside the values it set, for the checks of the
// combination once everything is read.
struct Given {
    bool input = false;
    bool watertight = false;
    bool cell = false;
    bool inside = false;
};

std::string applyValue(const std::string& name, const std::string& value, MeshOptions& options,
                       Given& given) {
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
        options.cellSize = size;
        given.cell = true;
    } else if (name == "--iso") {
        double level = 0.0;
        if (!readDouble(value.c_str(), level) || !std::isfinite(level)) {
            return "iso level " + quoted(value) + " is not a finite number";
        }
        options.isoLevel = level;
        options.isoGiven = true;
    } else if (name == "--inside") {
        if (value != "above" && value != "below") {
            return "unknown inside " + quoted(value) + ": choose above or below";
        }
        options.insideAbove = value == "above";
        given.inside = true;
    } else if (name == "--threads") {
        long count = 0;
        if (!readInt(value.c_str(), count) || count < 1 || count > maxThreads) {
            return "thread count " + quoted(value) + " is not a whole number from 1 to " +
                   std::to_string(maxThreads);
        }
        options.threads = int(count);
    }
    return "";
}

std::string takeInput(const std::string& arg, MeshOptions& options, Given& given) {
    if (given.input) {
        const std::string first =
            options.volumePath.empty() ? options.surfaceName : options.volumePath;
        return "more than one surface or volume: " + quoted(first) + " and " + quoted(arg);
    }
    given.input = true;
    if (surfaceByName(arg, options.surface)) {
        options.surfaceName = arg;
    } else if (isVolumePath(arg)) {
        options.volumePath = arg;
    } else {
        return "unknown surface " + quoted(arg) +
               ": choose sphere, torus, cone or spindle, or a volume file (.nrrd or .nhdr)";
    }
    return "";
}

std::int64_t cube(std::int64_t n) {
    return n * n * n;
}

// The rules between options, once each has been read.
std::string checkCombination(MeshOptions& options, const Given& given) {
    if (!given.input) {
        return "no surface given: choose sphere, torus, cone or spindle, or a volume file "
               "(see --help)";
    }
    if (!options.volumePath.empty()) {
        options.mode = MeshMode::Volume;
        if (given.cell) {
            return "--cell is for the built-in surfaces: a volume is cut on its own samples";
        }
        if (!given.inside) {
            options.insideAbove = true;
        }
    } else {
        options.mode = given.watertight ? MeshMode::Lattice : MeshMode::ViewerExact;
    }
    if (options.mode == MeshMode::ViewerExact) {
        if (options.normals) {
            return "--normals needs --watertight (or a volume): the viewer's triangles share "
                   "no vertices to smooth over";
        }
        if (given.inside) {
            return "--inside needs --watertight (or a volume): the viewer's triangles keep "
                   "the viewer's orientation";
        }
    }
    if (options.normals && options.format == MeshFormat::Stl) {
        return "--normals needs obj or ply: STL holds one normal per face";
    }
    if (options.mode != MeshMode::Volume) {
        // The walk is counted before it is run: a step that the float accumulator
        // cannot feel would otherwise never end it.
        const std::int64_t limit =
            options.mode == MeshMode::Lattice ? maxLatticeCells : maxMeshCells;
        std::int64_t perAxis = 1;
        while (cube(perAxis) <= maxLatticeCells) {
            ++perAxis;
        }
        const std::int64_t cells = cube(walkPositions(options.cellSize, meshBound, perAxis));
        if (cells > limit) {
            const bool latticeFits =
                options.mode == MeshMode::ViewerExact && cells <= maxLatticeCells;
            return "cell size " + printed("%.9g", double(options.cellSize)) + " makes more than " +
                   std::to_string(limit) + " cells" +
                   (latticeFits
                        ? " (--watertight takes up to " + std::to_string(maxLatticeCells) + ")"
                        : "");
        }
        if (!fieldFiniteOnGrid(options.surface, options.cellSize)) {
            return "cell size " + printed("%.9g", double(options.cellSize)) +
                   " is too large: the field overflows at the cell corners";
        }
    }
    return "";
}

// A refusal found while CLI11 reads the command line: it ends the reading.
struct Refusal {
    std::string complaint;
};
// -h or --help: the rest of the command line is not read.
struct HelpAsked {};

// An empty value after "=" ("--iso=") is the empty string, where CLI11 would take
// the next argument instead: such an argument reaches CLI11 with a NUL after it, a
// byte that no argument can hold, and every text read back loses it again.
const char emptyMark = '\0';

std::string marked(const std::string& arg) {
    return !arg.empty() && arg.back() == '=' ? arg + emptyMark : arg;
}

std::string unmarked(std::string text) {
    if (!text.empty() && text.back() == emptyMark) {
        text.pop_back();
    }
    return text;
}

std::string unknownOption(const std::string& arg) {
    return "unknown option " + quoted(arg) + " (see --help)";
}

void refuseIf(const std::string& complaint) {
    if (!complaint.empty()) {
        throw Refusal{complaint};
    }
}

// The command line as CLI11 reads it: CLI11 knows the options' names (each matched
// whole: "--cel" is no "--cell"), which of them take a value, where a value starts
// (after "=", else the next argument, whatever it is) and that "--" ends the
// options. Each option is handled as CLI11 reads it, so the first fault on the line
// is the one reported. The other arguments (the surface or volume, and unknown
// options) CLI11 sets aside in order; they are taken before each option that follows
// them, and at the end. Where CLI11 reads an argument otherwise than the tool always
// has, the difference is undone where it shows: a short option with its value glued
// on ("-ofile" is no option; "-o=FILE" is one), a flag given a value, and a name
// that starts with a dash.
class CommandLine {
public:
    CommandLine(int argc, const char* const* argv, MeshOptions& options) : options_(options) {
        for (int i = 1; i < argc; ++i) {
            args_.push_back(marked(argv[i]));
        }
        app_.set_help_flag();
        app_.allow_extras();
        for (const char* name :
             {"-h,--help", "--watertight", "--weld", "--stats", "--normals", "--quiet"}) {
            app_.add_flag(name)->trigger_on_parse()->each([this](const std::string&) { flag(); });
        }
        for (const char* name :
             {"--format", "-o,--output", "--cell", "--iso", "--inside", "--threads"}) {
            app_.add_option(name)->trigger_on_parse()->each(
                [this](const std::string& value) { valued(value); });
        }
    }

    // Returns "" or the one-line complaint.
    std::string read() {
        // CLI11 reads the last argument first, and takes each off as it reads it.
        unread_.assign(args_.rbegin(), args_.rend());
        try {
            app_.parse(unread_);
            takeSetAside();
        } catch (const HelpAsked&) {
            options_.help = true;
            return "";
        } catch (const Refusal& refusal) {
            return refusal.complaint;
        } catch (const CLI::ArgumentMismatch&) {
            // An option at the end, without its value.
            try {
                takeSetAside();
            } catch (const Refusal& refusal) {
                return refusal.complaint;
            }
            return unmarked(lastRead()) + " needs a value";
        }
        return checkCombination(options_, given_);
    }

private:
    // The argument CLI11 took off last, and the one before it.
    const std::string& lastRead(std::size_t back = 0) const {
        assert(unread_.size() + back < args_.size());
        return args_[args_.size() - unread_.size() - 1 - back];
    }

    // The arguments set aside since the last look: before "--", those that start
    // with a dash are unknown options (CLI11 takes "-" and "-3" for names), the
    // rest are names of the surface or volume; after it, every one is a name.
    void takeSetAside() {
        const std::vector<std::string> aside = app_.remaining();
        for (; takenAside_ < aside.size(); ++takenAside_) {
            const std::string arg = unmarked(aside[takenAside_]);
            if (!namesOnly_ && arg == "--") {
                namesOnly_ = true;
                continue;
            }
            if (!namesOnly_ && !arg.empty() && arg[0] == '-') {
                throw Refusal{unknownOption(arg)};
            }
            refuseIf(takeInput(arg, options_, given_));
        }
    }

    // A flag: its name alone sets it.
    void flag() {
        takeSetAside();
        const std::string arg = unmarked(lastRead());
        if (arg == "-h" || arg == "--help") {
            throw HelpAsked{};
        }
        const struct {
            const char* name;
            bool* flag;
        } flags[] = {{"--watertight", &given_.watertight},
                     {"--weld", &options_.weld},
                     {"--stats", &options_.stats},
                     {"--normals", &options_.normals},
                     {"--quiet", &options_.quiet}};
        for (const auto& f : flags) {
            if (arg == f.name) {
                *f.flag = true;
                return;
            }
        }
        throw Refusal{unknownOption(arg)};
    }

    // An option and its value, read from "--name=value", "--name value", "-o value"
    // or "-o=value".
    void valued(const std::string& read) {
        takeSetAside();
        const std::string& last = lastRead();
        std::string name;
        std::string value = unmarked(read);
        if (last == read) {
            // The value was the next argument.
            name = lastRead(1);
        } else if (last.compare(0, 2, "--") == 0) {
            name = last.substr(0, last.find('='));
        } else if (last.size() > 2 && last[2] == '=') {
            name = last.substr(0, 2);
            value = unmarked(last.substr(3));
        } else {
            throw Refusal{unknownOption(unmarked(last))};
        }
        refuseIf(applyValue(name, value, options_, given_));
    }

    MeshOptions& options_;
    Given given_;
    CLI::App app_;
    // The arguments as given, each marked, and those CLI11 has yet to read, last first.
    std::vector<std::string> args_;
    std::vector<std::string> unread_;
    std::size_t takenAside_ = 0;
    bool namesOnly_ = false;
};

} // namespace

std::string parseMeshOptions(int argc, const char* const* argv, MeshOptions& options) {
    assert(argc >= 1 && argv != nullptr);
    return CommandLine(argc, argv, options).read();
}

bool fieldFiniteOnGrid(int surface, float cellSize) {
    // The corners reach furthest at the first and the last cell of the walk, and
    // each field grows with the size of every coordinate: the eight combinations
    // of the extremes bound every value in between.
    const std::int64_t n = walkPositions(cellSize, meshBound, std::int64_t(1) << 24);
    float last = 0.0f;
    for (std::int64_t i = 1; i < n; ++i) {
        last = single(double(last) + double(cellSize));
    }
    const CellBounds first = cellBounds(0.0f, 0.0f, 0.0f, meshHalfExtent, cellSize);
    const CellBounds far = cellBounds(last, last, last, meshHalfExtent, cellSize);
    for (float x : {first.x0, far.x1}) {
        for (float y : {first.y1, far.y0}) {
            for (float z : {first.z1, far.z0}) {
                if (!std::isfinite(fieldValue(surface, Point{x, y, z}))) {
                    return false;
                }
            }
        }
    }
    return true;
}

bool isBinaryFormat(MeshFormat format) {
    return format != MeshFormat::Obj;
}

const char* meshUsage() {
    return "Usage: marching-cubes-mesh SURFACE [--watertight] [options]\n"
           "       marching-cubes-mesh VOLUME [options]\n"
           "\n"
           "Writes the iso-surface of a built-in field or of a volume file as a mesh, or\n"
           "a table of its figures.\n"
           "\n"
           "SURFACE is one of sphere, torus, cone, spindle: the viewer's box (from -1 to\n"
           "+1 on each axis, walked one cell past its far faces). Without --watertight\n"
           "the mesh is the triangles the viewer draws, vertex for vertex.\n"
           "VOLUME is a three-dimensional scalar NRRD file (.nrrd, or a .nhdr header with\n"
           "its data beside it): any integer type, float or double, raw, ascii, gzip or\n"
           "bzip2, either endianness. Vertices are in the file's world coordinates.\n"
           "\n"
           "  --watertight          Sample the box once on a lattice and share every\n"
           "                        crossing point between the cells around it: a closed\n"
           "                        mesh wherever the surface stays in the box, without\n"
           "                        the triangles that collapse to a segment or a point.\n"
           "                        Volumes are always cut this way.\n"
           "  --iso LEVEL           Iso level: a finite number (default 0 for a SURFACE,\n"
           "                        the middle of the sample range for a VOLUME).\n"
           "  --inside above|below  Which side of the iso level is the solid, so which\n"
           "                        way faces and normals point (default above for a\n"
           "                        VOLUME, below for a SURFACE). With --watertight or\n"
           "                        a VOLUME only.\n"
           "  --normals             Per-vertex normals from the gradient of the samples\n"
           "                        (OBJ vn, PLY nx ny nz). With --watertight or a\n"
           "                        VOLUME only; not with STL.\n"
           "  --cell SIZE           Cell side and walk step for a SURFACE (default 0.05,\n"
           "                        the viewer's): at most 10^8 cells, 10^9 with\n"
           "                        --watertight.\n"
           "  --format obj|ply|stl  OBJ (text, the default), PLY or STL (binary,\n"
           "                        little-endian).\n"
           "  -o, --output FILE     Write to FILE instead of standard output. The file is\n"
           "                        replaced only once the new one is complete. Binary\n"
           "                        formats are not written to a terminal.\n"
           "  --weld                Merge vertices that lie within 1e-6 of each other on\n"
           "                        every axis; OBJ and PLY then share them between faces.\n"
           "                        Lattice meshes share their vertices without it.\n"
           "  --stats               Write a table of figures instead of the mesh: cells,\n"
           "                        triangles, vertices, area, enclosed volume, whether\n"
           "                        the mesh is closed, its Euler characteristic, for the\n"
           "                        sphere and the torus at iso level 0 the exact area\n"
           "                        and volume with the relative errors, and for a\n"
           "                        VOLUME its header, value range, iso level used,\n"
           "                        cells skipped for samples that are NaN or infinite and\n"
           "                        the time of reading and extracting.\n"
           "  --threads N           Threads to run on, 1 to 1024 (default: every core; 1\n"
           "                        runs on the calling thread alone). The output is the\n"
           "                        same for every N; where fewer threads can start, the\n"
           "                        run goes on with those.\n"
           "  --quiet               No progress line and no warnings.\n"
           "  -h, --help            Show this text.\n"
           "\n"
           "A run of more than half a second shows its phase and progress on standard\n"
           "error when that is a terminal (not on a pipe, nor with CI set); the line is\n"
           "erased when done. An empty mesh is written, with a warning.\n"
           "\n"
           "Exit status: 0 on success, 2 for a bad command line, a volume file that\n"
           "cannot be read, or an output that cannot be written (one line on standard\n"
           "error, nothing written), 1 if writing fails part way (an existing FILE is\n"
           "then left as it was) or standard output cannot be written.\n"
           "\n"
           "Examples:\n"
           "  marching-cubes-mesh torus --format ply --weld -o torus.ply\n"
           "  marching-cubes-mesh sphere --watertight --cell 0.0125 --normals -o s.obj\n"
           "  marching-cubes-mesh head.nrrd --iso 400 --format stl -o head.stl\n"
           "  marching-cubes-mesh scan.nhdr --stats\n"
           "Raw samples get a header with teem's unu make (Debian's teem-apps installs it\n"
           "as teem-unu):\n"
           "  teem-unu make -i scan.raw -t uint16 -e raw -en little -s 256 256 128 \\\n"
           "      -sp 0.9 0.9 2.5 -h -o scan.nhdr\n";
}
