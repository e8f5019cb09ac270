// Option parsing for marching-cubes-mesh: the syntax read by CLI11, each value checked
// as its option is read, then the combination. Numbers must be read in full: "0.1x"
// or " 0.1" is refused rather than read as 0.1.
#include "tools/mesh_options.h"

#include "field/builtin_lattice.h"
#include "field/grid.h"
#include "field/surface.h"
#include "tools/label_pattern.h"
#include "tools/message_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sys/stat.h>

namespace {

// Leading space is refused here because strtof would skip it without a word. Text with no number
// in it leaves end at its start, which is not the terminator, so it fails too. Overflow is not
// caught: "1e50" and "inf" both succeed with infinity and "nan" with NaN, so the caller has to
// test the value. The value is written even when the result is false.
bool readFloat(const char* text, float& value) {
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    char* end = nullptr;
    value = std::strtof(text, &end);
    return *end == '\0';
}

// The double twin of readFloat, with the same contract: the whole text must be consumed, and
// infinity or NaN can come back with true. The --iso branch therefore tests isfinite after it.
bool readDouble(const char* text, double& value) {
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text, &end);
    return *end == '\0';
}

// Base 10 is fixed, so "010" is ten and "0x10" stops at the x and fails. A fraction such as "2.5"
// stops at the point and fails as well.
bool readInt(const char* text, long& value) {
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow through errno alone, returning the nearest limit as if it had been
    // read. Without the reset, an error left by an earlier library call would refuse a good
    // number.
    errno = 0;
    value = std::strtol(text, &end, 10);
    return *end == '\0' && errno == 0;
}

// Names match exactly, case included: "Sphere" is not found. The surface is left untouched when
// nothing matches, so a failed lookup keeps the caller's value.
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

// The text is lowered but the suffix is not, so callers must pass the suffix in lower case.
// "SCAN.NRRD" ends with ".nrrd"; a suffix written ".NRRD" would match nothing.
bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    // This guard keeps text.size() - n below from wrapping round, as both are unsigned.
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

// A name that is no surface's is taken for a volume when it ends as a volume file
// does, names something that exists, or looks like a path (a folder in it, or an
// extension): the reader then says what the file is not, where "unknown surface"
// would mislead. A bare word that names nothing stays a surface's typo.
bool isVolumePath(const std::string& arg) {
    // Decided on the name alone, so a volume that does not exist is still taken for one and its
    // reader gets to report it.
    if (endsWith(arg, ".nrrd") || endsWith(arg, ".nhdr")) {
        return true;
    }
    struct stat info = {};
    // The extension includes its dot, hence the test for more than one character: "torus." has the
    // extension "." and does not count, "torus.x" does. The file system is asked last, once the
    // text has settled nothing.
    return arg.find('/') != std::string::npos ||
           std::filesystem::path(arg).extension().string().size() > 1 ||
           stat(arg.c_str(), &info) == 0;
}

// Lower case only, so "--format PLY" is refused; formatOfName lowers a file's extension before it
// asks here. The format stays as it was when the name is unknown.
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
    // Set by the first argument taken as a name. A second one is refused on the strength of it,
    // and a line that leaves it false has no input.
    bool input = false;
    // --format, as it was written.
    std::string format;
    // A background given as the default label would look like no option at all in MeshOptions, so
    // its presence is noted apart from its value.
    bool background = false;
    bool iso = false;
    // Kept here rather than in the options because it is turned into a mode, and that can be done
    // once it is known whether the input is a surface. A volume accepts the flag without effect.
    bool watertight = false;
    bool cell = false;
    // Tells a chosen side from the default: a volume without --inside is switched to above, and
    // the viewer's pass refuses the option even when it names the side already in force.
    bool inside = false;
};

// The format an output file's name asks for: its extension, in any case (".obj",
// ".PLY", ".Stl"). False for any other name, which leaves the format to --format or
// the default.
bool formatOfName(const std::string& path, MeshFormat& format, std::string& name) {
    // For "out/Mesh.PLY" this gives ".PLY", then "PLY", then "ply", which stays in name for the
    // clash message. A file called just ".ply" has no extension in std::filesystem's terms, so it
    // chooses no format.
    name = std::filesystem::path(path).extension().string();
    if (name.empty()) {
        return false;
    }
    name.erase(0, 1);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return formatByName(name, format);
}

// Checks one value and stores it, returning "" or the complaint. The name is as the user spelled
// it, so both spellings of the output option are compared. A name that matches no branch ends in
// success, so each option registered with a value in CommandLine's constructor needs a branch
// here.
std::string applyValue(const std::string& name, const std::string& value, MeshOptions& options,
                       Given& given) {
    if (name == "--format") {
        if (!formatByName(value, options.format)) {
            return "unknown format " + quoted(value) + ": choose obj, ply or stl";
        }
        // The text doubles as the mark that --format was given: checkCombination lets the file
        // name choose while this is empty, and quotes it when the two disagree.
        given.format = value;
    } else if (name == "--precision") {
        if (value != "float" && value != "double") {
            return "unknown precision " + quoted(value) + ": choose float or double";
        }
        options.precision = value == "float" ? Precision::Float : Precision::Double;
    } else if (name == "-o" || name == "--output") {
        // An empty name can arrive from "-o=" or from an empty argument, and is refused here
        // rather than stored as if no output had been named.
        if (value.empty()) {
            return name + " needs a file name";
        }
        options.output = value;
    } else if (name == "--cell") {
        float size = 0.0f;
        // Written as a negated comparison so that NaN, for which every comparison is false, is
        // refused along with zero and negative sizes. The isfinite test then stops a size past the
        // float range, which strtof returns as infinity.
        if (!readFloat(value.c_str(), size) || !(size > 0.0f) || !std::isfinite(size)) {
            return "cell size " + quoted(value) +
                   " is not a positive finite single-precision number";
        }
        options.cellSize = size;
        given.cell = true;
    } else if (name == "--iso") {
        double level = 0.0;
        // With otsu the level stays 0.0 and isoOtsu says that it is not the one to use. A second
        // --iso is refused before it reaches this function, so a number and otsu cannot both be
        // set.
        if (value == "otsu") {
            options.isoOtsu = true;
        } else if (!readDouble(value.c_str(), level) || !std::isfinite(level)) {
            return "iso level " + quoted(value) + " is not a finite number";
        }
        options.isoLevel = level;
        options.isoGiven = true;
        given.iso = true;
    } else if (name == "--inside") {
        if (value != "above" && value != "below") {
            return "unknown inside " + quoted(value) + ": choose above or below";
        }
        options.insideAbove = value == "above";
        given.inside = true;
    } else if (name == "--background") {
        long label = 0;
        // The range is tested while the value is still a long, because the cast below would
        // silently change a label such as 4294967297 to 1.
        if (!readInt(value.c_str(), label) || label < INT32_MIN || label > INT32_MAX) {
            return "background " + quoted(value) + " is not a 32-bit whole number";
        }
        options.background = std::int32_t(label);
        given.background = true;
    } else if (name == "--frame") {
        long frame = 0;
        // No upper bound is tested: how many volumes the file holds is not known while the command
        // line is being read.
        if (!readInt(value.c_str(), frame) || frame < 0) {
            return "frame " + quoted(value) + " is not a whole number from 0";
        }
        options.frame = frame;
        options.frameGiven = true;
    } else if (name == "--threads") {
        long count = 0;
        // The upper bound also keeps the cast to int below from losing anything.
        if (!readInt(value.c_str(), count) || count < 1 || count > maxThreads) {
            return "thread count " + quoted(value) + " is not a whole number from 1 to " +
                   std::to_string(maxThreads);
        }
        options.threads = int(count);
    } else if (name == "--memory") {
        // readMemorySize writes the budget on success alone, so a refused size leaves the option
        // unchanged.
        const std::string complaint = readMemorySize(value, options.memory);
        if (!complaint.empty()) {
            return complaint;
        }
    } else if (name == "--space") {
        if (value != "RAS" && value != "LPS") {
            return "unknown space " + quoted(value) + ": choose RAS or LPS";
        }
        options.space = value;
    } else if (name == "--series") {
        // A UID is at most 64 digits and dots.
        if (value.empty() || value.size() > 64 ||
            value.find_first_not_of("0123456789.") != std::string::npos) {
            return "series " + quoted(value) +
                   " is not a DICOM UID (digits and dots, at most 64 of them)";
        }
        options.series = value;
    }
    return "";
}

// Takes one argument that is not an option, called by takeSetAside in command-line order. Built-in
// names win over files: "sphere" is the surface even where a file of that name exists, while
// "./sphere" has a folder in it and is read as a volume.
std::string takeInput(const std::string& arg, MeshOptions& options, Given& given) {
    // One of the two names is filled by now, whichever kind the first input was, so the message
    // can quote both.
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

// There is no overflow check, so n must be small. Callers pass counts that stop just past the cube
// root of the lattice limit: with the 10^9 of the help text that is at most 1001.
std::int64_t cube(std::int64_t n) {
    return n * n * n;
}

// The rules of --labels, --background and --split.
std::string checkLabels(const MeshOptions& options, const Given& given) {
    // Without --labels there is nothing to check but the two options that depend on it. When both
    // were given, --background is the one named.
    if (!options.labels) {
        if (given.background || options.split) {
            return std::string(given.background ? "--background" : "--split") + " needs --labels";
        }
        return "";
    }
    // This reads the mode, so checkCombination must have set it before calling here. The format is
    // read further down and has to be settled first as well.
    if (options.mode != MeshMode::Volume) {
        return "--labels needs a volume file: the built-in surfaces are no label maps";
    }
    // One offender is named even if several were given, in the order --iso, --inside, --weld. The
    // nested choice below must follow the same three conditions, or it would blame an option that
    // was not used.
    if (given.iso || given.inside || options.weld) {
        const char* name = given.iso ? "--iso" : (given.inside ? "--inside" : "--weld");
        return std::string(name) +
               " is not for --labels: a label map's surfaces lie between its labels, "
               "sharing their vertices";
    }
    if (options.format == MeshFormat::Stl) {
        return "--labels needs obj or ply: STL has no room for the two labels of each face";
    }
    // With --split each file holds one label's surface, so a vertex has a single side to take its
    // normal from, and the two options go together.
    if (options.normals && !options.split) {
        return "--normals with --labels needs --split: a vertex of the joint file lies "
               "between several labels, with no one normal";
    }
    if (options.split) {
        if (options.stats) {
            return "--split writes meshes and --stats a table: choose one";
        }
        // Many files come out of one name here, so the output has to be a pattern with a place for
        // the label, such as "organ-%d.ply".
        const std::string pattern = checkLabelPattern(options.output);
        if (!pattern.empty()) {
            return pattern;
        }
    }
    return "";
}

// The rules between options, once each has been read.
std::string checkCombination(MeshOptions& options, const Given& given) {
    // Tested first because every later rule asks whether the input is a surface or a volume. The
    // steps after it also depend on their order: the format and the mode are settled, then the
    // rules that read them run, and the costlier walk comes near the end.
    if (!given.input) {
        return "no surface given: choose sphere, torus, cone or spindle, or a volume file "
               "(see --help)";
    }
    // The output's name chooses the format that --format does not; a clash between
    // the two is refused once the rest of the combination has been checked.
    MeshFormat named = MeshFormat::Obj;
    std::string extension;
    const bool byName = formatOfName(options.output, named, extension);
    if (byName && given.format.empty()) {
        // Settled before the STL rules below, so that "-o head.stl --normals" is refused just as
        // it is with "--format stl" spelled out.
        options.format = named;
    }
    if (!options.volumePath.empty()) {
        options.mode = MeshMode::Volume;
        if (given.cell) {
            return "--cell is for the built-in surfaces: a volume is cut on its own samples";
        }
        // A scan's solid is normally its bright side, so a volume defaults to above. A surface
        // keeps the default it came with, and an explicit --inside is left alone in both cases.
        if (!given.inside) {
            options.insideAbove = true;
        }
    } else {
        // Reached for built-in surfaces alone. Options that describe data in a file are refused
        // one by one, so that a leftover flag is reported and not ignored.
        options.mode = given.watertight ? MeshMode::Lattice : MeshMode::ViewerExact;
        if (options.dataAnywhere) {
            return "--data-anywhere is for a volume file: the built-in surfaces read no data";
        }
        if (!options.series.empty()) {
            return "--series is for a DICOM folder: the built-in surfaces have no series";
        }
        if (options.frameGiven) {
            return "--frame is for a four-dimensional volume file: the built-in surfaces have "
                   "one volume";
        }
    }
    // The three conditions and the choice of name below go in the same order, so the option named
    // is one that was really given.
    if (options.mode != MeshMode::Volume &&
        (options.isoOtsu || options.close || !options.space.empty())) {
        const char* name = options.isoOtsu ? "--iso otsu" : options.close ? "--close" : "--space";
        return std::string(name) + " is for a volume file: the built-in surfaces are fields "
                                   "in the viewer's box, not samples of a scan";
    }
    // A budget read from the command line is above zero, which is what marks the option as given.
    // Label maps are refused here before the general label rules, and their wording is chosen
    // first when both reasons hold.
    if (options.memory > 0 && (options.mode == MeshMode::ViewerExact || options.labels)) {
        return std::string("--memory is for the lattice runs (a volume, or --watertight): ") +
               (options.labels ? "a label map" : "the viewer's pass") + " is made in memory";
    }
    // A built-in surface with --close has been refused already, so this speaks to volumes.
    if (options.labels && options.close) {
        return "--close is not for --labels: a label map's surfaces are closed at the "
               "border already";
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
    // Called after the mode and format are fixed and before the general STL rules, so that
    // "--labels --format stl --normals" gets the complaint about labels and not the one about
    // normals.
    const std::string labelComplaint = checkLabels(options, given);
    if (!labelComplaint.empty()) {
        return labelComplaint;
    }
    if (options.normals && options.format == MeshFormat::Stl) {
        return "--normals needs obj or ply: STL holds one normal per face";
    }
    if (options.precision == Precision::Double && options.format == MeshFormat::Stl) {
        return "--precision double needs obj or ply: STL holds float coordinates only";
    }
    // A volume is cut on its own samples and has no walk to count, so it skips this block.
    if (options.mode != MeshMode::Volume) {
        // The walk is counted before it is run: a step that the float accumulator
        // cannot feel would otherwise never end it.
        const std::int64_t limit =
            options.mode == MeshMode::Lattice ? maxLatticeCells : maxMeshCells;
        // Finds the smallest count whose cube is over the lattice limit, to serve as the cap for
        // walkPositions. With a limit of 10^9, 1000 cubed still fits and 1001 is the result, so
        // even a step that would never end stops at 1001 positions and 1003003001 cells, which is
        // over either limit.
        std::int64_t perAxis = 1;
        while (cube(perAxis) <= maxLatticeCells) {
            ++perAxis;
        }
        const std::int64_t cells = cube(walkPositions(options.cellSize, meshBound, perAxis));
        if (cells > limit) {
            // The cap comes from the lattice limit in both modes so that this can be answered. A
            // step of 0.003 gives about 667 positions and some 2.97 * 10^8 cells: too many for the
            // viewer's 10^8, but within 10^9, so --watertight is suggested.
            const bool latticeFits =
                options.mode == MeshMode::ViewerExact && cells <= maxLatticeCells;
            return "cell size " + printed("%.9g", double(options.cellSize)) + " makes more than " +
                   std::to_string(limit) + " cells" +
                   (latticeFits
                        ? " (--watertight takes up to " + std::to_string(maxLatticeCells) + ")"
                        : "");
        }
        // Has to follow the count, since it replays the walk step by step and the check above has
        // just shown that the walk is short.
        if (!fieldFiniteOnGrid(options.surface, options.cellSize)) {
            return "cell size " + printed("%.9g", double(options.cellSize)) +
                   " is too large: the field overflows at the cell corners";
        }
    }
    // When --format was not given the two are equal by the assignment above, so this fires for an
    // explicit clash alone, and given.format is not empty in the message.
    if (byName && named != options.format) {
        return "--format " + given.format + " does not match the output " +
               ::quoted(options.output) + ", whose name asks for " + extension;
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

// The mark goes on every argument that ends in "=", not just on options with empty values:
// "--iso=", but also "--output=a=" and a bare "a=". Whoever reads an argument back must pass it
// through unmarked, or the NUL ends up in a file name or a message.
std::string marked(const std::string& arg) {
    return !arg.empty() && arg.back() == '=' ? arg + emptyMark : arg;
}

// Drops one trailing NUL and returns other text unchanged, so calling it on an argument that was
// never marked does no harm.
std::string unmarked(std::string text) {
    if (!text.empty() && text.back() == emptyMark) {
        text.pop_back();
    }
    return text;
}

std::string unknownOption(const std::string& arg) {
    return "unknown option " + quoted(arg) + " (see --help)";
}

// The readers and checkers return "" or a complaint, but a CLI11 callback has no way to return
// one. Throwing carries it out through parse to read(), and stops the reading at that argument.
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
    // Registers the options and keeps the arguments; nothing is parsed until read(). The callbacks
    // capture this, so the object must stay where it was built for as long as app_ is used. The
    // options are held by reference and must outlive it too.
    CommandLine(int argc, const char* const* argv, MeshOptions& options) : options_(options) {
        for (int i = 1; i < argc; ++i) {
            args_.push_back(marked(argv[i]));
        }
        // Called without a name, this removes CLI11's own help option. It would otherwise own
        // "-h,--help", and registering those names again below would throw.
        app_.set_help_flag();
        // Without this, parse would throw on the input name and on any unknown option. With it
        // they are kept for remaining(), which takeSetAside works through.
        app_.allow_extras();
        for (const char* name : {"-h,--help", "--watertight", "--weld", "--stats", "--normals",
                                 "--quiet", "--data-anywhere"}) {
            // trigger_on_parse runs the callback as soon as the option is read and not after the
            // whole line, which is what keeps complaints in command-line order. The string CLI11
            // passes is ignored, since flag() looks at the argument itself.
            app_.add_flag(name)->trigger_on_parse()->each([this](const std::string&) { flag(); });
        }
        for (const char* name : {"--format", "--precision", "-o,--output", "--cell", "--iso",
                                 "--inside", "--threads", "--series", "--frame", "--memory"}) {
            // The value is passed on as CLI11 cut it out, possibly with its mark, and valued()
            // works out which option it belongs to.
            app_.add_option(name)->trigger_on_parse()->each(
                [this](const std::string& value) { valued(value); });
        }
        // A label map's options: --labels takes its list after "=" only, so it is read
        // as a flag.
        for (const char* name : {"--labels", "--split"}) {
            // As an option with a value, "--labels scan.nrrd" would swallow the volume as its
            // list. As a flag it leaves the next argument alone, and flag() takes the list from
            // the text after "=".
            app_.add_flag(name)->trigger_on_parse()->each([this](const std::string&) { flag(); });
        }
        app_.add_option("--background")->trigger_on_parse()->each([this](const std::string& value) {
            valued(value);
        });
        // A scan's options: capped at the border, and put in a patient space.
        app_.add_flag("--close")->trigger_on_parse()->each([this](const std::string&) { flag(); });
        app_.add_option("--space")->trigger_on_parse()->each(
            [this](const std::string& value) { valued(value); });
    }

    // Returns "" or the one-line complaint.
    std::string read() {
        // CLI11 reads the last argument first, and takes each off as it reads it.
        unread_.assign(args_.rbegin(), args_.rend());
        // Everything that can end the reading early arrives here as an exception. The handlers
        // turn it into the return value, so no Refusal or HelpAsked leaves this function.
        try {
            app_.parse(unread_);
            // Names after the last option have no later callback to pick them up, so they are
            // taken here.
            takeSetAside();
        } catch (const HelpAsked&) {
            // Help returns success without the combination checks, so "--help" alone does not
            // complain of a missing surface. A fault that stands before it on the line has been
            // thrown already and wins.
            options_.help = true;
            return "";
        } catch (const Refusal& refusal) {
            return refusal.complaint;
        } catch (const CLI::ArgumentMismatch&) {
            // An option at the end, without its value.
            try {
                // Names set aside before the incomplete option come earlier on the line, so their
                // fault is reported first. The inner try is needed because the handlers of the
                // outer one do not catch what is thrown inside a handler.
                takeSetAside();
            } catch (const Refusal& refusal) {
                return refusal.complaint;
            }
            // Nothing followed the option, so the argument taken off last is the option itself.
            return unmarked(lastRead()) + " needs a value";
        }
        return checkCombination(options_, given_);
    }

private:
    // The argument CLI11 took off last, and the one before it.
    const std::string& lastRead(std::size_t back = 0) const {
        // Holds the index below from wrapping: at least back + 1 arguments must have been taken
        // off. It is true inside a callback, where the option has been read, and for its separate
        // value as well.
        assert(unread_.size() + back < args_.size());
        // CLI11 shrinks unread_ as it goes, so the difference in size tells how far it has come.
        // With five arguments and three unread, two have been taken: 5 - 3 - 1 = 1 is the last of
        // them, and back = 1 gives index 0.
        return args_[args_.size() - unread_.size() - 1 - back];
    }

    // The arguments set aside since the last look: before "--", those that start
    // with a dash are unknown options (CLI11 takes "-" and "-3" for names), the
    // rest are names of the surface or volume; after it, every one is a name.
    void takeSetAside() {
        // remaining() returns everything set aside since the start, not just what is new.
        // takenAside_ carries on from the last call, without which the first name would be taken
        // again at the next option and refused as a second input.
        const std::vector<std::string> aside = app_.remaining();
        for (; takenAside_ < aside.size(); ++takenAside_) {
            const std::string arg = unmarked(aside[takenAside_]);
            // The first "--" is dropped as a marker. A second one comes after namesOnly_ is set
            // and is therefore taken as a name.
            if (!namesOnly_ && arg == "--") {
                namesOnly_ = true;
                continue;
            }
            // An empty argument is no option and goes on to takeInput, which refuses it as an
            // unknown surface. The check for empty must come before arg[0] is compared with a
            // dash.
            if (!namesOnly_ && !arg.empty() && arg[0] == '-') {
                throw Refusal{unknownOption(arg)};
            }
            refuseIf(takeInput(arg, options_, given_));
        }
    }

    // An option given a second time is refused rather than one of the two silently
    // taken: "-o a -o b" may well be a command line edited in haste. The first value
    // is kept to be named beside the second.
    void refuseRepeat(const std::string& name, const std::string& value, bool valued) {
        // The option object is the key and not the name, so that "-o a --output b" counts as one
        // option given twice.
        const CLI::Option* option = app_.get_option_no_throw(name);
        const auto first = firstValues_.find(option);
        if (first == firstValues_.end()) {
            firstValues_.emplace(option, value);
            return;
        }
        // Thrown before the second value is applied, so the options still hold the first. For a
        // flag there are no values worth quoting, and the message stops at the name.
        throw Refusal{name + " is given twice" +
                      (valued ? ": " + ::quoted(first->second) + " and " + ::quoted(value) : "")};
    }

    // A flag: its name alone sets it.
    void flag() {
        // Names that stand before this flag are handled first; otherwise a fault in the flag would
        // be reported ahead of an earlier one in a name.
        takeSetAside();
        const std::string arg = unmarked(lastRead());
        if (arg == "-h" || arg == "--help") {
            throw HelpAsked{};
        }
        // "--labels" has 8 characters and "--labels=" 9, so a length over 8 means that a list was
        // begun, and it starts at index 9. "--labels=" with nothing after it passes an empty list
        // on, which readLabelList refuses; it does not mean all labels.
        if (arg == "--labels" || arg.compare(0, 9, "--labels=") == 0) {
            options_.labels = true;
            if (arg.size() > 8) {
                refuseIf(readLabelList(arg.substr(9), options_.labelList));
            }
            return;
        }
        if (arg == "--split") {
            options_.split = true;
            return;
        }
        if (arg == "--close") {
            refuseRepeat(arg, "", false);
            options_.close = true;
            return;
        }
        // Pairs each plain flag with the bool it sets. --watertight goes to given_ because
        // checkCombination turns it into a mode, and the others are options in their own right.
        const struct {
            const char* name;
            bool* flag;
        } flags[] = {
            {"--watertight", &given_.watertight}, {"--weld", &options_.weld},
            {"--stats", &options_.stats},         {"--normals", &options_.normals},
            {"--quiet", &options_.quiet},         {"--data-anywhere", &options_.dataAnywhere}};
        for (const auto& f : flags) {
            if (arg == f.name) {
                refuseRepeat(arg, "", false);
                *f.flag = true;
                return;
            }
        }
        // The comparisons above are with the whole argument, so "--weld=true", which CLI11 accepts
        // for a flag, matches none of them and ends here as an unknown option.
        throw Refusal{unknownOption(arg)};
    }

    // An option and its value, read from "--name=value", "--name value", "-o value"
    // or "-o=value".
    void valued(const std::string& read) {
        takeSetAside();
        // A reference into args_, which is not changed after construction, so it stays valid
        // through the calls below.
        const std::string& last = lastRead();
        std::string name;
        std::string value = unmarked(read);
        // Compares both texts with their marks still on. For "--iso 0.5" the last argument is
        // "0.5", the same as the value, and the name is the argument before it. For "--iso=0.5"
        // the last argument is the whole text, longer than the value, so the two cannot be
        // mistaken for each other.
        if (last == read) {
            // The value was the next argument.
            name = lastRead(1);
        } else if (last.compare(0, 2, "--") == 0) {
            // Cut at the first "=", so "--output=a=b" has the name "--output" and keeps "a=b" as
            // its value.
            name = last.substr(0, last.find('='));
        } else if (last.size() > 2 && last[2] == '=') {
            // CLI11 sees a short option with "=FILE" glued to it and counts the "=" as part of the
            // value. The value is therefore taken again from the third character on.
            name = last.substr(0, 2);
            value = unmarked(last.substr(3));
        } else {
            throw Refusal{unknownOption(unmarked(last))};
        }
        // Comes before applyValue so that a repeated option is refused as such, even if its second
        // value is faulty too, and never overwrites the first.
        refuseRepeat(name, value, true);
        refuseIf(applyValue(name, value, options_, given_));
    }

    MeshOptions& options_;
    Given given_;
    CLI::App app_;
    // The arguments as given, each marked, and those CLI11 has yet to read, last first.
    std::vector<std::string> args_;
    // Handed to CLI11 by reference and used up by it. lastRead works from its size, so nothing
    // else may add to it or remove from it during the parse.
    std::vector<std::string> unread_;
    std::size_t takenAside_ = 0;
    // Stays true once set, as "--" holds for the rest of the line.
    bool namesOnly_ = false;
    // Each option read so far, with its value (empty for a flag).
    std::map<const CLI::Option*, std::string> firstValues_;
};

} // namespace

// Returns "" on success and for help, so the caller must look at options.help before relying on
// the rest: the combination has not been checked then. After a complaint the options may be partly
// filled. The first argument is the program's name and is skipped, which is why argc must be at
// least 1.
std::string parseMeshOptions(int argc, const char* const* argv, MeshOptions& options) {
    assert(argc >= 1 && argv != nullptr);
    return CommandLine(argc, argv, options).read();
}

bool fieldFiniteOnGrid(int surface, float cellSize) {
    // The corners reach furthest at the first and the last cell of the walk, and
    // each field grows with the size of every coordinate: the eight combinations
    // of the extremes bound every value in between.
    const std::int64_t n = walkPositions(cellSize, meshBound, std::int64_t(1) << 24);
    // The offset of the last cell is found by repeating the walk's own additions, each rounded to
    // float. Multiplying the step by n - 1 would round once and could give a slightly different
    // corner. A step of 3 makes one position, the loop does not run, and the first cell is also
    // the last.
    float last = 0.0f;
    for (std::int64_t i = 1; i < n; ++i) {
        last = single(double(last) + double(cellSize));
    }
    const CellBounds first = cellBounds(0.0f, 0.0f, 0.0f, meshHalfExtent, cellSize);
    const CellBounds far = cellBounds(last, last, last, meshHalfExtent, cellSize);
    // The outer bounds differ by axis: x grows with the offset, so its extremes are x0 of the
    // first cell and x1 of the last, while y and z shrink, so theirs are y1 and z1 of the first
    // and y0 and z0 of the last.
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

// OBJ is the one text format, and whatever else is added to MeshFormat counts as binary until this
// test is changed.
bool isBinaryFormat(MeshFormat format) {
    return format != MeshFormat::Obj;
}

// Turns a list such as "3,7,12" or "1-5" into sorted labels without duplicates, returning "" or a
// complaint. After a complaint the vector may hold the part that was read before the fault, so it
// must not be used.
std::string readLabelList(const std::string& text, std::vector<std::int32_t>& labels) {
    const std::string bad = "label list " + quoted(text) +
                            " is not whole numbers and ranges A-B of 32-bit integers, "
                            "separated by commas";
    labels.clear();
    std::size_t at = 0;
    // One signed integer from `at` on; false when there is none.
    auto integer = [&](long long& value) {
        // When at has reached the end this points to the terminator, so a missing number, as after
        // the comma in "3,", is seen as such and refused.
        const char* start = text.c_str() + at;
        if (*start == '\0' || std::isspace(static_cast<unsigned char>(*start))) {
            return false;
        }
        char* end = nullptr;
        errno = 0;
        value = std::strtoll(start, &end, 10);
        // No digits leave end at start, which catches "abc" and a lone "-". The 32-bit limits make
        // the later cast exact and keep last - first far from overflowing a long long.
        if (end == start || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
            return false;
        }
        at += std::size_t(end - start);
        return true;
    };
    while (true) {
        long long first = 0;
        long long last = 0;
        if (!integer(first)) {
            return bad;
        }
        last = first;
        // A dash here follows a complete number, so it means a range; the sign of a number is
        // consumed by strtoll itself. "-3--1" reads -3, skips one dash, reads -1, and gives -3, -2
        // and -1.
        if (at < text.size() && text[at] == '-') {
            ++at;
            if (!integer(last) || last < first) {
                return bad;
            }
        }
        // Tested before anything is added, so "1-2147483647" is refused without filling memory. A
        // range holds last - first + 1 labels, hence >= and not >: with a limit of 10, "1-10"
        // gives 9 and passes, "1-11" gives 10 and does not. Duplicates still count at this point.
        if (last - first >= maxLabelList ||
            std::int64_t(labels.size()) + (last - first) >= maxLabelList) {
            return "label list " + quoted(text) + " names more than " +
                   std::to_string(maxLabelList) + " labels";
        }
        // The counter is wider than a label, so a range that ends at the largest 32-bit integer
        // still terminates.
        for (long long l = first; l <= last; ++l) {
            labels.push_back(std::int32_t(l));
        }
        if (at == text.size()) {
            break;
        }
        // Nothing but a comma may follow an entry, so "1-3-5" and "3 7" are refused here.
        if (text[at] != ',') {
            return bad;
        }
        ++at;
    }
    std::sort(labels.begin(), labels.end());
    // unique removes equal neighbours alone, so the sort has to come first: "3,1-4" is collected
    // as 3, 1, 2, 3, 4 and ends as 1, 2, 3, 4.
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return "";
}

// The limits and defaults in this text are typed in by hand, so a change to a constant such as
// maxThreads or maxMeshCells has to be made here as well. The text contains "%d", so it must be
// printed as plain text and not used as a printf format.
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
           "Any other name that is a file, or looks like a path (a folder or an\n"
           "extension in it), is read as a VOLUME.\n"
           "\n"
           "  --watertight          Sample the box once on a lattice and share every\n"
           "                        crossing point between the cells around it: a closed\n"
           "                        mesh wherever the surface stays in the box, without\n"
           "                        the triangles that collapse to a segment or a point.\n"
           "                        Volumes are always cut this way.\n"
           "  --iso LEVEL           Iso level: a finite number (default 0 for a SURFACE,\n"
           "                        the middle of the sample range for a VOLUME), or\n"
           "                        otsu for a VOLUME: Otsu's threshold of its finite\n"
           "                        samples (256 bins over their range, as\n"
           "                        scikit-image's threshold_otsu takes it).\n"
           "  --close               Cap the surface of a VOLUME where it leaves the\n"
           "                        samples, in the volume's boundary planes, so that an\n"
           "                        organ cut by the field of view gives a closed mesh\n"
           "                        within the volume's bounds. A sample at the border\n"
           "                        that is NaN or infinite leaves a hole there.\n"
           "  --space RAS|LPS       Put a VOLUME's positions in RAS (x to the right, y to\n"
           "                        the front: NIfTI's) or LPS (x to the left, y to the\n"
           "                        back: DICOM's), negating x and y where the file's\n"
           "                        space is the other one; refused where the file does\n"
           "                        not say its space.\n"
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
           "                        little-endian). Without it FILE's extension (.obj,\n"
           "                        .ply or .stl, in any case) chooses; the two must\n"
           "                        agree.\n"
           "  --precision float|double\n"
           "                        Vertex coordinates as float (the default) or as\n"
           "                        double (PLY double x y z, OBJ with 17 significant\n"
           "                        digits; not STL). Positions are computed in double;\n"
           "                        float is refused (exit status 2) when it would move\n"
           "                        a vertex by more than 1e-3 of the smallest lattice\n"
           "                        spacing, or past the float range. --stats gives the\n"
           "                        figures of the coordinates as written.\n"
           "  -o, --output FILE     Write to FILE instead of standard output. A file is\n"
           "                        replaced only once the new one is complete, through a\n"
           "                        link too (the link stays); where the folder the link\n"
           "                        leads to lets no new file replace it, it is rewritten\n"
           "                        in place. A device is written in place. FILE may not\n"
           "                        be the VOLUME or a file it reads. Binary formats are\n"
           "                        not written to a terminal.\n"
           "  --weld                Merge vertices that lie within 1e-6 of each other on\n"
           "                        every axis; OBJ and PLY then share them between faces.\n"
           "                        Lattice meshes share their vertices without it.\n"
           "  --stats               Write a table of figures instead of the mesh: cells,\n"
           "                        triangles, vertices, area, enclosed volume, whether\n"
           "                        the mesh is closed, its Euler characteristic, for the\n"
           "                        sphere and the torus at iso level 0 the exact area\n"
           "                        and volume with the relative errors, and for a\n"
           "                        VOLUME its header, its frame (space, the 4x4 matrix\n"
           "                        to world and its handedness), value range, iso\n"
           "                        level used, capping triangles with --close,\n"
           "                        cells skipped for samples that are NaN or infinite,\n"
           "                        the time of reading, extracting and writing (the\n"
           "                        mesh made in its format and handed to no file) and\n"
           "                        the memory: the peak, and apart from it the resident\n"
           "                        pages of mapped files.\n"
           "  --data-anywhere       Read data files that a VOLUME's header names outside\n"
           "                        its own folder. By default only the header's folder\n"
           "                        and the folders below it are read, so that a header\n"
           "                        from someone else cannot make the tool read, and show\n"
           "                        in the mesh, any other file of yours.\n"
           "  --series UID          The DICOM series to read from a folder that holds\n"
           "                        several (its SeriesInstanceUID; --stats lists them).\n"
           "  --frame N             The volume of a four-dimensional VOLUME (NIfTI, or\n"
           "                        NRRD whose last axis counts the volumes) to take,\n"
           "                        from 0 (default 0).\n"
           "  --labels[=LIST]       A VOLUME as a label map (whole-number samples): the\n"
           "                        surface between every two neighbouring labels, once,\n"
           "                        each face with the labels behind and in front of it\n"
           "                        (PLY int back and int front; OBJ a group per pair),\n"
           "                        of every label but the background or of those in\n"
           "                        LIST (3,7,12 and ranges 1-5; other labels are taken\n"
           "                        as background). Labels are 32-bit integers, at most\n"
           "                        65535 besides the background. Each label's surface\n"
           "                        is closed; with --stats, its voxels, volumes, area,\n"
           "                        Euler characteristic and components. Not with STL.\n"
           "  --background V        The label that gets no surface (default 0).\n"
           "  --split               With --labels: one closed mesh a label, in the files\n"
           "                        -o names with %d for the label (-o 'organ-%d.ply'),\n"
           "                        all replaced together once every one is complete.\n"
           "                        --normals gives each file its own side's normals.\n"
           "  --threads N           Threads to run on, 1 to 1024 (default: every core; 1\n"
           "                        runs on the calling thread alone). The output is the\n"
           "                        same for every N; where fewer threads can start, the\n"
           "                        run goes on with those.\n"
           "  --memory SIZE         The memory a VOLUME or --watertight run may hold\n"
           "                        (bytes, or with K, M, G or T; from 1M; default:\n"
           "                        what the machine can spare). A\n"
           "                        run whose samples take more than half of it is\n"
           "                        streamed: planes read in order a window at a time,\n"
           "                        the mesh written as it is final, the same bytes as\n"
           "                        in memory. PLY, OBJ's faces and STL on a pipe are\n"
           "                        held in temporary files until the counts are known:\n"
           "                        up to twice the output's size on disk, in FILE's\n"
           "                        folder (under TMPDIR for standard output). Not with\n"
           "                        --close or --iso otsu.\n"
           "  --quiet               No progress line and no warnings.\n"
           "  -h, --help            Show this text.\n"
           "\n"
           "A run of more than half a second shows its phase and progress on standard\n"
           "error when that is a terminal (not on a pipe, nor with CI set); the line is\n"
           "erased when done. An empty mesh is written, with a warning. Each option may\n"
           "be given once.\n"
           "\n"
           "Under mpirun (a build with Open MPI), a VOLUME or --watertight run is\n"
           "shared out among the ranks, each reading only its planes, and written by\n"
           "all of them into one file, the same bytes as one process makes; -o must\n"
           "name a regular file. Each rank runs on the cores it is bound to (one under\n"
           "mpirun's default binding; give --bind-to none and --threads T for more):\n"
           "  mpirun -n 4 --bind-to none marching-cubes-mesh scan.nhdr --threads 4 \\\n"
           "      -o scan.ply\n"
           "\n"
           "Exit status: 0 on success; 2 for a bad command line, a volume file that\n"
           "cannot be read, an output that cannot be written or is an input, or not\n"
           "enough memory for the run (one line on standard error, nothing written, an\n"
           "existing FILE left as it was); 1 if writing fails part way or standard\n"
           "output cannot be written (one line; an existing FILE is left as it was,\n"
           "unless it was rewritten in place, and then the line says that its old\n"
           "content is lost and how much of the new it holds).\n"
           "\n"
           "Examples:\n"
           "  marching-cubes-mesh torus --format ply --weld -o torus.ply\n"
           "  marching-cubes-mesh sphere --watertight --cell 0.0125 --normals -o s.obj\n"
           "  marching-cubes-mesh head.nrrd --iso 400 --format stl -o head.stl\n"
           "  marching-cubes-mesh scan.nhdr --stats\n"
           "  marching-cubes-mesh organs.nrrd --labels --split -o 'organ-%d.ply'\n"
           "Raw samples get a header with teem's unu make (Debian's teem-apps installs it\n"
           "as teem-unu):\n"
           "  teem-unu make -i scan.raw -t uint16 -e raw -en little -s 256 256 128 \\\n"
           "      -sp 0.9 0.9 2.5 -h -o scan.nhdr\n";
}

// Digits, then at most one unit letter, and nothing else: a sign, a space, a fraction or "MB" is
// refused. bytes is written on success alone.
std::string readMemorySize(const std::string& text, std::int64_t& bytes) {
    const std::string refusal = "memory size " + quoted(text) +
                                " is not a size from 1M: bytes, or a whole number with K, M, "
                                "G or T";
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    // Fifteen digits stay well inside a 64-bit integer, so std::stoll below cannot throw, and the
    // length test leaves room for one character after them.
    if (digits == 0 || digits > 15 || text.size() > digits + 1) {
        return refusal;
    }
    int shift = 0;
    if (text.size() == digits + 1) {
        const char unit = text[digits];
        const char* units = "KMGT";
        const char* found = std::strchr(units, unit);
        // strchr also finds the terminator of its string, so a NUL as the unit would be accepted
        // as a fifth letter without its own test. Lower-case letters are not found and are
        // refused.
        if (unit == '\0' || found == nullptr) {
            return refusal;
        }
        // The position in "KMGT" gives the power of 1024: K is 10 bits, M 20, G 30 and T 40. "2G"
        // becomes 2 << 30, which is 2147483648 bytes.
        shift = 10 * int(found - units + 1);
    }
    const std::int64_t count = std::stoll(text.substr(0, digits));
    // The limit is shifted down before the count is shifted up, so the overflow is caught without
    // taking place, and || keeps the second shift from running when the first test fails. For T
    // the largest count is 8388607, so "9000000T" is refused here. The second half applies the
    // smallest budget to the size in bytes, whatever the unit.
    if (count > (std::numeric_limits<std::int64_t>::max() >> shift) ||
        (count << shift) < minMemoryBudget) {
        return refusal;
    }
    bytes = count << shift;
    return "";
}
