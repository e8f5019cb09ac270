// The command line read into options: what each mode takes, what it refuses and
// why, and the defaults that depend on the mode.
#include "tools/mesh_options.h"

#include "field/surface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string parse(std::vector<std::string> args, MeshOptions& options) {
    args.insert(args.begin(), "marching-cubes-mesh");
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    return parseMeshOptions(int(argv.size()), argv.data(), options);
}

} // namespace

TEST(MeshOptions, ModesAndTheirDefaults) {
    struct Case {
        std::vector<std::string> args;
        MeshMode mode;
        int surface;
        const char* volume;
        bool insideAbove;
        bool isoGiven;
        double iso;
        int threads;
    };
    const Case cases[] = {
        {{"sphere"}, MeshMode::Viewer, Sphere, "", false, false, 0.0, 0},
        {{"torus", "--watertight"}, MeshMode::Lattice, Torus, "", false, false, 0.0, 0},
        {{"--watertight", "cone", "--inside", "above"},
         MeshMode::Lattice,
         Cone,
         "",
         true,
         false,
         0.0,
         0},
        {{"spindle", "--threads", "3", "--iso=0.25"},
         MeshMode::Viewer,
         Spindle,
         "",
         false,
         true,
         0.25,
         3},
        {{"head.nrrd"}, MeshMode::Volume, 0, "head.nrrd", true, false, 0.0, 0},
        {{"scan.NHDR", "--inside=below", "--iso", "-3"},
         MeshMode::Volume,
         0,
         "scan.NHDR",
         false,
         true,
         -3.0,
         0},
        // More threads than cores is allowed.
        {{"a/b.nrrd", "--threads=1000", "--watertight"},
         MeshMode::Volume,
         0,
         "a/b.nrrd",
         true,
         false,
         0.0,
         1000},
        // After "--" a name that starts with a dash is a file.
        {{"--", "-odd.nrrd"}, MeshMode::Volume, 0, "-odd.nrrd", true, false, 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ...");
        MeshOptions options;
        ASSERT_EQ(parse(c.args, options), "");
        EXPECT_EQ(options.mode, c.mode);
        EXPECT_EQ(options.volumePath, c.volume);
        if (c.mode != MeshMode::Volume) {
            EXPECT_EQ(options.surface, c.surface);
        }
        EXPECT_EQ(options.insideAbove, c.insideAbove);
        EXPECT_EQ(options.isoGiven, c.isoGiven);
        EXPECT_EQ(options.isoLevel, c.iso);
        EXPECT_EQ(options.threads, c.threads);
    }
}

TEST(MeshOptions, FlagsAndValues) {
    MeshOptions options;
    ASSERT_EQ(parse({"torus", "--watertight", "--normals", "--quiet", "--stats", "--weld",
                     "--format=ply", "--output", "t.ply", "--cell", "0.0125"},
                    options),
              "");
    EXPECT_TRUE(options.normals);
    EXPECT_TRUE(options.quiet);
    EXPECT_TRUE(options.stats);
    EXPECT_TRUE(options.weld);
    EXPECT_EQ(options.format, MeshFormat::Ply);
    EXPECT_EQ(options.output, "t.ply");
    EXPECT_EQ(options.cellSize, 0.0125f);

    // Help wins over anything after it, even a bad option.
    MeshOptions help;
    EXPECT_EQ(parse({"--help", "--bogus"}, help), "");
    EXPECT_TRUE(help.help);
}

TEST(MeshOptions, RefusalsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        const char* complaint;
    };
    const Case cases[] = {
        {{},
         "no surface given: choose sphere, torus, cone or spindle, or a volume file "
         "(see --help)"},
        {{"cube"},
         "unknown surface 'cube': choose sphere, torus, cone or spindle, or a volume "
         "file (.nrrd or .nhdr)"},
        {{"sphere", "a.nrrd"}, "more than one surface or volume: 'sphere' and 'a.nrrd'"},
        {{"--threads", "0", "sphere"}, "thread count '0' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", "-2"}, "thread count '-2' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", "four"}, "thread count 'four' is not a whole number"},
        {{"sphere", "--threads", "2.5"}, "thread count '2.5' is not a whole number"},
        {{"sphere", "--threads", "1025"}, "thread count '1025' is not a whole number"},
        {{"sphere", "--threads", "99999999999999999999"}, "thread count '99999999999999999999'"},
        {{"sphere", "--threads", ""}, "thread count '' is not a whole number"},
        {{"sphere", "--threads"}, "--threads needs a value"},
        {{"sphere", "--inside", "out", "--watertight"},
         "unknown inside 'out': choose above or "
         "below"},
        {{"sphere", "--normals"}, "--normals needs --watertight (or a volume)"},
        {{"sphere", "--inside", "above"}, "--inside needs --watertight (or a volume)"},
        {{"a.nrrd", "--normals", "--format", "stl"}, "--normals needs obj or ply"},
        {{"a.nrrd", "--cell", "0.1"}, "--cell is for the built-in surfaces"},
        {{"sphere", "--cell", "0.004"},
         "cell size 0.00400000019 makes more than 100000000 cells "
         "(--watertight takes up to 1000000000)"},
        {{"sphere", "--watertight", "--cell", "0.0019"}, "makes more than 1000000000 cells"},
        {{"sphere", "--cell", "1e-30"},
         "cell size 1e-30 makes more than 100000000 "
         "cells"},
        // The overflow of the field does not depend on the iso level.
        {{"cone", "--cell", "1e19"}, "cell size 9.99999998e+18 is too large: the field overflows"},
        {{"cone", "--cell", "1e19", "--iso", "1"}, "cell size 9.99999998e+18 is too large"},
        {{"spindle", "--cell", "1e10", "--watertight"}, "cell size 1e+10 is too large"},
        {{"sphere", "--cell", "1e20"}, "is too large"},
        {{"sphere", "-q"}, "unknown option '-q' (see --help)"},
    };
    for (const Case& c : cases) {
        MeshOptions options;
        const std::string complaint = parse(c.args, options);
        SCOPED_TRACE(complaint);
        EXPECT_NE(complaint.find(c.complaint), std::string::npos);
    }
}

TEST(MeshOptions, LargestCellsWhoseFieldStaysFinite) {
    // A cell of 2 or more is one cell with its far corners at -1 + h: the field is
    // finite up to where the squares (or the spindle's fourth powers) overflow.
    struct Case {
        int surface;
        float finite;
        float overflowing;
    };
    for (const Case& c : {Case{Sphere, 1e19f, 2e19f}, Case{Torus, 1e19f, 2e19f},
                          Case{Cone, 5e18f, 1e19f}, Case{Spindle, 1e9f, 1e10f}}) {
        SCOPED_TRACE(c.surface);
        EXPECT_TRUE(fieldFiniteOnGrid(c.surface, 0.05f));
        EXPECT_TRUE(fieldFiniteOnGrid(c.surface, 2.0f));
        EXPECT_TRUE(fieldFiniteOnGrid(c.surface, c.finite));
        EXPECT_FALSE(fieldFiniteOnGrid(c.surface, c.overflowing));
    }
}
