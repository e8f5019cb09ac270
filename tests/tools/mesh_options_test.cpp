// The command line read into options: what each mode takes, what it refuses and
// why, and the defaults that depend on the mode.
#include "tools/mesh_options.h"

#include "field/surface.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Puts the program's name in front, since parsing starts after argv[0], and hands back the
// complaint as it comes: an empty string means the line was accepted. args is taken by value, so
// the insertion leaves the caller's table row as it was. An empty args becomes a command line of
// one word, which is how the case of no surface at all is tested.
std::string parse(std::vector<std::string> args, MeshOptions& options) {
    args.insert(args.begin(), "marching-cubes-mesh");
    // Borrows the characters of the strings in args. The name has to be inserted before this list
    // is filled: an insertion afterwards would move the strings and could leave these pointers
    // dangling.
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    // The count includes the program's name, so {"sphere"} arrives as 2. No null pointer follows
    // the last word, unlike the argv of main, so the count alone marks the end.
    return parseMeshOptions(int(argv.size()), argv.data(), options);
}

} // namespace

// Each row is parsed into fresh options and the fields that depend on the mode are compared. A
// built-in surface gives ViewerExact, adding --watertight gives Lattice, and a file gives Volume
// with or without --watertight.
TEST(MeshOptions, ModesAndTheirDefaults) {
    struct Case {
        std::vector<std::string> args;
        MeshMode mode;
        // Filled with 0 in the Volume rows merely to complete the row; the loop does not compare
        // it there.
        int surface;
        const char* volume;
        // False by default for the built-in surfaces and true for a volume. --inside overrides it
        // both ways: the cone row turns it on, the scan.NHDR row turns it off.
        bool insideAbove;
        // Tells a level that was asked for from the default, which iso alone cannot do, because
        // 0.0 is also a level a user may give.
        bool isoGiven;
        double iso;
        // 0 stands for no --threads on the line. It cannot be confused with a request, since the
        // accepted range starts at 1.
        int threads;
    };
    // Options stand before and after the name, and values come both as the next word and after
    // "=". In "--iso", "-3" the next word is taken as the value although it starts with a dash,
    // giving -3.0 rather than an unknown option.
    const Case cases[] = {
        {{"sphere"}, MeshMode::ViewerExact, Sphere, "", false, false, 0.0, 0},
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
         MeshMode::ViewerExact,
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
        // A name that looks like a path is a volume, whatever its extension: the
        // reader says what it is not.
        {{"brain.nii"}, MeshMode::Volume, 0, "brain.nii", true, false, 0.0, 0},
        {{"scans/cube"}, MeshMode::Volume, 0, "scans/cube", true, false, 0.0, 0},
        // After "--" a name that starts with a dash is a file.
        {{"--", "-odd.nrrd"}, MeshMode::Volume, 0, "-odd.nrrd", true, false, 0.0, 0},
        // The ends of the thread range.
        {{"sphere", "--threads", "1024"},
         MeshMode::ViewerExact,
         Sphere,
         "",
         false,
         false,
         0.0,
         1024},
        {{"sphere", "--threads=1"}, MeshMode::ViewerExact, Sphere, "", false, false, 0.0, 1},
        // The finest cells each mode takes: 464 positions a side (99897344 cells) for
        // the viewer's pass, 1000 (exactly 10^9) for the lattice.
        {{"sphere", "--cell", "0.004315"}, MeshMode::ViewerExact, Sphere, "", false, false, 0.0, 0},
        {{"sphere", "--watertight", "--cell", "0.0020001"},
         MeshMode::Lattice,
         Sphere,
         "",
         false,
         false,
         0.0,
         0},
    };
    for (const Case& c : cases) {
        // front() needs at least one argument, which each row has. It is the first word and not
        // always the name, and several rows begin with "sphere", so the trace narrows a failure
        // down without always singling out the row.
        SCOPED_TRACE(c.args.front() + " ...");
        MeshOptions options;
        // A refused row ends the whole test here, because the fields of options that were not
        // accepted would only add misleading failures.
        ASSERT_EQ(parse(c.args, options), "");
        EXPECT_EQ(options.mode, c.mode);
        EXPECT_EQ(options.volumePath, c.volume);
        // A volume has no built-in surface, so its row has nothing to compare.
        if (c.mode != MeshMode::Volume) {
            EXPECT_EQ(options.surface, c.surface);
        }
        EXPECT_EQ(options.insideAbove, c.insideAbove);
        EXPECT_EQ(options.isoGiven, c.isoGiven);
        // Compared exactly, which works because the levels in the table (0, 0.25 and -3) have
        // exact binary forms.
        EXPECT_EQ(options.isoLevel, c.iso);
        EXPECT_EQ(options.threads, c.threads);
    }
}

// A bare word is a volume when it names something in the working folder; one that
// names nothing is a surface's typo, and a surface's name stays the surface.
TEST(MeshOptions, AnExistingFileIsAVolumeWhateverItsName) {
    // Shows the order in which a bare word is resolved: built-in surface first, then an existing
    // file, then a complaint. Files named "cube" and "sphere" are created, while "cubes" is left
    // without one.
    ScratchFolder folder;
    // The text is no volume, and the parse still accepts it: what counts at this stage is that the
    // file exists, not what it holds. The refusals test expects the same word "cube" to be an
    // unknown surface, so that test needs a working folder without such a file.
    writeText(folder.file("cube"), "not a volume\n");
    writeText(folder.file("sphere"), "not a volume either\n");
    // The working folder belongs to the whole process. It is noted before the change so that it
    // can be put back; otherwise later tests would resolve their relative names in the scratch
    // folder.
    const std::string here = std::filesystem::current_path().string();
    std::filesystem::current_path(folder.path());
    MeshOptions cube;
    const std::string cubeComplaint = parse({"cube"}, cube);
    MeshOptions sphere;
    const std::string sphereComplaint = parse({"sphere"}, sphere);
    MeshOptions typo;
    // Must run before the folder is restored, like the two parses above, so that the complaint is
    // about a name missing beside real files.
    const std::string typoComplaint = parse({"cubes"}, typo);
    // The complaints were kept in strings so that the folder is restored before anything is
    // checked.
    std::filesystem::current_path(here);
    EXPECT_EQ(cubeComplaint, "");
    EXPECT_EQ(cube.mode, MeshMode::Volume);
    EXPECT_EQ(cube.volumePath, "cube");
    EXPECT_EQ(sphereComplaint, "");
    EXPECT_EQ(sphere.mode, MeshMode::ViewerExact);
    EXPECT_EQ(sphere.surface, Sphere);
    EXPECT_EQ(typoComplaint, "unknown surface 'cubes': choose sphere, torus, cone or spindle, "
                             "or a volume file (.nrrd or .nhdr)");
}

// Parses a few accepted lines, each into its own options, and reads back flags and values. Options
// of an earlier line are used again further down to show what a field holds when its option is
// absent.
TEST(MeshOptions, FlagsAndValues) {
    MeshOptions options;
    // The combination has to satisfy the rules between options as well: --normals is accepted
    // because of --watertight and ply, --format=ply agrees with t.ply, and a cell of 0.0125 makes
    // about 160 positions a side, some four million cells, far below the lattice's limit.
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
    // The expected value needs its f suffix. 0.0125 has no exact binary form, so the float stored
    // here differs from the double 0.0125 and an exact comparison with that would fail.
    EXPECT_EQ(options.cellSize, 0.0125f);
    EXPECT_FALSE(options.dataAnywhere);
    MeshOptions anywhere;
    ASSERT_EQ(parse({"--data-anywhere", "scan.nhdr"}, anywhere), "");
    EXPECT_TRUE(anywhere.dataAnywhere);
    MeshOptions series;
    // The slash makes "scans/head" a volume without any such folder having to exist. The series is
    // 21 digits and dots, within the 64 allowed.
    ASSERT_EQ(parse({"scans/head", "--series", "1.2.840.113619.2.55.3"}, series), "");
    EXPECT_EQ(series.series, "1.2.840.113619.2.55.3");
    // Looks at the line parsed without --frame. The flag is needed beside the number because frame
    // 0 is a valid request.
    EXPECT_FALSE(anywhere.frameGiven);
    MeshOptions frame;
    ASSERT_EQ(parse({"series.nii.gz", "--frame", "12"}, frame), "");
    EXPECT_EQ(frame.frame, 12);
    EXPECT_TRUE(frame.frameGiven);
    MeshOptions precise;
    ASSERT_EQ(parse({"a.nrrd", "--precision", "double"}, precise), "");
    EXPECT_EQ(precise.precision, Precision::Double);
    MeshOptions scan;
    ASSERT_EQ(parse({"a.nii", "--iso", "otsu", "--close", "--space", "LPS"}, scan), "");
    // "otsu" counts as a given level, so isoGiven is set along with isoOtsu. Code that reads
    // isoGiven has to look at isoOtsu too before it takes isoLevel as the user's number.
    EXPECT_TRUE(scan.isoOtsu && scan.isoGiven && scan.close);
    EXPECT_EQ(scan.space, "LPS");
    // The --precision line used none of these options, so this pins their defaults: both flags off
    // and an empty space.
    EXPECT_FALSE(precise.isoOtsu || precise.close || !precise.space.empty());

    // Help wins over anything after it, even a bad option.
    for (const char* name : {"--help", "-h"}) {
        MeshOptions help;
        // Two complaints are suppressed here: --bogus is an unknown option, and no surface is
        // named. An empty result therefore shows that help ends the parse before either is
        // noticed.
        EXPECT_EQ(parse({name, "--bogus"}, help), "") << name;
        EXPECT_TRUE(help.help) << name;
    }
}

// The last extension of the output's file name decides, in any letter case: Head.PLY gives ply.
// The name mesh.stl.txt ends in .txt, and in mesh.stl/x the extension belongs to the folder, so
// both fall back to --format, which is obj when not given.
TEST(MeshOptions, TheOutputsExtensionChoosesTheFormat) {
    struct Case {
        std::vector<std::string> args;
        MeshFormat format;
    };
    const Case cases[] = {
        {{"sphere", "-o", "head.stl"}, MeshFormat::Stl},
        {{"sphere", "--output=scans/Head.PLY"}, MeshFormat::Ply},
        {{"sphere", "-o", "x.Obj", "--format", "obj"}, MeshFormat::Obj},
        {{"sphere", "--format", "ply", "-o", "x.ply"}, MeshFormat::Ply},
        // A name without one of the three extensions leaves it to --format.
        {{"sphere", "-o", "mesh"}, MeshFormat::Obj},
        {{"sphere", "-o", "mesh.stl.txt"}, MeshFormat::Obj},
        {{"sphere", "-o", "mesh.stl/x"}, MeshFormat::Obj},
        {{"sphere", "--format", "stl", "-o", "/dev/null"}, MeshFormat::Stl},
        {{"sphere", "--format", "ply"}, MeshFormat::Ply},
    };
    for (const Case& c : cases) {
        // The last word is the output's name or the format, which tells these rows apart better
        // than the first word, "sphere" in all of them.
        SCOPED_TRACE(c.args.back());
        MeshOptions options;
        ASSERT_EQ(parse(c.args, options), "");
        EXPECT_EQ(options.format, c.format);
    }
}

// Compares whole complaints, so a change of wording, quoting or number format in the parser has to
// be made here too. A row with more than one thing to complain about also fixes which complaint
// comes first.
TEST(MeshOptions, RefusalsSayWhatIsWrong) {
    struct Case {
        // The words after the program's name; the first row has none.
        std::vector<std::string> args;
        // The complaint quotes the user's own text for a malformed value. For a cell size that is
        // well formed but unusable it prints the stored float with nine significant digits, which
        // is why 0.004 comes back as 0.00400000019.
        const char* complaint;
    };
    // Order matters where checks meet. In the row with two --iso and a --cell of 0, the repeated
    // --iso is reported because the words are read from left to right and the bad cell comes
    // later. Memory sizes must also fit 64 bits: 99999999T is about 1.1e20 bytes, beyond the
    // 9.2e18 a signed 64-bit integer holds. The hint about --watertight appears only when that
    // mode would accept the cell: 0.0020001 gets it, 0.002 does not, as 1001 positions a side make
    // 1003003001 cells.
    const Case cases[] = {
        {{},
         "no surface given: choose sphere, torus, cone or spindle, or a volume file "
         "(see --help)"},
        {{"cube"},
         "unknown surface 'cube': choose sphere, torus, cone or spindle, or a volume "
         "file (.nrrd or .nhdr)"},
        {{"sphere", "a.nrrd"}, "more than one surface or volume: 'sphere' and 'a.nrrd'"},
        {{"a.nrrd", "b.nhdr"}, "more than one surface or volume: 'a.nrrd' and 'b.nhdr'"},
        // Only the first "--" ends the options: a second one is a name.
        {{"--", "--", "sphere"},
         "unknown surface '--': choose sphere, torus, cone or spindle, or a volume file "
         "(.nrrd or .nhdr)"},
        {{"--threads", "0", "sphere"}, "thread count '0' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", "-2"}, "thread count '-2' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", "four"},
         "thread count 'four' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", "2.5"}, "thread count '2.5' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", "1025"},
         "thread count '1025' is not a whole number from 1 to 1024"},
        {{"sphere", "--watertight", "--memory", "512K"},
         "memory size '512K' is not a size from 1M: bytes, or a whole number with K, M, G or T"},
        {{"sphere", "--watertight", "--memory", "1.5G"},
         "memory size '1.5G' is not a size from 1M: bytes, or a whole number with K, M, G or T"},
        {{"sphere", "--watertight", "--memory", "99999999T"},
         "memory size '99999999T' is not a size from 1M: bytes, or a whole number with K, M, G "
         "or T"},
        {{"sphere", "--memory", "1G"},
         "--memory is for the lattice runs (a volume, or --watertight): the viewer's pass is "
         "made in memory"},
        // Decimal only: no hexadecimal or octal prefix.
        {{"sphere", "--threads", "0x10"},
         "thread count '0x10' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", "99999999999999999999"},
         "thread count '99999999999999999999' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads", ""}, "thread count '' is not a whole number from 1 to 1024"},
        {{"sphere", "--threads"}, "--threads needs a value"},
        {{"sphere", "--iso", "0.5x"}, "iso level '0.5x' is not a finite number"},
        {{"sphere", "--iso", " 0.5"}, "iso level ' 0.5' is not a finite number"},
        {{"sphere", "--iso="}, "iso level '' is not a finite number"},
        {{"sphere", "--iso", "inf"}, "iso level 'inf' is not a finite number"},
        {{"sphere", "--iso", "nan"}, "iso level 'nan' is not a finite number"},
        {{"sphere", "--iso", "1e999"}, "iso level '1e999' is not a finite number"},
        {{"sphere", "--cell", "0"},
         "cell size '0' is not a positive finite single-precision number"},
        {{"sphere", "--cell", "-0.1"},
         "cell size '-0.1' is not a positive finite single-precision number"},
        {{"sphere", "--cell", "0.1x"},
         "cell size '0.1x' is not a positive finite single-precision number"},
        // Finite as a double, infinite as a float.
        {{"sphere", "--cell", "1e39"},
         "cell size '1e39' is not a positive finite single-precision number"},
        {{"sphere", "--cell", "nan"},
         "cell size 'nan' is not a positive finite single-precision number"},
        {{"sphere", "--format", "OBJ"}, "unknown format 'OBJ': choose obj, ply or stl"},
        {{"sphere", "--format="}, "unknown format '': choose obj, ply or stl"},
        {{"sphere", "--inside", "out", "--watertight"},
         "unknown inside 'out': choose above or below"},
        {{"sphere", "-o", ""}, "-o needs a file name"},
        {{"sphere", "--output="}, "--output needs a file name"},
        {{"sphere", "--normals"},
         "--normals needs --watertight (or a volume): the viewer's triangles share no "
         "vertices to smooth over"},
        {{"sphere", "--inside", "above"},
         "--inside needs --watertight (or a volume): the viewer's triangles keep the "
         "viewer's orientation"},
        {{"a.nrrd", "--normals", "--format", "stl"},
         "--normals needs obj or ply: STL holds one normal per face"},
        {{"sphere", "--precision", "single"}, "unknown precision 'single': choose float or double"},
        {{"sphere", "--precision"}, "--precision needs a value"},
        {{"a.nrrd", "--format", "stl", "--precision=double"},
         "--precision double needs obj or ply: STL holds float coordinates only"},
        {{"a.nrrd", "--cell", "0.1"},
         "--cell is for the built-in surfaces: a volume is cut on its own samples"},
        {{"sphere", "--watertight", "--data-anywhere"},
         "--data-anywhere is for a volume file: the built-in surfaces read no data"},
        {{"sphere", "--series", "1.2.3"},
         "--series is for a DICOM folder: the built-in surfaces have no series"},
        {{"scans/head", "--series", "AX T1"},
         "series 'AX T1' is not a DICOM UID (digits and dots, at most 64 of them)"},
        {{"sphere", "--frame", "1"},
         "--frame is for a four-dimensional volume file: the built-in surfaces have one volume"},
        {{"a.nii", "--frame", "-1"}, "frame '-1' is not a whole number from 0"},
        {{"a.nii", "--frame", "1.5"}, "frame '1.5' is not a whole number from 0"},
        {{"sphere", "--cell", "0.004"},
         "cell size 0.00400000019 makes more than 100000000 cells "
         "(--watertight takes up to 1000000000)"},
        // 465 positions a side, the fewest over 10^8 cells (464 are accepted).
        {{"sphere", "--cell", "0.00431"},
         "cell size 0.00431000022 makes more than 100000000 cells "
         "(--watertight takes up to 1000000000)"},
        // 1000 a side: exactly what --watertight takes; 1001: more.
        {{"sphere", "--cell", "0.0020001"},
         "cell size 0.00200009998 makes more than 100000000 cells "
         "(--watertight takes up to 1000000000)"},
        {{"sphere", "--cell", "0.002"}, "cell size 0.00200000009 makes more than 100000000 cells"},
        {{"sphere", "--watertight", "--cell", "0.002"},
         "cell size 0.00200000009 makes more than 1000000000 cells"},
        {{"sphere", "--watertight", "--cell", "0.0019"},
         "cell size 0.00190000003 makes more than 1000000000 cells"},
        {{"sphere", "--cell", "1e-30"}, "cell size 1e-30 makes more than 100000000 cells"},
        {{"sphere", "--watertight", "--cell", "1e-30"},
         "cell size 1e-30 makes more than 1000000000 cells"},
        // The overflow of the field does not depend on the iso level.
        {{"cone", "--cell", "1e19"},
         "cell size 9.99999998e+18 is too large: the field overflows at the cell corners"},
        {{"cone", "--cell", "1e19", "--iso", "1"},
         "cell size 9.99999998e+18 is too large: the field overflows at the cell corners"},
        {{"spindle", "--cell", "1e10", "--watertight"},
         "cell size 1e+10 is too large: the field overflows at the cell corners"},
        {{"sphere", "--cell", "1e20"},
         "cell size 1.00000002e+20 is too large: the field overflows at the cell corners"},
        {{"sphere", "-q"}, "unknown option '-q' (see --help)"},
        // A valued option is its name alone or its name and "=": never a prefix.
        {{"sphere", "--cells", "0.1"}, "unknown option '--cells' (see --help)"},
        {{"sphere", "-ofile"}, "unknown option '-ofile' (see --help)"},
        // The output's name and --format must agree.
        {{"sphere", "-o", "x.stl", "--format", "ply"},
         "--format ply does not match the output 'x.stl', whose name asks for stl"},
        {{"sphere", "--format=obj", "--output", "y.PLY"},
         "--format obj does not match the output 'y.PLY', whose name asks for ply"},
        {{"sphere", "--watertight", "--normals", "-o", "n.stl"},
         "--normals needs obj or ply: STL holds one normal per face"},
        // An option given twice, in either spelling, is refused at its second use.
        {{"sphere", "-o", "a.obj", "-o", "b.obj"}, "-o is given twice: 'a.obj' and 'b.obj'"},
        {{"sphere", "--output=a.obj", "-o", "a.obj"}, "-o is given twice: 'a.obj' and 'a.obj'"},
        {{"--iso", "1", "sphere", "--iso=-1", "--cell", "0"}, "--iso is given twice: '1' and '-1'"},
        {{"sphere", "--weld", "--stats", "--weld"}, "--weld is given twice"},
        // The scan options are for volumes, and --close not for label maps.
        {{"sphere", "--iso", "otsu"},
         "--iso otsu is for a volume file: the built-in surfaces are fields in the viewer's "
         "box, not samples of a scan"},
        {{"sphere", "--watertight", "--close"},
         "--close is for a volume file: the built-in surfaces are fields in the viewer's "
         "box, not samples of a scan"},
        {{"torus", "--space", "RAS"},
         "--space is for a volume file: the built-in surfaces are fields in the viewer's "
         "box, not samples of a scan"},
        {{"a.nrrd", "--space", "ras"}, "unknown space 'ras': choose RAS or LPS"},
        {{"a.nrrd", "--iso", "Otsu"}, "iso level 'Otsu' is not a finite number"},
        {{"a.nrrd", "--labels", "--close"},
         "--close is not for --labels: a label map's surfaces are closed at the border "
         "already"},
        {{"a.nrrd", "--labels", "--iso", "otsu"},
         "--iso is not for --labels: a label map's surfaces lie between its labels, "
         "sharing their vertices"},
        {{"a.nrrd", "--close", "--close"}, "--close is given twice"},
    };
    for (const Case& c : cases) {
        // Names the row by its expected complaint, since the first row has no arguments to show.
        SCOPED_TRACE(c.complaint);
        MeshOptions options;
        // Only the complaint is checked; what a refused line leaves in options is not promised
        // here. A mismatch does not stop the remaining rows.
        EXPECT_EQ(parse(c.args, options), c.complaint);
    }
}

TEST(MeshOptions, LargestCellsWhoseFieldStaysFinite) {
    // A cell of 2 or more is one cell with its far corners at -1 + h: the field is
    // finite up to where the squares (or the spindle's fourth powers) overflow.
    struct Case {
        int surface;
        // This size and the next bracket the limit without locating it. The sphere passes at 1e19,
        // whose square is 1e38, and fails at 2e19, whose square of 4e38 is beyond the largest
        // float, about 3.4e38.
        float finite;
        float overflowing;
    };
    // The cone's bracket is lower than the sphere's, so one limit for all surfaces would not do.
    // The spindle's is lower by far: (1e9)^4 is 1e36 and fits, (1e10)^4 is 1e40 and does not.
    for (const Case& c : {Case{Sphere, 1e19f, 2e19f}, Case{Torus, 1e19f, 2e19f},
                          Case{Cone, 5e18f, 1e19f}, Case{Spindle, 1e9f, 1e10f}}) {
        SCOPED_TRACE(c.surface);
        // An ordinary fine grid, then the cell of 2 whose far corner lies at -1 + 2 = 1, must pass
        // before the extremes say anything.
        EXPECT_TRUE(fieldFiniteOnGrid(c.surface, 0.05f));
        EXPECT_TRUE(fieldFiniteOnGrid(c.surface, 2.0f));
        EXPECT_TRUE(fieldFiniteOnGrid(c.surface, c.finite));
        EXPECT_FALSE(fieldFiniteOnGrid(c.surface, c.overflowing));
    }
}

// --memory's sizes: bytes, or a whole number of K, M, G or T, each a power of 1024.
TEST(MeshOptions, MemorySizesAreBytesOrPowersOf1024) {
    // The first two rows are the smallest size accepted, in both spellings. The shifts start from
    // a 64-bit value because 3 << 30 is 3221225472, more than a 32-bit int holds.
    const std::pair<const char*, std::int64_t> sizes[] = {
        {"1048576", std::int64_t(1) << 20},  {"1M", std::int64_t(1) << 20},
        {"1536K", std::int64_t(1536) << 10}, {"512M", std::int64_t(512) << 20},
        {"3G", std::int64_t(3) << 30},       {"2T", std::int64_t(2) << 40},
    };
    for (const auto& [text, bytes] : sizes) {
        // Starts at a value that no row expects, so a call that reported success without storing
        // anything would be caught.
        std::int64_t read = 0;
        EXPECT_EQ(readMemorySize(text, read), "") << text;
        EXPECT_EQ(read, bytes) << text;
    }
    // One malformation each: nothing at all, a unit without a number, one byte under 1M, a
    // lower-case unit, a letter after the unit, a sign, and a space inside.
    for (const char* refused : {"", "M", "1048575", "1m", "1MB", "-1M", "1 M"}) {
        // A marker that no accepted size could produce. Finding it unchanged shows that a refusal
        // leaves the caller's value alone.
        std::int64_t read = 7;
        EXPECT_NE(readMemorySize(refused, read), "") << refused;
        EXPECT_EQ(read, 7) << refused;
    }
}
