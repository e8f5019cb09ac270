// The built marching-cubes-mesh run as a process: its files read back against the
// library's pass, its figures, its refusals, and a real mesh tool reading its output.
#include "field/surface.h"
#include "mesh/figures.h"
#include "mesh/weld.h"
#include "tests/support/figures_table.h"
#include "tests/support/mesh_readers.h"
#include "tests/support/test_helpers.h"
#include "tests/tools/label_volumes.h"
#include "tests/tools/tool_process.h"
#include "extract/viewer_exact_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FormatCase {
    const char* name;
    ReadMesh (*read)(const std::string&);
};
const FormatCase formatCases[] = {{"obj", readObj}, {"ply", readPly}, {"stl", readStl}};

// The folder of the volumes the tests read (below, with the volume tests).
const std::string& volumeFolder();

// The error contract: exit status 2, one line on standard error naming the program,
// nothing on standard output.
void expectRefusal(const ToolRun& run, const std::string& fragment) {
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("marching-cubes-mesh: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.back(), '\n');
    EXPECT_NE(run.err.find(fragment), std::string::npos) << run.err;
}

// Checks a file the tool wrote against the pass the library builds for it.
void expectPass(const ReadMesh& read, const std::vector<Triangle>& reference, bool welded,
                bool indexed) {
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.faces.size(), reference.size());
    const std::vector<Triangle> back = faceTriangles(read);
    if (!welded) {
        ASSERT_EQ(read.vertices.size(), 3 * reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i) {
            for (int j = 0; j < 3; ++j) {
                ASSERT_TRUE(sameBits(back[i].vertex[j], reference[i].vertex[j]))
                    << "triangle " << i << " vertex " << j;
            }
        }
        return;
    }
    std::set<std::array<std::uint32_t, 3>> corners;
    for (const Triangle& t : reference) {
        for (const Point& p : t.vertex) {
            corners.insert({bitsOf(p.x), bitsOf(p.y), bitsOf(p.z)});
        }
    }
    for (std::size_t i = 0; i < reference.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            const Point& w = back[i].vertex[j];
            const Point& p = reference[i].vertex[j];
            ASSERT_EQ(corners.count({bitsOf(w.x), bitsOf(w.y), bitsOf(w.z)}), 1u);
            ASSERT_LE(std::fabs(double(w.x) - p.x), 1e-6);
            ASSERT_LE(std::fabs(double(w.y) - p.y), 1e-6);
            ASSERT_LE(std::fabs(double(w.z) - p.z), 1e-6);
        }
    }
    if (indexed) {
        EXPECT_EQ(read.vertices.size(), weldVertices(reference).vertices.size());
    }
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The rows of a --stats table, label to value.
std::map<std::string, std::string> statsRows(const std::string& table) {
    std::map<std::string, std::string> rows;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t gap = line.find("  ");
        const std::size_t value = line.find_first_not_of(' ', gap);
        if (gap != std::string::npos && value != std::string::npos) {
            rows[line.substr(0, gap)] = line.substr(value);
        }
    }
    return rows;
}

// The figures after a label such as "Faces:" or "Minimum point", in assimp's report.
std::vector<double> reported(const std::string& report, const std::string& label) {
    std::vector<double> figures;
    const std::size_t at = report.find("\n" + label);
    if (at == std::string::npos) {
        return figures;
    }
    std::istringstream line(
        report.substr(at + 1 + label.size(), report.find('\n', at + 1) - at - 1 - label.size()));
    std::string word;
    while (line >> word) {
        word.erase(std::remove(word.begin(), word.end(), '('), word.end());
        word.erase(std::remove(word.begin(), word.end(), ')'), word.end());
        figures.push_back(std::atof(word.c_str()));
    }
    return figures;
}

} // namespace

TEST(MarchingCubesMesh, HelpExplainsTheOptions) {
    const ToolRun run = runTool({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* word :
         {"Usage: marching-cubes-mesh SURFACE", "marching-cubes-mesh VOLUME",
          "sphere, torus, cone, spindle", "--format obj|ply|stl", "-o, --output FILE", "--weld",
          "--stats", "--cell SIZE", "--iso LEVEL", "--watertight", "--inside above|below",
          "--normals", "--threads N", "--quiet", "--data-anywhere", "--precision float|double",
          "teem-unu make", "Exit status"}) {
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
}

TEST(MarchingCubesMesh, FilesHoldTheLibrarysPassBitForBit) {
    ScratchFolder folder;
    for (int surface : {Torus, Spindle}) {
        const char* name = surface == Torus ? "torus" : "spindle";
        const std::vector<Triangle> reference = libraryPass(surface, 0.05f, 0.0);
        for (const FormatCase& format : formatCases) {
            for (bool weld : {false, true}) {
                SCOPED_TRACE(std::string(name) + " " + format.name + (weld ? " welded" : ""));
                const std::string path = folder.file(std::string("mesh.") + format.name);
                std::vector<std::string> args = {name, "--format", format.name, "-o", path};
                if (weld) {
                    args.push_back("--weld");
                }
                const ToolRun toFile = runTool(args);
                ASSERT_EQ(toFile.status, 0) << toFile.err;
                EXPECT_EQ(toFile.out, "");
                EXPECT_EQ(toFile.err, "");
                const std::string bytes = fileBytes(path);
                expectPass(format.read(bytes), reference, weld, format.name[0] != 's');

                // Standard output, not a terminal here, gets the very same bytes.
                args.erase(args.begin() + 3, args.begin() + 5);
                const ToolRun toStdout = runTool(args);
                ASSERT_EQ(toStdout.status, 0) << toStdout.err;
                EXPECT_TRUE(toStdout.out == bytes);
            }
        }
    }
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"mesh.obj", "mesh.ply", "mesh.stl"}));
}

// Without --format a file is written in the format its extension names, in any case.
TEST(MarchingCubesMesh, TheOutputsNameChoosesItsFormat) {
    ScratchFolder folder;
    for (const char* name : {"mesh.STL", "mesh.Ply", "mesh.obj", "mesh.off"}) {
        SCOPED_TRACE(name);
        const ToolRun run = runTool({"torus", "-o", folder.file(name)});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string format = std::string(name).substr(5);
        std::transform(format.begin(), format.end(), format.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        const ToolRun reference =
            runTool({"torus", "--format", format == "off" ? "obj" : format.c_str()});
        EXPECT_TRUE(fileBytes(folder.file(name)) == reference.out);
    }
}

TEST(MarchingCubesMesh, CellSizeAndIsoLevelReachThePass) {
    struct Case {
        std::vector<std::string> args;
        int surface;
        float cell;
        double iso;
        // The file's comment: the cell size as the float it is, the level in full.
        const char* comment;
    };
    const Case cases[] = {
        {{"sphere", "--cell", "0.1", "--iso", "0.05"},
         Sphere,
         0.1f,
         0.05,
         "# sphere from marching-cubes-mesh, cell size 0.100000001, iso level "
         "0.050000000000000003\n"},
        {{"--iso=-0.02", "cone", "--cell=0.07"},
         Cone,
         0.07f,
         -0.02,
         "# cone from marching-cubes-mesh, cell size 0.0700000003, iso level -0.02\n"},
        {{"torus", "--cell", "0.03125", "--iso", "-1e-3"},
         Torus,
         0.03125f,
         -1e-3,
         "# torus from marching-cubes-mesh, cell size 0.03125, iso level -0.001\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), c.comment);
        expectPass(readObj(run.out), libraryPass(c.surface, c.cell, c.iso), false, true);
    }
}

// The table the program prints is the library's, for the pass the options ask
// for; what the figures must be is the figures' own tests' business.
TEST(MarchingCubesMesh, StatsAreTheLibrarysFigures) {
    struct Case {
        std::vector<std::string> args;
        const char* name;
        int surface;
        float cellSize;
        double isoLevel;
    };
    const Case cases[] = {
        {{"sphere", "--stats"}, "sphere", Sphere, 0.05f, 0.0},
        {{"torus", "--stats"}, "torus", Torus, 0.05f, 0.0},
        {{"cone", "--stats", "--format", "stl"}, "cone", Cone, 0.05f, 0.0},
        {{"spindle", "--stats", "--cell", "0.1", "--iso", "0.05"}, "spindle", Spindle, 0.1f, 0.05},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const TriangleSoup pass = viewerTriangles(c.surface, c.cellSize, c.isoLevel);
        const MeshStats stats = computeStats(pass.triangles, pass.cells, pass.nonEmptyCells,
                                             weldVertices(pass.triangles));
        EXPECT_EQ(run.out, formatStats(c.name, c.cellSize, c.isoLevel, stats,
                                       analyticFigures(c.surface, c.isoLevel)));

        // Named with -o, the file gets the table and standard output nothing.
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", folder.file("stats.txt")});
        const ToolRun toFile = runTool(args);
        ASSERT_EQ(toFile.status, 0) << toFile.err;
        EXPECT_EQ(toFile.out, "");
        EXPECT_EQ(fileBytes(folder.file("stats.txt")), run.out);
    }
}

TEST(MarchingCubesMesh, BadInputExitsTwoAndKeepsTheOldFile) {
    struct Case {
        std::vector<std::string> args;
        const char* fragment;
    };
    const Case cases[] = {
        {{"cube"}, "unknown surface 'cube'"},
        {{}, "no surface given"},
        {{"sphere", "torus"}, "more than one surface"},
        {{"sphere", "--format", "off"}, "unknown format 'off'"},
        {{"sphere", "--format"}, "--format needs a value"},
        {{"sphere", "--wled"}, "unknown option '--wled'"},
        {{"sphere", "-x"}, "unknown option '-x'"},
        {{"sphere", "--cell", "0"}, "cell size '0'"},
        {{"sphere", "--cell", "-0.05"}, "cell size '-0.05'"},
        {{"sphere", "--cell", "nan"}, "not a positive finite"},
        {{"sphere", "--cell", "inf"}, "not a positive finite"},
        {{"sphere", "--cell", "1e39"}, "not a positive finite"},
        {{"sphere", "--cell", "0.05x"}, "not a positive finite"},
        {{"sphere", "--cell", " 0.05"}, "not a positive finite"},
        {{"sphere", "--cell", ""}, "not a positive finite"},
        {{"sphere", "--cell", "0.004"}, "more than 100000000 cells"},
        {{"sphere", "--cell", "1e-30"}, "more than 100000000 cells"},
        {{"sphere", "--cell", "1e-45"}, "more than 100000000 cells"},
        {{"spindle", "--cell", "1e10"}, "too large"},
        {{"sphere", "--iso", "nan"}, "iso level 'nan' is not a finite number"},
        {{"sphere", "--iso", "-inf"}, "is not a finite number"},
        {{"sphere", "--iso", "1e999"}, "is not a finite number"},
        {{"sphere", "--iso", "zero"}, "is not a finite number"},
        {{"sphere", "--iso"}, "--iso needs a value"},
        {{"sphere", "--threads", "0"}, "thread count '0' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", "-4"}, "thread count '-4'"},
        {{"sphere", "--threads", "many"}, "thread count 'many'"},
        {{"sphere", "--normals"}, "--normals needs --watertight"},
        {{"sphere", "--precision", "double", "--format", "stl"}, "--precision double needs obj"},
        {{"a.nrrd", "--cell", "0.1"}, "--cell is for the built-in surfaces"},
        // The table gives -o first: a second one is refused, and writes nothing.
        {{"sphere", "-o", "other.obj"}, "-o is given twice"},
        // ... named .obj, so no other format.
        {{"sphere", "--format", "ply"}, "--format ply does not match the output"},
    };
    ScratchFolder folder;
    const std::string old = folder.file("old.obj");
    const std::string content = "# the previous mesh\nv 0 0 0\n";
    for (const Case& c : cases) {
        writeText(old, content);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-o", old});
        const ToolRun run = runTool(args);
        SCOPED_TRACE(c.fragment);
        expectRefusal(run, c.fragment);
        EXPECT_EQ(fileBytes(old), content);
        EXPECT_EQ(folder.names(), std::vector<std::string>{"old.obj"});
    }
}

TEST(MarchingCubesMesh, UnwritableOutputExitsTwoAndCreatesNothing) {
    ScratchFolder folder;
    writeText(folder.file("plain"), "a file, not a folder\n");
    mkdir(folder.file("sub").c_str(), 0755);
    struct Case {
        std::string path;
        const char* fragment;
    };
    const Case cases[] = {
        {folder.file("missing/mesh.obj"), "does not exist"},
        {folder.file("plain/mesh.obj"), "is not a folder"},
        {folder.file("sub"), "is a folder"},
        {folder.file("sub/"), "names a folder"},
    };
    for (const Case& c : cases) {
        const ToolRun run = runTool({"torus", "-o", c.path});
        SCOPED_TRACE(c.path);
        expectRefusal(run, c.fragment);
    }
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"plain", "sub"}));
    EXPECT_EQ(fileBytes(folder.file("plain")), "a file, not a folder\n");
    EXPECT_EQ(rmdir(folder.file("sub").c_str()), 0) << "something was left in sub/";
}

// As root the device is written by a user who cannot write into /dev: a fault that
// replaced the device instead of writing to it would fail, not break the machine.
TEST(MarchingCubesMesh, DevicesAreWrittenInPlace) {
    const ToolSetting setting = deviceSetting();
    if (const std::string why = toolOutOfReach(setting); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const ToolRun run = runTool({"cone", "--format", "stl", "-o", "/dev/null"}, setting);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    struct stat info = {};
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(MarchingCubesMesh, BinaryFormatsAreNotSentToATerminal) {
    ToolSetting terminal;
    terminal.terminal = true;
    for (const char* format : {"ply", "stl"}) {
        SCOPED_TRACE(format);
        expectRefusal(runTool({"sphere", "--format", format}, terminal), "terminal");
        expectRefusal(runTool({"sphere", "--format", format, "-o", terminalPath}, terminal),
                      "terminal");
    }
    // Text is fine on a terminal: OBJ, and the table of figures in any format.
    const ToolRun obj = runTool({"sphere", "--cell", "0.5"}, terminal);
    EXPECT_EQ(obj.status, 0) << obj.err;
    EXPECT_NE(obj.out.find("\nv "), std::string::npos);
    const ToolRun stats = runTool({"sphere", "--stats", "--format", "stl"}, terminal);
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("Euler characteristic"), std::string::npos);
}

TEST(MarchingCubesMesh, FailedOrKilledWriteLeavesTheOldFileAndNoTemporary) {
    ScratchFolder folder;
    const std::string old = folder.file("torus.ply");
    const std::string content = "the previous mesh\n";
    for (bool ignoreSignal : {true, false}) {
        SCOPED_TRACE(ignoreSignal ? "write fails" : "process killed");
        writeText(old, content);
        ToolSetting limited;
        limited.fileSizeLimit = 8192;
        limited.ignoreFileSizeSignal = ignoreSignal;
        const ToolRun run = runTool({"torus", "--format", "ply", "-o", old}, limited);
        if (ignoreSignal) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.rfind("marching-cubes-mesh: cannot write ", 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        } else {
            EXPECT_EQ(run.signal, SIGXFSZ) << run.status << " " << run.err;
        }
        EXPECT_EQ(fileBytes(old), content);
        EXPECT_EQ(folder.names(), std::vector<std::string>{"torus.ply"});
    }
}

TEST(MarchingCubesMesh, ReplacesTheOldFileWholeThroughALink) {
    ScratchFolder folder;
    const std::string real = folder.file("real.obj");
    const std::string link = folder.file("link.obj");
    // Longer than the new mesh, so a file rewritten in place would keep a tail.
    writeText(real, std::string(3000000, 'x'));
    chmod(real.c_str(), 0640);
    ASSERT_EQ(symlink("real.obj", link.c_str()), 0);

    const ToolRun run = runTool({"sphere", "-o", link});
    ASSERT_EQ(run.status, 0) << run.err;
    const ToolRun reference = runTool({"sphere"});
    EXPECT_TRUE(fileBytes(real) == reference.out);
    struct stat info = {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"link.obj", "real.obj"}));
}

TEST(MarchingCubesMesh, AssimpReadsEveryFormatWithTheSameTriangles) {
    if (!onPath("assimp")) {
        GTEST_SKIP() << "assimp is not on PATH (Debian package assimp-utils): the check of the "
                        "files with a real mesh tool is skipped";
    }
    ScratchFolder folder;
    for (int surface : {Sphere, Torus, Cone, Spindle}) {
        const char* names[] = {"sphere", "torus", "cone", "spindle"};
        const std::vector<Triangle> reference = libraryPass(surface, 0.05f, 0.0);
        Point low{FLT_MAX, FLT_MAX, FLT_MAX};
        Point high{-FLT_MAX, -FLT_MAX, -FLT_MAX};
        for (const Triangle& t : reference) {
            for (const Point& p : t.vertex) {
                low = Point{std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
                high = Point{std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
            }
        }
        // Welded, and welded with double coordinates (OBJ and PLY only).
        const std::vector<std::vector<std::string>> options = {
            {}, {"--weld"}, {"--weld", "--precision", "double"}};
        for (const FormatCase& format : formatCases) {
            for (const std::vector<std::string>& extra : options) {
                if (extra.size() > 1 && format.name[0] == 's') {
                    continue;
                }
                SCOPED_TRACE(std::string(names[surface]) + " " + format.name +
                             (extra.empty() ? "" : " welded") +
                             (extra.size() > 1 ? " double" : ""));
                const std::string path = folder.file(std::string("mesh.") + format.name);
                std::vector<std::string> args = {names[surface], "--format", format.name, "-o",
                                                 path};
                args.insert(args.end(), extra.begin(), extra.end());
                ASSERT_EQ(runTool(args).status, 0);
                const std::string report = commandOutput("assimp info '" + path + "' 2>&1");
                ASSERT_NE(report.find("\nexit 0"), std::string::npos) << report;
                const std::vector<double> faces = reported(report, "Faces:");
                ASSERT_EQ(faces.size(), 1u) << report;
                EXPECT_EQ(faces[0], double(reference.size())) << report;
                // assimp prints the bounds with six decimals.
                const std::vector<double> min = reported(report, "Minimum point");
                const std::vector<double> max = reported(report, "Maximum point");
                ASSERT_EQ(min.size(), 3u) << report;
                ASSERT_EQ(max.size(), 3u) << report;
                EXPECT_NEAR(min[0], low.x, 2e-6);
                EXPECT_NEAR(min[1], low.y, 2e-6);
                EXPECT_NEAR(min[2], low.z, 2e-6);
                EXPECT_NEAR(max[0], high.x, 2e-6);
                EXPECT_NEAR(max[1], high.y, 2e-6);
                EXPECT_NEAR(max[2], high.z, 2e-6);
            }
        }
    }
}

TEST(MarchingCubesMesh, MessagesStayOnOneLineAndSayWhatHappened) {
    struct Case {
        std::vector<std::string> args;
        std::string fragment;
    };
    std::vector<Case> cases = {
        // Whatever the bytes of an argument, the message is one line and the
        // terminal sees no command.
        {{"sphere", "--format", "o\nbj"}, "unknown format 'o\\nbj'"},
        {{"\x1b]0;owned\x07\x1b[2J"}, "unknown surface '\\x1b]0;owned\\x07\\x1b[2J'"},
        {{"sphere", "--threads", "2\r"}, "thread count '2\\r'"},
        {{"sphere", "--cell", std::string(5000, '9')}, "'99999999"},
        // A name in the messages of the output path.
        {{"sphere", "-o", "no\nsuch\x1b[2J/x.obj"}, "no\\nsuch\\x1b[2J"},
        // Infinite corner values are refused whatever the iso level.
        {{"cone", "--cell", "1e19"}, "is too large: the field overflows"},
        {{"cone", "--cell", "1e19", "--iso", "1"}, "is too large: the field overflows"},
        {{"torus", "--watertight", "--cell", "1e30"}, "is too large"},
    };
#if MC_MESH_VOLUMES
    // And in those of the volume reader, which a build without teem does not have.
    cases.push_back({{"a\nb\x1b[2J.nrrd"}, "a\\nb\\x1b[2J.nrrd"});
    // A long path is shortened as the output's are, to its start and its end.
    cases.push_back(
        {{std::string(5000, 'v') + "/scan.nhdr"},
         "v..." + std::string(46, 'v') + "/scan.nhdr: cannot open: File name too long"});
#endif
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args);
        SCOPED_TRACE(c.fragment);
        expectRefusal(run, c.fragment);
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
        EXPECT_LE(run.err.size(), 400u);
    }
}

TEST(MarchingCubesMesh, EveryFailedWriteSaysSo) {
    // Standard output on a full device: the help text, a mesh, the figures.
    const std::string tool = MC_MESH_TOOL;
    for (const char* args : {"--help", "sphere", "torus --stats", "cone --format stl"}) {
        SCOPED_TRACE(args);
        const std::string report =
            commandOutput("'" + tool + "' " + args + " 2>&1 >/dev/full </dev/null");
        EXPECT_EQ(report.rfind("marching-cubes-mesh: cannot write ", 0), 0u) << report;
        EXPECT_NE(report.find("No space left on device\n\nexit "), std::string::npos) << report;
        EXPECT_EQ(report.find("exit 0"), std::string::npos) << report;
    }
    // A device named with -o is written in place, and fails the same way (by a user
    // who cannot write into /dev, as root).
    const ToolSetting device = deviceSetting();
    if (const std::string why = toolOutOfReach(device); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const ToolRun run = runTool({"sphere", "-o", "/dev/full"}, device);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "marching-cubes-mesh: cannot write '/dev/full': No space left on device\n");
}

// A run that cannot get its memory, in whichever stage, is refused like a bad input:
// status 2, one line, the old file kept. The shell's ulimit caps the address space at
// 100 MB; a small run fits under it. Each runs on one thread, so that no thread's
// stack takes the room.
TEST(MarchingCubesMesh, NotEnoughMemoryExitsTwoFromEveryStage) {
#if MC_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
    ScratchFolder folder;
    // 300^3 floats (108 MB) in a sparse data file: the header passes every check, and
    // the samples are allocated before they are read.
    writeText(folder.file("big.nhdr"), "NRRD0004\ntype: float\ndimension: 3\nsizes: 300 300 300\n"
                                       "encoding: raw\nendian: little\ndata file: big.raw\n\n");
    writeText(folder.file("big.raw"), "");
    ASSERT_EQ(truncate(folder.file("big.raw").c_str(), 4L * 300 * 300 * 300), 0);
    struct Case {
        const char* what;
        std::string args;
        bool fits;
        // The line's start: the stage that knows what it could not hold names it.
        std::string line = "not enough memory to finish the run";
    };
    std::vector<Case> cases = {
        {"a small run", "sphere --cell 0.25 --threads 1", true},
        {"the viewer's pass", "cone --cell 0.0044 --threads 1", false},
        {"the lattice", "cone --watertight --cell 0.00201 --threads 1", false},
    };
#if MC_MESH_VOLUMES
    // Held whole, as a budget larger than the address space asks (without one the
    // volume would be streamed).
    cases.push_back({"a volume's samples",
                     "'" + folder.file("big.nhdr") + "' --threads 1 --memory 1T", false,
                     folder.file("big.nhdr") +
                         ": not enough memory for the 27000000 samples (108000000 bytes)"});
#endif
    const std::string old = folder.file("mesh.obj");
    const std::string content = "# the previous mesh\nv 0 0 0\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(old, content);
        const std::string report =
            commandOutput("ulimit -v 100000 && exec '" + std::string(MC_MESH_TOOL) + "' " + c.args +
                          " -o '" + old + "' 2>&1 </dev/null");
        if (c.fits) {
            EXPECT_EQ(report, "\nexit 0");
            continue;
        }
        EXPECT_EQ(report, "marching-cubes-mesh: " + c.line + "\n\nexit " + std::to_string(2 << 8));
        EXPECT_EQ(fileBytes(old), content);
    }
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"big.nhdr", "big.raw", "mesh.obj"}));
}

TEST(MarchingCubesMesh, AnEmptyMeshIsWrittenWithAWarning) {
    // The warning says why the mesh is empty: no cell is cut, or every cell was
    // skipped (a volume of NaN and infinite samples alone).
    struct Source {
        std::vector<std::string> args;
        const char* why;
    };
    std::vector<Source> sources = {
        {{"sphere", "--cell", "2", "--iso", "0.05"}, "the surface meets no cell at iso level 0.05"},
    };
#if MC_MESH_VOLUMES
    sources.push_back({{volumeFolder() + "/none_finite_double.nrrd"},
                       "every cell touches a sample that is not a finite number"});
#endif
    ScratchFolder folder;
    for (const Source& source : sources) {
        for (const FormatCase& format : formatCases) {
            for (bool quiet : {false, true}) {
                SCOPED_TRACE(source.args[0] + " " + format.name + (quiet ? " quiet" : ""));
                const std::string path = folder.file(std::string("empty.") + format.name);
                std::vector<std::string> args = source.args;
                args.insert(args.end(), {"-o", path, "--format", format.name});
                if (quiet) {
                    args.push_back("--quiet");
                }
                const ToolRun run = runTool(args);
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.err, quiet ? ""
                                         : std::string("marching-cubes-mesh: warning: the mesh is "
                                                       "empty: ") +
                                               source.why + "\n");
                const ReadMesh read = format.read(fileBytes(path));
                EXPECT_EQ(read.error, "");
                EXPECT_EQ(read.faces.size(), 0u);
            }
        }
    }
}

TEST(MarchingCubesMesh, ProgressOnlyOnATerminalForLongRuns) {
    // About a second on one thread (512 million cells), long enough for the line to be
    // drawn; the short run is over in a few milliseconds. The meshes go to /dev/null,
    // written as root by a user who cannot write into /dev.
    const ToolSetting device = deviceSetting();
    if (const std::string why = toolOutOfReach(device); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::vector<std::string> longRun = {"sphere", "--watertight", "--cell",
                                              "0.0025", "--threads",    "1"};
    const std::vector<std::string> shortRun = {"sphere", "--threads", "1"};
    struct Case {
        const char* name;
        bool terminal;
        std::vector<std::string> environment;
        bool quiet;
        bool longRun;
        bool shown;
    };
    const Case cases[] = {
        {"long run on a terminal", true, {"CI", "TERM=xterm"}, false, true, true},
        {"quiet", true, {"CI", "TERM=xterm"}, true, true, false},
        {"CI", true, {"CI=true", "TERM=xterm"}, false, true, false},
        {"CI set but empty", true, {"CI=", "TERM=xterm"}, false, true, true},
        {"TERM unset", true, {"CI", "TERM"}, false, true, true},
        {"dumb terminal", true, {"CI", "TERM=dumb"}, false, true, false},
        {"short run", true, {"CI", "TERM=xterm"}, false, false, false},
        {"pipe", false, {"CI", "TERM=xterm"}, false, true, false},
    };
    // The runs go on at once, each with its own environment.
    std::vector<std::future<ToolRun>> runs;
    for (const Case& c : cases) {
        std::vector<std::string> args = c.longRun ? longRun : shortRun;
        args.insert(args.end(), {"-o", "/dev/null"});
        if (c.quiet) {
            args.push_back("--quiet");
        }
        ToolSetting setting = device;
        setting.errorTerminal = c.terminal;
        setting.environment = c.environment;
        runs.push_back(
            std::async(std::launch::async, [args, setting] { return runTool(args, setting); }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const ToolRun run = runs[i].get();
        ASSERT_EQ(run.status, 0) << run.err;
        if (!c.shown) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        // Redrawn in place with the phase and how far it is, never a new line, and
        // erased at the end.
        EXPECT_NE(run.err.find("\r\x1b[Kmarching-cubes-mesh: extracting "), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find('%'), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
        const std::string erase = "\r\x1b[K";
        ASSERT_GE(run.err.size(), erase.size());
        EXPECT_EQ(run.err.substr(run.err.size() - erase.size()), erase) << run.err;
    }
}

namespace {

// The volumes of the tests, written once per test program by numpy
// (tests/volume/make_volumes.py and tests/tools/volume_peers.py), with
// scikit-image's meshes of them in peers.txt.
const std::string& volumeFolder() {
    static ScratchFolder folder;
    static const bool written = [] {
        const std::string command =
            std::string(MC_PYTHON) + " '" + MC_VOLUME_PEERS + "' '" + folder.path() + "' 2>&1";
        const std::string report = commandOutput(command);
        EXPECT_NE(report.find("\nexit 0"), std::string::npos) << report;
        return true;
    }();
    (void)written;
    return folder.path();
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// The volume tests need a tool built with teem; without it they say so.
#if MC_MESH_VOLUMES
#define REQUIRE_VOLUMES()
#else
#define REQUIRE_VOLUMES() GTEST_SKIP() << "the tool was built without teem: no volume files"
#endif

struct Peer {
    double level = 0.0;
    std::size_t vertices = 0;
    std::size_t triangles = 0;
    double area = 0.0;
    double low[3] = {0.0, 0.0, 0.0};
    double high[3] = {0.0, 0.0, 0.0};
};

std::map<std::string, Peer> peers() {
    std::map<std::string, Peer> found;
    std::istringstream lines(fileBytes(volumeFolder() + "/peers.txt"));
    std::string name;
    Peer p;
    while (lines >> name >> p.level >> p.vertices >> p.triangles >> p.area >> p.low[0] >>
           p.low[1] >> p.low[2] >> p.high[0] >> p.high[1] >> p.high[2]) {
        found[name] = p;
    }
    return found;
}

struct Figures {
    double area = 0.0;
    double volume = 0.0;
    double low[3] = {DBL_MAX, DBL_MAX, DBL_MAX};
    double high[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    // Every directed edge met once, and its opposite once, and the faces round every
    // vertex one fan.
    bool closed = false;
};

Figures figuresOf(const ReadMesh& mesh) {
    Figures f;
    std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
    for (const auto& face : mesh.faces) {
        double p[3][3];
        for (int j = 0; j < 3; ++j) {
            const Vertex& v = mesh.positions[std::size_t(face[j])];
            p[j][0] = v.x;
            p[j][1] = v.y;
            p[j][2] = v.z;
            ++directed[{face[j], face[(j + 1) % 3]}];
        }
        double e1[3], e2[3];
        for (int r = 0; r < 3; ++r) {
            e1[r] = p[1][r] - p[0][r];
            e2[r] = p[2][r] - p[0][r];
        }
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        f.area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        f.volume += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) -
                     p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                     p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) /
                    6.0;
    }
    for (const Vertex& v : mesh.positions) {
        const double c[3] = {v.x, v.y, v.z};
        for (int r = 0; r < 3; ++r) {
            f.low[r] = std::min(f.low[r], c[r]);
            f.high[r] = std::max(f.high[r], c[r]);
        }
    }
    f.closed = !mesh.faces.empty();
    for (const auto& [edge, count] : directed) {
        const auto back = directed.find({edge.second, edge.first});
        if (count != 1 || back == directed.end() || back->second != 1) {
            f.closed = false;
        }
    }
    // Round vertex v, each face (v, p, q) steps from p to q: one fan is one cycle.
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> link;
    for (const auto& face : mesh.faces) {
        for (int j = 0; j < 3 && f.closed; ++j) {
            link[face[j]][face[(j + 1) % 3]] = face[(j + 2) % 3];
        }
    }
    for (const auto& [vertex, steps] : link) {
        std::int64_t at = steps.begin()->first;
        std::size_t walked = 0;
        do {
            at = steps.at(at);
            ++walked;
        } while (at != steps.begin()->first && walked <= steps.size());
        f.closed = f.closed && walked == steps.size();
    }
    return f;
}

} // namespace

TEST(MarchingCubesMesh, VolumesMatchScikitImage) {
    REQUIRE_VOLUMES();
    struct Case {
        const char* file;
        std::vector<std::string> args;
        // A surface that the volume's border cuts is open; where it is, the area may
        // differ by this share, from the cells whose corners allow either diagonal (the
        // lattice's corner rule and Lorensen's table split some of them differently).
        bool closed = true;
        double areaShare = 1e-6;
    };
    // A uint8 ball with anisotropic spacing and an origin (bright inside, the
    // default), a gzip float32 torus in an oblique frame and a big-endian int16
    // ellipsoid, both negative inside; then the ball 1e7 away and 1e39 times as large,
    // in doubles, which float cannot hold.
    const Case cases[] = {
        {"ball_uint8.nrrd", {}},
        {"torus_float_gzip.nrrd", {"--iso", "0", "--inside", "below"}},
        {"ellipsoid_int16_big.nrrd", {"--inside", "below"}},
        {"ball_origin_1e7.nrrd", {"--precision", "double"}},
        {"ball_spacing_1e39.nrrd", {"--precision", "double"}},
        // NIfTI in its sform: Debian's anatomical scan, read in place through a link, and
        // scaled big-endian int16 in a gzip stream, written by nibabel.
        {"anatomical.nii", {}, false, 1e-3},
        {"nifti_scaled_big.nii.gz", {}, false, 1e-3},
    // The ellipsoid as a 16-bit ImageJ stack spaced in micrometres, read by tifffile,
    // and compressed MetaImage in an oblique frame, read by VTK.
#if MC_MESH_TIFF
        {"ellipsoid_imagej.tif", {"--inside", "below"}},
#endif
#if MC_MESH_METAIMAGE
        {"ellipsoid_oblique.mha", {"--inside", "below"}},
#endif
    };
    const std::map<std::string, Peer> known = peers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(known.count(c.file), 1u);
        const Peer& peer = known.at(c.file);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), volumeFolder() + "/" + c.file);
        const ToolRun run = runTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const ReadMesh mesh = readObj(run.out);
        ASSERT_EQ(mesh.error, "");
        EXPECT_EQ(mesh.vertices.size(), peer.vertices);
        EXPECT_EQ(mesh.faces.size(), peer.triangles);
        const Figures f = figuresOf(mesh);
        EXPECT_LE(std::fabs(f.area - peer.area), c.areaShare * peer.area)
            << f.area << " " << peer.area;
        EXPECT_EQ(f.closed, c.closed);
        // Faces point away from the inside.
        EXPECT_TRUE(!c.closed || f.volume > 0.0) << f.volume;
        for (int r = 0; r < 3; ++r) {
            const double extent = peer.high[r] - peer.low[r];
            EXPECT_NEAR(f.low[r], peer.low[r], 1e-6 * (extent + std::fabs(peer.low[r])));
            EXPECT_NEAR(f.high[r], peer.high[r], 1e-6 * (extent + std::fabs(peer.high[r])));
        }

        args.push_back("--stats");
        const std::map<std::string, std::string> rows = statsRows(runTool(args).out);
        EXPECT_EQ(std::atof(rows.at("iso level").c_str()), peer.level);
        EXPECT_EQ(rows.at("closed"), c.closed ? "yes" : "no");
    }
}

// A NIfTI volume and its twin, the same samples written as NRRD with the same frame (a
// 4-D one with its frame taken): the same mesh, byte for byte, after the line naming the
// file.
TEST(MarchingCubesMesh, NiftiMeshesAreThoseOfTheirNrrdTwins) {
    REQUIRE_VOLUMES();
    const std::string folder = volumeFolder();
    const std::string example4d = "/usr/lib/python3/dist-packages/nibabel/tests/data/"
                                  "example4d.nii.gz";
    struct Case {
        std::vector<std::string> nifti;
        std::vector<std::string> twin;
    };
    const Case cases[] = {
        {{folder + "/nifti_sform.nii", "--normals"},
         {folder + "/nifti_sform_twin.nrrd", "--normals"}},
        {{example4d, "--frame", "1", "--format", "ply"},
         {folder + "/nifti_real_example4d_frame1_twin.nrrd", "--format", "ply"}},
        {{folder + "/nifti2_4d.nii", "--frame", "2", "--iso", "100"},
         {folder + "/nifti2_4d_twin.nrrd", "--frame", "2", "--iso", "100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nifti[0]);
        const ToolRun nifti = runTool(c.nifti);
        const ToolRun twin = runTool(c.twin);
        ASSERT_EQ(nifti.status, 0) << nifti.err;
        ASSERT_EQ(twin.status, 0) << twin.err;
        const auto body = [](const std::string& out) {
            // The OBJ comment or the PLY header's comment names the file.
            const std::size_t named = out.find(" from marching-cubes-mesh");
            const std::size_t end = out.find('\n', named);
            return named == std::string::npos ? out : out.substr(end);
        };
        EXPECT_GT(nifti.out.size(), 1000u);
        EXPECT_TRUE(body(nifti.out) == body(twin.out));
    }
}

#if MC_MESH_TIFF || MC_MESH_METAIMAGE
TEST(MarchingCubesMesh, ScanFilesGiveTheMeshOfTheirNrrdTwin) {
    REQUIRE_VOLUMES();
    // The samples and frame of each scan file written again as NRRD by numpy: the
    // meshes are the same bytes, in floats and in doubles, after the first line,
    // which names the file.
    std::vector<std::string> scans;
#if MC_MESH_TIFF
    scans.push_back("ellipsoid_imagej.tif");
#endif
#if MC_MESH_METAIMAGE
    scans.push_back("ellipsoid_oblique.mha");
#endif
    const auto afterFirstLine = [](const std::string& text) {
        return text.substr(std::min(text.size(), text.find('\n') + 1));
    };
    for (const std::string& scan : scans) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--inside", "below"},
              std::vector<std::string>{"--inside", "below", "--precision", "double"}}) {
            SCOPED_TRACE(scan + (options.size() > 2 ? " in doubles" : ""));
            std::vector<std::string> args = options;
            args.insert(args.begin(), volumeFolder() + "/" + scan);
            const ToolRun run = runTool(args);
            args[0] = volumeFolder() + "/twin_" + scan + ".nrrd";
            const ToolRun twin = runTool(args);
            ASSERT_EQ(run.status, 0) << run.err;
            ASSERT_EQ(twin.status, 0) << twin.err;
            EXPECT_GT(run.out.size(), 10000u);
            EXPECT_TRUE(afterFirstLine(run.out) == afterFirstLine(twin.out));
        }
    }
}
#endif

// The same samples at the origin and 1e7 away, on axes along x, y and z: a position
// is the origin plus the lattice coordinate times the spacing, so the far mesh in
// doubles is the near one with 1e7 added to each coordinate, one rounding each; and
// a file of floats holds those doubles each rounded once.
TEST(MarchingCubesMesh, DoublesFarFromTheOriginAreTheMeshAtTheOriginMoved) {
    REQUIRE_VOLUMES();
    auto mesh = [](const char* file, std::vector<std::string> args) {
        args.insert(args.begin(), volumeFolder() + "/" + file);
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        const bool ply = std::find(args.begin(), args.end(), "ply") != args.end();
        return ply ? readPly(run.out) : readObj(run.out);
    };
    const ReadMesh near = mesh("ball_origin_0.nrrd", {"--precision", "double", "--format", "ply"});
    const ReadMesh far = mesh("ball_origin_1e7.nrrd", {"--precision", "double", "--format", "ply"});
    const ReadMesh farObj = mesh("ball_origin_1e7.nrrd", {"--precision", "double"});
    const ReadMesh nearFloat = mesh("ball_origin_0.nrrd", {"--format", "ply"});
    for (const ReadMesh* read : {&near, &far, &farObj, &nearFloat}) {
        ASSERT_EQ(read->error, "");
        ASSERT_EQ(read->faces, near.faces);
        ASSERT_EQ(read->positions.size(), near.positions.size());
    }
    ASSERT_GT(near.faces.size(), 1000u);
    EXPECT_TRUE(near.doubles && far.doubles && !nearFloat.doubles);
    for (std::size_t i = 0; i < near.positions.size(); ++i) {
        const Vertex& p = near.positions[i];
        const Vertex moved{1e7 + p.x, 1e7 + p.y, 1e7 + p.z};
        ASSERT_TRUE(sameBits(far.positions[i], moved)) << i;
        ASSERT_TRUE(sameBits(farObj.positions[i], moved)) << i;
        ASSERT_TRUE(sameBits(nearFloat.vertices[i], singlePoint(p))) << i;
    }
}

TEST(MarchingCubesMesh, SnapDistanceFollowsTheSampleRange) {
    REQUIRE_VOLUMES();
    // The same ball with its values scaled by 1e-7, 1, 1e3 and 1.5e307 (a range wider
    // than the largest double): a few samples lie within 3e-6 of the range from the
    // level, and snap at every scale alike. The
    // distance follows the range however the level was chosen: the level printed
    // as the middle of the range, given by hand, makes the very same mesh.
    struct Case {
        const char* file;
        const char* level;
    };
    const Case cases[] = {{"scale_1.nrrd", "2.1927051093770804"},
                          {"scale_1e-07.nrrd", "2.1927051093770804e-07"},
                          {"scale_1000.nrrd", "2192.7051093770801"},
                          {"scale_1.5e+307.nrrd", "3.2890576640656207e+307"}};
    std::string reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = volumeFolder() + "/" + c.file;
        std::string fromRange;
        for (bool given : {false, true}) {
            SCOPED_TRACE(given ? "level given" : "level from the range");
            std::vector<std::string> args = {path, "--inside", "below"};
            if (given) {
                args.insert(args.end(), {"--iso", c.level});
            }
            std::vector<std::string> statsArgs = args;
            statsArgs.push_back("--stats");
            const ToolRun stats = runTool(statsArgs);
            ASSERT_EQ(stats.status, 0) << stats.err;
            std::map<std::string, std::string> rows = statsRows(stats.out);
            EXPECT_EQ(rows["iso level"],
                      std::string(c.level) + (given ? "" : " (middle of the value range)"));
            EXPECT_EQ(rows["collapsed triangles"], "20");
            EXPECT_EQ(rows["closed"], "yes");
            EXPECT_EQ(rows["Euler characteristic"], "2");
            args.insert(args.end(), {"--format", "ply"});
            const ToolRun mesh = runTool(args);
            ASSERT_EQ(mesh.status, 0) << mesh.err;
            if (given) {
                EXPECT_TRUE(mesh.out == fromRange);
            } else {
                fromRange = mesh.out;
            }
        }
        const ReadMesh read = readPly(fromRange);
        ASSERT_EQ(read.error, "");
        if (reference.empty()) {
            reference = fromRange;
            continue;
        }
        // Vertices in index coordinates, whatever the scale of the values.
        const ReadMesh first = readPly(reference);
        ASSERT_EQ(read.faces, first.faces);
        ASSERT_EQ(read.vertices.size(), first.vertices.size());
        for (std::size_t i = 0; i < read.vertices.size(); ++i) {
            ASSERT_NEAR(read.vertices[i].x, first.vertices[i].x, 1e-5);
            ASSERT_NEAR(read.vertices[i].y, first.vertices[i].y, 1e-5);
            ASSERT_NEAR(read.vertices[i].z, first.vertices[i].z, 1e-5);
        }
    }
}

TEST(MarchingCubesMesh, OutputIsTheSameForEveryThreadCount) {
    const std::vector<std::vector<std::string>> modes = {
        {"torus", "--cell", "0.02"},
        {"spindle", "--cell", "0.03", "--weld"},
        {"sphere", "--watertight", "--cell", "0.0125"},
        {"cone", "--watertight", "--cell", "0.03", "--normals", "--inside", "above"},
#if MC_MESH_VOLUMES
        {volumeFolder() + "/torus_float_gzip.nrrd", "--iso", "1.5"},
        {volumeFolder() + "/ball_uint8.nrrd", "--normals"},
#endif
    };
    for (const std::vector<std::string>& mode : modes) {
        for (const FormatCase& format : formatCases) {
            const bool normals = std::find(mode.begin(), mode.end(), "--normals") != mode.end();
            if (normals && format.name[0] == 's') {
                continue;
            }
            std::string first;
            for (const char* threads : {"1", "2", "8"}) {
                SCOPED_TRACE(mode[0] + " " + mode[1] + " " + format.name + " threads " + threads);
                std::vector<std::string> args = mode;
                args.insert(args.end(), {"--format", format.name, "--threads", threads});
                const ToolRun run = runTool(args);
                ASSERT_EQ(run.status, 0) << run.err;
                ASSERT_EQ(format.read(run.out).error, "");
                ASSERT_GT(format.read(run.out).faces.size(), 100u);
                if (first.empty()) {
                    first = run.out;
                } else {
                    EXPECT_TRUE(run.out == first);
                }
            }
        }
    }
}

// Where no more threads can be started, the run goes on with those it has and makes
// the same bytes, in the lattice modes (whose table says how many ran) and in the
// default mode.
void expectTheSameBytesUnder(const ToolSetting& limited, const char* threads,
                             const char* threadRow) {
    const std::vector<std::vector<std::string>> modes = {
        {"sphere", "--watertight", "--cell", "0.0125"},
        {"torus", "--cell", "0.02"},
    };
    for (const std::vector<std::string>& mode : modes) {
        SCOPED_TRACE(mode[0] + " " + mode[1]);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--threads", "1"});
        const ToolRun reference = runTool(args);
        ASSERT_EQ(reference.status, 0) << reference.err;
        args.back() = threads;
        const ToolRun run = runTool(args, limited);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == reference.out);
        if (mode[1] == "--watertight") {
            args.push_back("--stats");
            const std::map<std::string, std::string> rows = statsRows(runTool(args, limited).out);
            EXPECT_EQ(rows.count("threads"), threadRow != nullptr ? 1u : 0u);
            if (threadRow != nullptr) {
                EXPECT_EQ(rows.at("threads"), threadRow);
            }
        }
    }
}

TEST(MarchingCubesMesh, RunsOnTheCallingThreadWhereNoThreadCanStart) {
    // One process for the user: no thread can start. Root is not held by the limit,
    // so there the tool runs as the unprivileged user.
    ToolSetting oneProcess = deviceSetting();
    oneProcess.processLimit = 1;
#if MC_ADDRESS_SANITIZER
    // LeakSanitizer checks for leaks at exit from a thread of its own, which the limit
    // does not let it start.
    const char* options = std::getenv("ASAN_OPTIONS");
    oneProcess.environment = {std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                              ":detect_leaks=0"};
#endif
    if (const std::string why = toolOutOfReach(oneProcess); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expectTheSameBytesUnder(oneProcess, "8", "1 of 8 asked for (no more threads could be started)");
}

TEST(MarchingCubesMesh, RunsWhereTheAddressSpaceHoldsNoDefaultStacks) {
#if MC_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow "
                    "memory and cannot start under a limit of 128 MiB";
#endif
    // 128 MiB: the 8 MiB stacks threads get by default would not fit 31 times over,
    // the tool's own do. glibc's malloc reserves 64 MiB of address space for each
    // thread's arena, as many as the threads' timing makes; with one arena the run
    // needs the same room every time.
    ToolSetting smallSpace;
    smallSpace.addressSpaceLimit = 128L << 20;
    smallSpace.environment = {"MALLOC_ARENA_MAX=1"};
    expectTheSameBytesUnder(smallSpace, "32", nullptr);
}

// A hostile or careless input: the arguments (with @ for the scratch folder, where
// the case has made what it needs) and a fragment of the one line of refusal.
struct HostileInput {
    std::string name;
    std::vector<std::string> args;
    std::string fragment;
    // Makes what the case needs in the scratch folder before the run.
    std::function<void(const ScratchFolder&)> prepare;
};

// Each bad input exits 2 with one line, in bounded time and memory, writes nothing and
// leaves the old output as it was.
void expectHostileRefused(const HostileInput& input, const ScratchFolder& output,
                          const std::string& old) {
    SCOPED_TRACE(input.name);
    const std::string content = "# the previous mesh\nv 0 0 0\n";
    writeText(old, content);
    std::vector<std::string> before = output.names();
    std::vector<std::string> args;
    for (const std::string& arg : input.args) {
        args.push_back(arg.empty() || arg[0] != '@' ? arg : output.path() + arg.substr(1));
    }
    const ToolRun run = runToolWithin(20000, args);
    EXPECT_FALSE(run.timedOut);
    expectRefusal(run, input.fragment);
    // A refusal reads the header and what it can check cheaply, nothing more.
    EXPECT_GT(run.peakResidentKiB, 0);
    EXPECT_LT(run.peakResidentKiB, 256 * 1024) << "peak resident memory in KiB";
    EXPECT_EQ(fileBytes(old), content);
    EXPECT_EQ(output.names(), before);
}

TEST(MarchingCubesMesh, BadVolumesExitTwoAndKeepTheOldFile) {
    REQUIRE_VOLUMES();
    const std::string& folder = volumeFolder();
    ScratchFolder output;
    const std::string old = output.file("mesh.obj");
    std::vector<HostileInput> inputs = {
        {"a missing file",
         {folder + "/no_such_volume.nrrd", "--stats", "-o", old},
         "no_such_volume.nrrd",
         {}},
        {"a missing folder",
         {folder + "/no_such_folder/volume.nhdr", "--stats", "-o", old},
         "volume.nhdr",
         {}},
    };
    // Every fixture named bad_ is a volume the reader refuses, with a line that
    // names it.
    std::size_t fixtures = 0;
    for (const std::string& name : namesIn(folder)) {
        const bool scan =
            name.find(".tif") != std::string::npos || name.find(".mha") != std::string::npos ||
            name.find(".mhd") != std::string::npos || name.find(".nii") != std::string::npos ||
            name.find(".hdr") != std::string::npos;
        if (name.rfind("bad_", 0) == 0 && (name.find(".nrrd") != std::string::npos ||
                                           name.find(".nhdr") != std::string::npos || scan)) {
            inputs.push_back({name, {folder + "/" + name, "--stats", "-o", old}, name, {}});
            ++fixtures;
        }
    }
    ASSERT_GE(fixtures, 18u);
#if MC_MESH_DICOM
    // DICOM folders and files the reader refuses (tests/volume/make_dicom.py), a
    // folder of two series without --series, and --series naming none of them or given
    // for a file of another format.
    for (const std::string& name : namesIn(folder + "/dicom")) {
        if (name.rfind("bad_", 0) == 0) {
            inputs.push_back(
                {"dicom/" + name, {folder + "/dicom/" + name, "--stats", "-o", old}, name, {}});
        }
    }
    const std::string twoSeries = folder + "/dicom/two_series";
    inputs.push_back({"a folder of two series",
                      {twoSeries, "-o", old},
                      "two_series: holds 2 series, take one with --series UID",
                      {}});
    inputs.push_back({"--series that the folder does not hold",
                      {twoSeries, "--series", "1.2.3", "-o", old},
                      "two_series: no series 1.2.3 in the folder, which holds",
                      {}});
    inputs.push_back({"--series for a NRRD file",
                      {folder + "/ball_uint8.nrrd", "--series", "1.2.3", "-o", old},
                      "ball_uint8.nrrd: --series is for a DICOM folder: this is a NRRD file",
                      {}});
#endif
    // Files of another kind, named as volumes are: the reader says what they are not.
    inputs.push_back({"a NIfTI file",
                      {"@/brain.nii", "--stats", "-o", old},
                      "brain.nii: dim[0] is 0, not a number of dimensions from 1 to 7",
                      [](const ScratchFolder& scratch) {
                          std::string header(352, '\0');
                          header[0] = '\x5c'; // sizeof_hdr, 348, little-endian
                          header[1] = '\x01';
                          header.replace(344, 4, std::string("n+1\0", 4));
                          writeText(scratch.file("brain.nii"), header);
                      }});
    inputs.push_back({"--frame past the frames of a 4-D NIfTI file",
                      {folder + "/nifti2_4d.nii", "--frame", "3", "--stats", "-o", old},
                      "nifti2_4d.nii: --frame 3: the file holds 3 volumes (frames 0 to 2)",
                      {}});
    inputs.push_back({"the .img of a NIfTI pair",
                      {folder + "/nifti_pair.img", "--stats", "-o", old},
                      "nifti_pair.img: the samples of a .hdr/.img pair, without their header: "
                      "give the .hdr",
                      {}});
    inputs.push_back({"a file without an extension",
                      {"@/scan", "--stats", "-o", old},
                      "/scan: not a volume file (NRRD, NIfTI, DICOM, TIFF or MetaImage)",
                      [](const ScratchFolder& scratch) {
                          writeText(scratch.file("scan"), "40 48 64 uint16\n");
                      }});
    // An output that is the input, by its name, a link or a hard link: refused before
    // anything is opened for writing, so the old file (the input here) is kept.
    // Sound files that a scan option cannot be applied to.
    inputs.push_back({"--iso otsu without a finite sample",
                      {folder + "/none_finite_double.nrrd", "--iso", "otsu", "-o", old},
                      "none_finite_double.nrrd: --iso otsu needs finite samples, and every "
                      "sample is NaN or infinite",
                      {}});
    inputs.push_back({"--space on a file that does not say its space",
                      {folder + "/ball_spacings.nrrd", "--space", "LPS", "--close", "-o", old},
                      "ball_spacings.nrrd: --space LPS needs a file that says which space its "
                      "positions are in, and this one does not",
                      {}});
    inputs.push_back({"-o naming the input", {old, "-o", old}, "mesh.obj: it is the input", {}});
    inputs.push_back({"-o through a link to the input",
                      {old, "-o", "@/link.obj"},
                      "link.obj: it is the input",
                      [](const ScratchFolder& scratch) {
                          symlink("mesh.obj", scratch.file("link.obj").c_str());
                      }});
    inputs.push_back({"-o a hard link of the input",
                      {old, "-o", "@/hard.obj"},
                      "hard.obj: it is the input",
                      [&](const ScratchFolder& scratch) {
                          link(old.c_str(), scratch.file("hard.obj").c_str());
                      }});
    // ... or a data file the input's header names, by its name or through a link.
    const auto detachedHeader = [](const ScratchFolder& scratch) {
        writeText(scratch.file("scan.nhdr"), "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\n"
                                             "encoding: raw\ndata file: mesh.obj\n\n");
    };
    inputs.push_back(
        {"-o naming the input's data file",
         {"@/scan.nhdr", "-o", old},
         "mesh.obj: it is " + old + ", which the input " + output.file("scan.nhdr") + " reads",
         detachedHeader});
    inputs.push_back({"-o through a link to the input's data file",
                      {"@/scan.nhdr", "-o", "@/data-link.obj"},
                      "data-link.obj: it is " + old + ", which the input",
                      [&](const ScratchFolder& scratch) {
                          detachedHeader(scratch);
                          symlink("mesh.obj", scratch.file("data-link.obj").c_str());
                      }});
    // Positions that float cannot hold: moved by more than 1e-3 of the spacing 1e7
    // away, or beyond the float range; the figures of such a file are refused alike.
    // Past the largest double no file holds them.
    const std::string far = folder + "/ball_origin_1e7.nrrd";
    const std::string huge = folder + "/ball_spacing_1e39.nrrd";
    const std::string coarse =
        "ball_origin_1e7.nrrd: float coordinates would move a vertex at (10000007.5 10000007.5 "
        "10000005) by 0.5, more than 1e-3 of the smallest lattice spacing 0.5: write the "
        "coordinates with --precision double";
    const std::string beyond = "ball_spacing_1e39.nrrd: a vertex's world position (7.5e+39 "
                               "7.5e+39 4.97983871e+39) is beyond the range of float: write the "
                               "coordinates with --precision double";
    inputs.push_back({"float 1e7 from the origin", {far, "-o", old}, coarse, {}});
    inputs.push_back(
        {"float 1e7 from the origin, figures", {far, "--stats", "-o", old}, coarse, {}});
    // The format from the output's name: nothing is written there either.
    inputs.push_back({"float beyond its range", {huge, "-o", "@/mesh.ply"}, beyond, {}});
    inputs.push_back({"float beyond its range, in STL",
                      {huge, "-o", "@/mesh.stl"},
                      beyond + ", in obj or ply (STL holds floats only)",
                      {}});
    inputs.push_back({"doubles beyond their range",
                      {folder + "/bad_beyond_double.nrrd", "--precision", "double", "-o", old},
                      "bad_beyond_double.nrrd: ",
                      {}});
    // Label maps that are none: a fraction among the labels, and more labels than
    // one run extracts (each sample its own).
    inputs.push_back({"a label map with a fraction",
                      {"@/fraction.nrrd", "--labels", "--stats", "-o", old},
                      "fraction.nrrd: sample 0.5 at (2, 1, 1) is not a whole number",
                      [](const ScratchFolder& scratch) {
                          const std::int64_t size[3] = {4, 3, 2};
                          writeLabelVolume(scratch.file("fraction.nrrd"), size, "float",
                                           [](std::int64_t x, std::int64_t y, std::int64_t z) {
                                               return x == 2 && y == 1 && z == 1 ? 0.5 : 1.0;
                                           });
                      }});
    inputs.push_back({"more labels than the limit",
                      {"@/many.nrrd", "--labels", "-o", old},
                      "many.nrrd: more than 65535 labels beside the background",
                      [](const ScratchFolder& scratch) {
                          const std::int64_t size[3] = {41, 41, 41};
                          writeLabelVolume(scratch.file("many.nrrd"), size, "int32",
                                           [](std::int64_t x, std::int64_t y, std::int64_t z) {
                                               return double((z * 41 + y) * 41 + x);
                                           });
                      }});
    // A file that cannot be opened for reading; root reads it anyway.
    if (geteuid() != 0) {
        inputs.push_back({"an unreadable file",
                          {"@/locked.nrrd", "--stats", "-o", old},
                          "locked.nrrd",
                          [&](const ScratchFolder& scratch) {
                              writeText(scratch.file("locked.nrrd"),
                                        fileBytes(folder + "/ball_uint8.nrrd"));
                              chmod(scratch.file("locked.nrrd").c_str(), 0);
                          }});
    }
    // Named pipes that nobody writes to: opening one for reading would wait for ever.
    inputs.push_back({"a named pipe as the volume file",
                      {"@/pipe.nrrd", "--stats", "-o", old},
                      "pipe.nrrd",
                      [](const ScratchFolder& scratch) {
                          ASSERT_EQ(mkfifo(scratch.file("pipe.nrrd").c_str(), 0600), 0);
                      }});
    inputs.push_back({"a named pipe as the data file",
                      {"@/pipe.nhdr", "--stats", "-o", old},
                      "pipe.nhdr",
                      [](const ScratchFolder& scratch) {
                          ASSERT_EQ(mkfifo(scratch.file("pipe.raw").c_str(), 0600), 0);
                          writeText(scratch.file("pipe.nhdr"),
                                    "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\n"
                                    "encoding: raw\ndata file: pipe.raw\n");
                      }});
    for (const HostileInput& input : inputs) {
        if (input.prepare) {
            input.prepare(output);
        }
        expectHostileRefused(input, output, old);
    }
}

// Standard output that is the volume file itself (`>> scan.nrrd`) is refused too,
// and the file is left as it was.
TEST(MarchingCubesMesh, StandardOutputOntoTheInputIsRefused) {
    ScratchFolder folder;
    const std::string volume = folder.file("scan.nrrd");
    const std::string content = "NRRD0004\nnot read\n";
    writeText(volume, content);
    ToolSetting setting;
    setting.outputDescriptor = open(volume.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(setting.outputDescriptor, 0);
    const ToolRun run = runTool({volume}, setting);
    close(setting.outputDescriptor);
    expectRefusal(run, "cannot write to standard output: it is the input " + volume + "\n");
    EXPECT_EQ(fileBytes(volume), content);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"scan.nrrd"});
}

TEST(MarchingCubesMesh, DataFilesOutsideTheHeadersFolderNeedDataAnywhere) {
    REQUIRE_VOLUMES();
    const std::string header = volumeFolder() + "/anywhere/outside.nhdr";
    const ToolRun confined = runTool({header, "--stats"});
    EXPECT_EQ(confined.status, 2);
    EXPECT_EQ(confined.out, "");
    EXPECT_EQ(confined.err, "marching-cubes-mesh: " + header + ": data file '" + volumeFolder() +
                                "/anywhere/../outside.raw' is outside the header's folder "
                                "(--data-anywhere allows that)\n");
    const ToolRun anywhere = runTool({header, "--stats", "--data-anywhere"});
    ASSERT_EQ(anywhere.status, 0) << anywhere.err;
    EXPECT_EQ(statsRows(anywhere.out)["dimensions"], "8 x 7 x 6");
}

TEST(MarchingCubesMesh, WatertightMeshesAreClosed) {
    struct Case {
        const char* surface;
        const char* cell;
        const char* euler;
        const char* closed;
        // The sphere and the torus against their exact area; none for the others.
        const char* areaError;
        // --threads, when given, and the thread row: none unless the planes' memory
        // cut the threads down (446 points a plane leave all 16 to run).
        const char* threads = nullptr;
        const char* threadRow = nullptr;
    };
    const Case cases[] = {
        {"sphere", "0.03", "2", "yes", "-1.496e-03"},
        {"sphere", "0.0125", "2", "yes", "-2.604e-04", "4"},
        {"sphere", "0.0045", "2", "yes", "-3.370e-05", "16"},
        {"torus", "0.03", "0", "yes", "-2.828e-03"},
        {"torus", "0.0125", "0", "yes", "-4.881e-04"},
        {"cone", "0.05", "", "no", nullptr},
        {"spindle", "0.05", "", "no", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.surface) + " " + c.cell);
        std::vector<std::string> args = {c.surface, "--watertight", "--cell", c.cell, "--stats"};
        if (c.threads != nullptr) {
            args.insert(args.end(), {"--threads", c.threads});
        }
        const ToolRun stats = runTool(args);
        ASSERT_EQ(stats.status, 0) << stats.err;
        std::map<std::string, std::string> rows = statsRows(stats.out);
        EXPECT_EQ(rows.count("threads"), c.threadRow != nullptr ? 1u : 0u);
        if (c.threadRow != nullptr) {
            EXPECT_EQ(rows["threads"], c.threadRow);
        }
        EXPECT_EQ(rows["closed"], c.closed);
        if (*c.euler != '\0') {
            EXPECT_EQ(rows["Euler characteristic"], c.euler);
        }
        EXPECT_EQ(rows["surface"], c.surface);
        EXPECT_EQ(rows.count("analytic area"), c.areaError != nullptr ? 1u : 0u);
        if (c.areaError != nullptr) {
            EXPECT_EQ(rows["area error"], c.areaError);
        }
        // The file itself: shared vertices, every edge matched by its opposite.
        const ToolRun run = runTool({c.surface, "--watertight", "--cell", c.cell});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string comment =
            std::string("# ") + c.surface + " from marching-cubes-mesh --watertight, cell size ";
        EXPECT_EQ(run.out.compare(0, comment.size(), comment), 0) << run.out.substr(0, 100);
        const ReadMesh mesh = readObj(run.out);
        ASSERT_EQ(mesh.error, "");
        EXPECT_EQ(figuresOf(mesh).closed, std::string(c.closed) == "yes");
    }
}

TEST(MarchingCubesMesh, IntegerVolumesAreClosedAtEveryLevel) {
    REQUIRE_VOLUMES();
    // Samples exactly at the level are outside, on every edge and in every cell, and
    // the crossings snapped onto a corner share its vertex only where the surface stays
    // a manifold: at each integer level the mesh is closed, with one fan round every
    // vertex, on every thread count alike. The bytes of four values in a border of
    // zeros have saddles, rings and edges at every level, and their mesh there has the
    // topology it has half a step above, where no sample is near the level; the ball
    // of bytes is cut at each of its 255 levels.
    struct Case {
        const char* file;
        int highest;
        std::vector<const char*> threads;
        bool halfAbove;
    };
    const Case cases[] = {{"ties_uint8.nrrd", 3, {"1", "3", "8"}, true},
                          {"ball_uint8.nrrd", 255, {"1"}, false}};
    for (const Case& c : cases) {
        const std::string path = volumeFolder() + "/" + c.file;
        for (int level = 0; level < c.highest; ++level) {
            SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(level));
            std::vector<std::string> levels = {std::to_string(level)};
            if (c.halfAbove) {
                levels.push_back(std::to_string(level) + ".5");
            }
            std::vector<std::string> euler;
            for (const std::string& at : levels) {
                std::string first;
                for (const char* threads : c.threads) {
                    SCOPED_TRACE(at + " on " + threads);
                    const ToolRun stats =
                        runTool({path, "--iso", at, "--stats", "--threads", threads});
                    ASSERT_EQ(stats.status, 0) << stats.err;
                    std::map<std::string, std::string> rows = statsRows(stats.out);
                    EXPECT_EQ(rows["closed"], "yes");
                    euler.push_back(rows["Euler characteristic"]);
                    if (c.threads.size() == 1) {
                        continue;
                    }
                    const ToolRun mesh = runTool({path, "--iso", at, "--threads", threads});
                    ASSERT_EQ(mesh.status, 0) << mesh.err;
                    if (first.empty()) {
                        first = mesh.out;
                        EXPECT_TRUE(figuresOf(readObj(mesh.out)).closed);
                    } else {
                        EXPECT_TRUE(mesh.out == first);
                    }
                }
            }
            EXPECT_EQ(std::count(euler.begin(), euler.end(), euler[0]),
                      std::ptrdiff_t(euler.size()));
        }
    }
}

TEST(MarchingCubesMesh, NormalsPointOutOfTheInside) {
    struct Case {
        std::vector<std::string> args;
        // +1 where the normals point away from the centre, -1 towards it.
        double side;
    };
    const Case cases[] = {
        {{"sphere", "--watertight", "--normals", "--cell", "0.03"}, 1.0},
        {{"sphere", "--watertight", "--normals", "--inside", "above"}, -1.0},
    };
    for (const Case& c : cases) {
        for (const FormatCase& format : {formatCases[0], formatCases[1]}) {
            SCOPED_TRACE(c.args.back() + " " + format.name);
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--format", format.name});
            const ToolRun run = runTool(args);
            ASSERT_EQ(run.status, 0) << run.err;
            const ReadMesh mesh = format.read(run.out);
            ASSERT_EQ(mesh.error, "");
            ASSERT_EQ(mesh.vertexNormals.size(), mesh.vertices.size());
            ASSERT_GT(mesh.vertices.size(), 100u);
            for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
                const Point& n = mesh.vertexNormals[i];
                const Point& p = mesh.vertices[i];
                const double length =
                    std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
                ASSERT_NEAR(length, 1.0, 1e-6);
                // On the sphere the gradient is the radius: the normal is p / |p|.
                const double radius =
                    std::sqrt(double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z);
                const double along =
                    (double(n.x) * p.x + double(n.y) * p.y + double(n.z) * p.z) / radius;
                ASSERT_GT(c.side * along, 0.99) << i;
            }
        }
    }
}

TEST(MarchingCubesMesh, VolumeStatsDescribeTheFileAndTheRun) {
    REQUIRE_VOLUMES();
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> rows;
    };
    const Case cases[] = {
        {{"ball_uint8.nrrd"},
         {{"dimensions", "40 x 30 x 20"},
          {"sample type", "uint8"},
          {"spacing", "0.5 0.75 1.25"},
          {"origin", "-9.75 -10.875 -11.875"},
          {"value range", "0 to 255"},
          {"iso level", "127.5 (middle of the value range)"},
          {"cells", "21489"},
          {"skipped (NaN or inf)", "0"},
          {"closed", "yes"},
          {"Euler characteristic", "2"}}},
        {{"ball_flipped.nrrd"}, {{"spacing", "0.5 -0.75 1.25"}}},
        {{"ball_nan.nrrd", "--iso", "0", "--inside", "below"},
         {{"sample type", "double"},
          {"iso level", "0"},
          {"cells", "336"},
          {"skipped (NaN or inf)", "8"},
          {"closed", "no"},
          {"Euler characteristic", "1"}}},
        {{"ball_inf.nrrd", "--iso", "0", "--inside", "below"},
         {{"iso level", "0"},
          {"skipped (NaN or inf)", "9"},
          {"closed", "no"},
          {"Euler characteristic", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args[0] = volumeFolder() + "/" + args[0];
        args.push_back("--stats");
        const ToolRun run = runTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> rows = statsRows(run.out);
        EXPECT_EQ(rows["volume"], args[0]);
        for (const auto& [label, value] : c.rows) {
            EXPECT_EQ(rows[label], value) << label;
        }
        // The phases that ran, timed (the write as if the mesh were written), and the
        // memory: the peak at most what the kernel counted when the run ended, the
        // mapped files' pages (the program's own at least) at most the peak.
        for (const char* phase : {"time read", "time extract", "time write"}) {
            EXPECT_NE(rows[phase].find(" s"), std::string::npos) << phase;
        }
        const double peak = std::atof(rows["memory peak"].c_str());
        const double mapped = std::atof(rows["memory mapped files"].c_str());
        EXPECT_NE(rows["memory peak"].find(" MB"), std::string::npos);
        EXPECT_GT(peak, 1.0);
        EXPECT_LE(peak, double(run.peakResidentKiB) * 1024.0 / 1e6 + 0.05);
        EXPECT_GT(mapped, 0.0);
        EXPECT_LE(mapped, peak);
        // The mesh itself: every position and normal a finite number.
        args.back() = "--normals";
        const ToolRun mesh = runTool(args);
        ASSERT_EQ(mesh.status, 0) << mesh.err;
        const ReadMesh read = readObj(mesh.out);
        ASSERT_EQ(read.error, "");
        for (const auto& points : {read.vertices, read.vertexNormals}) {
            for (const Point& p : points) {
                ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
            }
        }
    }
}

TEST(MarchingCubesMesh, ScanOptionsShowTheFrameTurnTheSpaceAndCloseTheSurface) {
    REQUIRE_VOLUMES();
    const std::string ball = volumeFolder() + "/ball_uint8.nrrd";
    const std::string torus = volumeFolder() + "/torus_float.nrrd";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> rows;
    };
    const Case cases[] = {
        {{ball},
         {{"space", "RAS"},
          {"frame source", "space directions and space origin"},
          {"index to world", "0.5 0 0 -9.75"},
          {"handedness", "right"},
          {"origin", "-9.75 -10.875 -11.875"}}},
        {{volumeFolder() + "/ball_flipped.nrrd"}, {{"space", "unknown"}, {"handedness", "left"}}},
        // A half turn about z: still right-handed.
        {{ball, "--space", "LPS"},
         {{"space", "LPS"},
          {"index to world", "-0.5 0 0 9.75"},
          {"handedness", "right"},
          {"origin", "9.75 10.875 -11.875"},
          {"note", "positions turned from RAS into LPS: x and y negated"}}},
        // Cut by every side of the box at this level: capped, closed, a sphere.
        {{torus, "--iso", "1", "--close"}, {{"closed", "yes"}, {"Euler characteristic", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        std::vector<std::string> args = c.args;
        args.push_back("--stats");
        const ToolRun run = runTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> rows = statsRows(run.out);
        for (const auto& [label, value] : c.rows) {
            EXPECT_EQ(rows[label], value) << label;
        }
    }

    // The mesh in LPS is the RAS one with x and y negated; in its own space, unchanged.
    const ToolRun plain = runTool({ball});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(runTool({ball, "--space", "RAS"}).out, plain.out);
    const ReadMesh ras = readObj(plain.out);
    const ReadMesh lps = readObj(runTool({ball, "--space", "LPS"}).out);
    ASSERT_EQ(lps.vertices.size(), ras.vertices.size());
    ASSERT_FALSE(ras.vertices.empty());
    for (std::size_t v = 0; v < ras.vertices.size(); ++v) {
        ASSERT_EQ(lps.vertices[v].x, -ras.vertices[v].x);
        ASSERT_EQ(lps.vertices[v].y, -ras.vertices[v].y);
        ASSERT_EQ(lps.vertices[v].z, ras.vertices[v].z);
    }
    EXPECT_EQ(lps.faces, ras.faces);

    // A file that does not say its space is refused a turn.
    const std::string spacings = volumeFolder() + "/ball_spacings.nrrd";
    const ToolRun refused = runTool({spacings, "--space", "RAS"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "marching-cubes-mesh: " + spacings +
                               ": --space RAS needs a file that says which space its positions "
                               "are in, and this one does not\n");

    // The capped mesh is the same for every thread count, and counts its caps.
    const ToolRun one = runTool({torus, "--iso", "1", "--close", "--threads", "1", "--normals"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(runTool({torus, "--iso", "1", "--close", "--threads", "7", "--normals"}).out,
              one.out);
    const std::map<std::string, std::string> capped =
        statsRows(runTool({torus, "--iso", "1", "--close", "--stats"}).out);
    EXPECT_GT(std::atoll(capped.at("capping triangles").c_str()), 0);
    EXPECT_EQ(statsRows(runTool({ball, "--stats"}).out).count("capping triangles"), 0u);

    // Otsu's level, as scikit-image takes it on the samples as doubles.
    const std::string peer =
        commandOutput(std::string(MC_PYTHON) +
                      " -c \"import numpy as np; from skimage.filters import threshold_otsu; "
                      "a = np.fromfile('" +
                      torus + ".f64'); print(repr(float(threshold_otsu(a[np.isfinite(a)]))))\"");
    const std::map<std::string, std::string> otsu =
        statsRows(runTool({torus, "--iso", "otsu", "--stats"}).out);
    ASSERT_NE(peer.find("\nexit 0"), std::string::npos) << peer;
    EXPECT_EQ(std::strtod(otsu.at("iso level").c_str(), nullptr),
              std::strtod(peer.c_str(), nullptr))
        << otsu.at("iso level") << " against " << peer;
    EXPECT_NE(otsu.at("iso level").find(" (Otsu's threshold of the samples)"), std::string::npos);
}
