// marching-cubes-mesh --labels: the joint file holds every interface once with its two
// labels, each --split file is exactly the triangles of its label, turned out of it,
// on the joint file's positions; the files are the same for every thread count; the
// table's figures; and the refusals of what is no label map or no label run.
#include "tests/support/mesh_readers.h"
#include "tools/label_pattern.h"
#include "tools/mesh_options.h"
#include "tests/tools/label_volumes.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

#if MC_MESH_VOLUMES
#define REQUIRE_VOLUMES()
#else
#define REQUIRE_VOLUMES() GTEST_SKIP() << "the tool was built without teem: no volume files"
#endif

// Three labels in a box, meeting along lines and at points, one of them touching the
// border, and a single voxel of a fourth.
double junctions(std::int64_t x, std::int64_t y, std::int64_t z) {
    if (x == 5 && y == 0 && z == 0) {
        return 9;
    }
    if (x >= 1 && x <= 4 && y >= 1 && y <= 4 && z >= 1 && z <= 3) {
        return x <= 2 ? 1 : (y <= 2 ? 2 : 3);
    }
    return z == 4 && x < 4 ? 3 : 0;
}

const std::int64_t junctionSize[3] = {6, 6, 5};

struct JointPly {
    std::vector<std::array<std::uint32_t, 4>> positions; // float bits, and nothing
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<std::uint32_t, 3>> faces;
    std::vector<std::array<std::int32_t, 2>> sides; // back, front
    std::string error;
};

JointPly readJointPly(const std::string& bytes) {
    JointPly mesh;
    const std::size_t end = bytes.find("end_header\n");
    if (end == std::string::npos) {
        mesh.error = "no end_header";
        return mesh;
    }
    std::istringstream header(bytes.substr(0, end));
    std::string line;
    std::size_t vertices = 0;
    std::size_t faces = 0;
    std::vector<std::string> faceProperties;
    bool inFaces = false;
    while (std::getline(header, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "element") {
            std::string what;
            words >> what;
            inFaces = what == "face";
            (inFaces ? faces : vertices) = 0;
            words >> (inFaces ? faces : vertices);
        } else if (word == "property" && inFaces) {
            faceProperties.push_back(line);
        }
    }
    if (faceProperties != std::vector<std::string>{"property list uchar int vertex_indices",
                                                   "property int back", "property int front"}) {
        mesh.error = "unexpected face properties";
        return mesh;
    }
    const char* at = bytes.data() + end + 11;
    const char* stop = bytes.data() + bytes.size();
    if (std::size_t(stop - at) != vertices * 12 + faces * 21) {
        mesh.error = "wrong size";
        return mesh;
    }
    for (std::size_t v = 0; v < vertices; ++v, at += 12) {
        std::array<float, 3> p;
        std::memcpy(p.data(), at, 12);
        mesh.vertices.push_back(p);
    }
    for (std::size_t f = 0; f < faces; ++f, at += 21) {
        std::array<std::uint32_t, 3> face;
        std::array<std::int32_t, 2> side;
        std::memcpy(face.data(), at + 1, 12);
        std::memcpy(side.data(), at + 13, 8);
        mesh.faces.push_back(face);
        mesh.sides.push_back(side);
    }
    return mesh;
}

using Corner = std::array<float, 3>;
using Face = std::array<Corner, 3>;

// A face by its corners' positions, rotated to start at its least corner.
Face canonical(Face f) {
    const auto least = std::min_element(f.begin(), f.end()) - f.begin();
    std::rotate(f.begin(), f.begin() + least, f.end());
    return f;
}

Corner cornerOf(const Point& p) {
    return {p.x, p.y, p.z};
}

TEST(LabelTool, ListsReadNumbersAndRangesAndPatternsHoldOneD) {
    const struct {
        const char* text;
        std::vector<std::int32_t> labels;
    } lists[] = {
        {"7", {7}},
        {"3,1,2,3", {1, 2, 3}},
        {"1-3,10", {1, 2, 3, 10}},
        {"-3--1,-5", {-5, -3, -2, -1}},
        {"-2-1", {-2, -1, 0, 1}},
        {"2147483647,-2147483648", {-2147483648, 2147483647}},
    };
    for (const auto& c : lists) {
        std::vector<std::int32_t> labels;
        EXPECT_EQ(readLabelList(c.text, labels), "") << c.text;
        EXPECT_EQ(labels, c.labels) << c.text;
    }
    for (const char* bad : {"", ",", "1,", ",1", "1 ", " 1", "1-", "1--", "2-1", "1;2", "0x10",
                            "2147483648", "1.5"}) {
        std::vector<std::int32_t> labels;
        EXPECT_NE(readLabelList(bad, labels), "") << bad;
    }
    for (const char* good : {"%d.ply", "a/organ-%d.obj", "%d"}) {
        EXPECT_EQ(checkLabelPattern(good), "") << good;
    }
    for (const char* bad : {"", "a.ply", "%d%d.ply", "%s-%d.ply", "%%d.ply", "%i.ply", "%5d"}) {
        EXPECT_NE(checkLabelPattern(bad), "") << bad;
    }
    EXPECT_EQ(labelFileName("a/organ-%d.ply", -12), "a/organ--12.ply");
}

TEST(LabelTool, HelpNamesTheLabelOptions) {
    const ToolRun run = runTool({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* word : {"--labels[=LIST]", "--background V", "--split", "'organ-%d.ply'"}) {
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
}

TEST(LabelTool, EveryInterfaceOnceJointlyAndInTheSplitFilesOfItsTwoLabels) {
    REQUIRE_VOLUMES();
    ScratchFolder folder;
    const std::string volume = folder.file("junctions.nrrd");
    writeLabelVolume(volume, junctionSize, "int16", junctions);
    const ToolRun joint =
        runTool({volume, "--labels", "--format", "ply", "-o", folder.file("joint.ply")});
    ASSERT_EQ(joint.status, 0) << joint.err;
    EXPECT_EQ(joint.err, "");
    const JointPly mesh = readJointPly(fileBytes(folder.file("joint.ply")));
    ASSERT_EQ(mesh.error, "");
    // The same labels as floats give the same mesh, after the header that names the file.
    const std::string floats = folder.file("floats.nrrd");
    writeLabelVolume(floats, junctionSize, "float", junctions);
    const ToolRun fromFloats =
        runTool({floats, "--labels", "--format", "ply", "-o", folder.file("floats.ply")});
    ASSERT_EQ(fromFloats.status, 0) << fromFloats.err;
    auto body = [](const std::string& bytes) { return bytes.substr(bytes.find("end_header")); };
    EXPECT_TRUE(body(fileBytes(folder.file("floats.ply"))) ==
                body(fileBytes(folder.file("joint.ply"))));
    std::remove(floats.c_str());
    std::remove(folder.file("floats.ply").c_str());
    // The joint OBJ: the same faces, each under the group of its pair of labels, the
    // groups ascending.
    {
        const ToolRun obj = runTool({volume, "--labels"});
        ASSERT_EQ(obj.status, 0) << obj.err;
        std::map<Face, std::pair<std::int32_t, std::int32_t>> fromPly;
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            fromPly[canonical({mesh.vertices[mesh.faces[f][0]], mesh.vertices[mesh.faces[f][1]],
                               mesh.vertices[mesh.faces[f][2]]})] = {mesh.sides[f][0],
                                                                     mesh.sides[f][1]};
        }
        std::map<Face, std::pair<std::int32_t, std::int32_t>> fromObj;
        std::vector<std::pair<std::int32_t, std::int32_t>> groups;
        std::vector<Corner> positions;
        std::istringstream lines(obj.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string tag;
            words >> tag;
            if (tag == "v") {
                Corner c;
                words >> c[0] >> c[1] >> c[2];
                positions.push_back(c);
            } else if (tag == "g") {
                std::string name;
                words >> name;
                int back = 0;
                int front = 0;
                ASSERT_EQ(std::sscanf(name.c_str(), "labels_%d_%d", &back, &front), 2) << name;
                groups.emplace_back(back, front);
            } else if (tag == "f") {
                ASSERT_FALSE(groups.empty());
                std::size_t a = 0, b = 0, c = 0;
                words >> a >> b >> c;
                fromObj[canonical({positions.at(a - 1), positions.at(b - 1),
                                   positions.at(c - 1)})] = groups.back();
            }
        }
        EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
        EXPECT_TRUE(std::adjacent_find(groups.begin(), groups.end()) == groups.end());
        EXPECT_EQ(fromObj, fromPly);
    }
    for (const char* format : {"ply", "obj"}) {
        SCOPED_TRACE(format);
        const ToolRun split = runTool({volume, "--labels", "--split", "--format", format, "-o",
                                       folder.file(std::string("label-%d.") + format)});
        ASSERT_EQ(split.status, 0) << split.err;
        std::map<std::int32_t, std::multiset<Face>> expected;
        std::set<Face> seen;
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            Face corners;
            for (int j = 0; j < 3; ++j) {
                corners[std::size_t(j)] = mesh.vertices[mesh.faces[f][std::size_t(j)]];
            }
            EXPECT_TRUE(seen.insert(canonical(corners)).second) << "a face twice";
            const auto [back, front] = mesh.sides[f];
            EXPECT_LT(back, front);
            expected[back].insert(canonical(corners));
            std::swap(corners[1], corners[2]);
            expected[front].insert(canonical(corners));
        }
        expected.erase(0);
        std::vector<std::string> names;
        for (const auto& entry : expected) {
            names.push_back("label-" + std::to_string(entry.first) + "." + format);
        }
        names.push_back("joint.ply");
        names.push_back("junctions.nrrd");
        std::sort(names.begin(), names.end());
        std::vector<std::string> present;
        for (const std::string& name : folder.names()) {
            if (name.find(std::string(".") + format) != std::string::npos || name[0] != 'l') {
                present.push_back(name);
            }
        }
        EXPECT_EQ(present, names);
        for (const auto& [label, faces] : expected) {
            SCOPED_TRACE(label);
            const std::string bytes =
                fileBytes(folder.file("label-" + std::to_string(label) + "." + format));
            const ReadMesh file = std::string(format) == "ply" ? readPly(bytes) : readObj(bytes);
            ASSERT_EQ(file.error, "");
            std::multiset<Face> got;
            for (const auto& f : file.faces) {
                got.insert(canonical({cornerOf(file.vertices[std::size_t(f[0])]),
                                      cornerOf(file.vertices[std::size_t(f[1])]),
                                      cornerOf(file.vertices[std::size_t(f[2])])}));
            }
            EXPECT_EQ(got, faces);
        }
    }
    // The table: every label closed, a sphere each, and the junction lines counted.
    const ToolRun stats = runTool({volume, "--labels", "--stats"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("labels                4\n"), std::string::npos) << stats.out;
    EXPECT_EQ(stats.out.find("junction edges        0\n"), std::string::npos) << stats.out;
    // The run's phases and memory, as for a single surface, before the labels' lines.
    std::size_t at = 0;
    for (const char* name : {"time read ", "time extract ", "time write ", "memory peak ",
                             "memory mapped files ", "      label "}) {
        const std::size_t next = stats.out.find(std::string("\n") + name, at);
        EXPECT_NE(next, std::string::npos) << name << stats.out;
        at = next == std::string::npos ? at : next + 1;
    }
    std::istringstream rows(stats.out.substr(stats.out.find("triangles\n") + 10));
    std::int64_t voxels[10] = {};
    for (std::int64_t z = 0; z < junctionSize[2]; ++z) {
        for (std::int64_t y = 0; y < junctionSize[1]; ++y) {
            for (std::int64_t x = 0; x < junctionSize[0]; ++x) {
                ++voxels[int(junctions(x, y, z))];
            }
        }
    }
    for (int label : {1, 2, 3, 9}) {
        SCOPED_TRACE(label);
        int read = 0;
        std::int64_t count = 0;
        std::string voxelVolume, enclosed, area, closed;
        std::int64_t euler = 0, components = 0, triangles = 0;
        rows >> read >> count >> voxelVolume >> enclosed >> area >> euler >> components >> closed >>
            triangles;
        EXPECT_EQ(read, label);
        EXPECT_EQ(count, voxels[label]);
        EXPECT_EQ(euler, 2);
        EXPECT_EQ(components, 1);
        EXPECT_EQ(closed, "yes");
    }
}

TEST(LabelTool, FilesAreTheSameForEveryThreadCount) {
    REQUIRE_VOLUMES();
    ScratchFolder folder;
    const std::string volume = folder.file("cells.nrrd");
    const std::int64_t size[3] = {30, 26, 70};
    writeLabelVolume(volume, size, "int32", [](std::int64_t x, std::int64_t y, std::int64_t z) {
        // Cells of a coarse grid, labelled by a hash, some negative.
        const std::int64_t cell = (x / 5) + 7 * (y / 4) + 49 * (z / 6);
        return double((cell * 2654435761LL) % 97 - 20);
    });
    std::string first;
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        const ToolRun run = runTool({volume, "--labels", "--format", "ply", "--threads", threads,
                                     "-o", folder.file("joint.ply")});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string bytes = fileBytes(folder.file("joint.ply"));
        const ToolRun obj = runTool({volume, "--labels", "--threads", threads});
        ASSERT_EQ(obj.status, 0) << obj.err;
        // The table (but for its times and memory) and the split files, whose surfaces are made
        // and measured on the threads too.
        const ToolRun stats = runTool({volume, "--labels", "--stats", "--threads", threads});
        ASSERT_EQ(stats.status, 0) << stats.err;
        std::string table;
        std::istringstream lines(stats.out);
        for (std::string line; std::getline(lines, line);) {
            const bool measured =
                line.compare(0, 5, "time ") == 0 || line.compare(0, 7, "memory ") == 0;
            table += measured ? "" : line + "\n";
        }
        const ToolRun split =
            runTool({volume, "--labels", "--split", "--normals", "--format", "ply", "--threads",
                     threads, "-o", folder.file("split-%d.ply")});
        ASSERT_EQ(split.status, 0) << split.err;
        std::string files;
        for (const std::string& name : folder.names()) {
            if (name.compare(0, 6, "split-") == 0) {
                files += name + "\n" + fileBytes(folder.file(name));
            }
        }
        EXPECT_GT(files.size(), 1000u);
        const std::string all = bytes + obj.out + table + files;
        if (first.empty()) {
            first = all;
        } else {
            EXPECT_TRUE(all == first);
        }
    }
}

TEST(LabelTool, MissingLabelsAreWarnedOfAndTheRestWritten) {
    REQUIRE_VOLUMES();
    ScratchFolder folder;
    const std::string volume = folder.file("junctions.nrrd");
    writeLabelVolume(volume, junctionSize, "int16", junctions);
    const ToolRun run =
        runTool({volume, "--labels=2,5-6,9", "--split", "-o", folder.file("part-%d.obj")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "marching-cubes-mesh: warning: no sample of '" + volume +
                           "' holds labels 5, 6; the others are written\n");
    EXPECT_EQ(folder.names(),
              (std::vector<std::string>{"junctions.nrrd", "part-2.obj", "part-9.obj"}));
    // A map of background alone gives an empty mesh, with a warning.
    const std::string empty = folder.file("empty.nrrd");
    writeLabelVolume(empty, junctionSize, "int16", [](auto, auto, auto) { return 0.0; });
    const ToolRun nothing =
        runTool({empty, "--labels", "--format", "ply", "-o", folder.file("empty.ply")});
    ASSERT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.err, "marching-cubes-mesh: warning: no label to write: every sample of '" +
                               empty + "' is background\n");
    EXPECT_NE(fileBytes(folder.file("empty.ply")).find("element face 0\n"), std::string::npos);
    // A background that no sample holds is fine: every sample is then a label.
    const ToolRun stats = runTool({volume, "--labels", "--background", "-7", "--stats"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("background            -7 (no sample holds it)\n"), std::string::npos)
        << stats.out;
    EXPECT_NE(stats.out.find("labels                5\n"), std::string::npos) << stats.out;
}

TEST(LabelTool, RefusalsSayWhyAndWriteNothing) {
    REQUIRE_VOLUMES();
    ScratchFolder folder;
    const std::string volume = folder.file("junctions.nrrd");
    writeLabelVolume(volume, junctionSize, "int16", junctions);
    const std::string fractions = folder.file("fractions.nrrd");
    writeLabelVolume(fractions, junctionSize, "float",
                     [](std::int64_t x, std::int64_t y, std::int64_t z) {
                         return x == 3 && y == 2 && z == 1 ? 2.5 : double(x);
                     });
    const std::string old = folder.file("old.ply");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{fractions, "--labels"},
         fractions + ": sample 2.5 at (3, 2, 1) is not a whole number, so no label"},
        {{volume, "--labels", "--format", "stl"},
         "--labels needs obj or ply: STL has no room for the two labels of each face"},
        {{"sphere", "--labels"},
         "--labels needs a volume file: the built-in surfaces are no label maps"},
        {{volume, "--labels", "--iso", "1"},
         "--iso is not for --labels: a label map's surfaces lie between its labels, sharing "
         "their vertices"},
        {{volume, "--labels", "--normals"},
         "--normals with --labels needs --split: a vertex of the joint file lies between "
         "several labels, with no one normal"},
        {{volume, "--background", "1"}, "--background needs --labels"},
        {{volume, "--split", "-o", "a-%d.ply"}, "--split needs --labels"},
        {{volume, "--labels", "--split", "-o", old},
         "--split needs -o with one %d where the label goes and no other % (for example -o "
         "'organ-%d.ply'), not '" +
             old + "'"},
        {{volume, "--labels", "--split", "-o", folder.file("%d-%d.ply")},
         "--split needs -o with one %d where the label goes and no other % (for example -o "
         "'organ-%d.ply'), not '" +
             folder.file("%d-%d.ply") + "'"},
        {{volume, "--labels", "--split", "-o", folder.file("%s-%d.ply")},
         "--split needs -o with one %d where the label goes and no other % (for example -o "
         "'organ-%d.ply'), not '" +
             folder.file("%s-%d.ply") + "'"},
        {{volume, "--labels", "--split"},
         "--split needs -o with one %d where the label goes and no other % (for example -o "
         "'organ-%d.ply')"},
        {{volume, "--labels", "--split", "--stats", "-o", folder.file("a-%d.ply")},
         "--split writes meshes and --stats a table: choose one"},
        {{volume, "--labels=3,x"},
         "label list '3,x' is not whole numbers and ranges A-B of "
         "32-bit integers, separated by commas"},
        {{volume, "--labels=5-2"},
         "label list '5-2' is not whole numbers and ranges A-B of "
         "32-bit integers, separated by commas"},
        {{volume, "--labels=0-70000"}, "label list '0-70000' names more than 65535 labels"},
        {{volume, "--labels", "--background", "3000000000"},
         "background '3000000000' is not a 32-bit whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        writeText(old, "old");
        const std::vector<std::string> before = folder.names();
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "-o") == args.end() &&
            std::find(args.begin(), args.end(), "--split") == args.end()) {
            args.insert(args.end(), {"-o", old});
        }
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "marching-cubes-mesh: " + c.message + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(fileBytes(old), "old");
        EXPECT_EQ(folder.names(), before);
    }
}

TEST(LabelTool, SplitFilesAreReplacedAllOrNone) {
    REQUIRE_VOLUMES();
    ScratchFolder folder;
    const std::string volume = folder.file("junctions.nrrd");
    writeLabelVolume(volume, junctionSize, "int16", junctions);
    for (int label : {1, 2, 3}) {
        writeText(folder.file("s-" + std::to_string(label) + ".ply"), "old");
    }
    chmod(folder.file("s-1.ply").c_str(), 0640);
    // One name taken by a folder: nothing is replaced, and no temporary is left.
    mkdir(folder.file("s-9.ply").c_str(), 0755);
    const std::vector<std::string> before = folder.names();
    const ToolRun refused = runTool({volume, "--labels", "--split", "-o", folder.file("s-%d.ply")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "marching-cubes-mesh: " + folder.file("s-9.ply") +
                               ": not a regular file: --split replaces regular files only\n");
    EXPECT_EQ(folder.names(), before);
    for (int label : {1, 2, 3}) {
        EXPECT_EQ(fileBytes(folder.file("s-" + std::to_string(label) + ".ply")), "old");
    }
    rmdir(folder.file("s-9.ply").c_str());
    // One name the volume itself: refused before anything is written, the volume kept.
    const std::string named = folder.file("v-2.nrrd");
    writeLabelVolume(named, junctionSize, "int16", junctions);
    const std::string volumeBytes = fileBytes(named);
    const ToolRun input = runTool({named, "--labels", "--split", "-o", folder.file("v-%d.nrrd")});
    EXPECT_EQ(input.status, 2);
    EXPECT_EQ(input.err, "marching-cubes-mesh: " + named + ": it is the input " + named + "\n");
    EXPECT_EQ(fileBytes(named), volumeBytes);
    std::remove(named.c_str());
    // A write that fails part way (past a file size limit: labels 1 and 2 fit in it,
    // 3 does not) leaves every old file and no temporary; the files written before it
    // are dropped too.
    ToolSetting small;
    small.fileSizeLimit = 11000;
    small.ignoreFileSizeSignal = true;
    const ToolRun failed = runTool(
        {volume, "--labels", "--split", "--format", "ply", "-o", folder.file("s-%d.ply")}, small);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("s-3.ply: cannot write: File too large\n"), std::string::npos)
        << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1);
    EXPECT_EQ(folder.names(),
              (std::vector<std::string>{"junctions.nrrd", "s-1.ply", "s-2.ply", "s-3.ply"}));
    for (int label : {1, 2, 3}) {
        EXPECT_EQ(fileBytes(folder.file("s-" + std::to_string(label) + ".ply")), "old");
    }
    const ToolRun run = runTool({volume, "--labels", "--split", "--normals", "--format", "ply",
                                 "-o", folder.file("s-%d.ply")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"junctions.nrrd", "s-1.ply", "s-2.ply",
                                                        "s-3.ply", "s-9.ply"}));
    struct stat kept = {};
    ASSERT_EQ(stat(folder.file("s-1.ply").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0640u);
    for (int label : {1, 2, 3, 9}) {
        SCOPED_TRACE(label);
        const ReadMesh file =
            readPly(fileBytes(folder.file("s-" + std::to_string(label) + ".ply")));
        ASSERT_EQ(file.error, "");
        ASSERT_EQ(file.vertexNormals.size(), file.vertices.size());
        // Each normal unit, and pointing out: along the vertex's offset from the
        // label's centre, summed over the surface.
        double outward = 0.0;
        Point centre{0, 0, 0};
        for (const Point& p : file.vertices) {
            centre.x += p.x / float(file.vertices.size());
            centre.y += p.y / float(file.vertices.size());
            centre.z += p.z / float(file.vertices.size());
        }
        for (std::size_t v = 0; v < file.vertices.size(); ++v) {
            const Point& n = file.vertexNormals[v];
            EXPECT_NEAR(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z, 1.0, 1e-6);
            outward += double(n.x) * (file.vertices[v].x - centre.x) +
                       double(n.y) * (file.vertices[v].y - centre.y) +
                       double(n.z) * (file.vertices[v].z - centre.z);
        }
        EXPECT_GT(outward, 0.0);
    }
}

// A random label map's figures, label by label, against VTK's discrete marching
// cubes run on each label alone (tests/tools/label_peers.py, which also counts the
// map's samples and mixed tetrahedra independently of the tool).
//
// Area: on a flat face both rules give the same plane. Where the face turns, the
// tool's surface follows the samples' staircase round the edge or corner (each
// tetrahedron's piece is the plane of its edges' midpoints) where marching cubes cuts
// straight across it, so the tool's area is at least VTK's; the gap is widest where a
// sample stands alone, VTK's octahedron of area sqrt(3) against the tool's solid of
// 14 vertices and 24 triangles, of area 3/2 (1 + sqrt(2)): at most that ratio,
// 2.0908. At the border VTK's surface, made on the map padded with background, is
// cut off at the boundary planes and capped there as the tool's is; the caps differ
// where marching squares joins two diagonal corners of a border face that the
// tool's triangles part, so there the bound is the one measured (1.055 to 1.333 on
// this map's labels), not derived. Enclosed volume: in each tetrahedron holding the
// label and another one the rule's share of it differs from a quarter per corner
// (the voxels' share, which at the border is less than their count) by at most 1/8
// of the tetrahedron, 1/48 of a cell, and elsewhere not at all.
TEST(LabelTool, PerLabelFiguresAgreeWithVtkOneLabelAtATime) {
    REQUIRE_VOLUMES();
    ScratchFolder folder;
    std::string report;
    const std::string command =
        std::string(MC_PYTHON) + " '" + MC_LABEL_PEERS + "' '" + folder.path() + "' 2>&1";
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096] = {};
        for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            report.append(buffer, n);
        }
        const int status = pclose(pipe);
        if (report.find("No module named") != std::string::npos) {
            GTEST_SKIP() << "no VTK for " << MC_PYTHON << ": " << report;
        }
        ASSERT_EQ(status, 0) << report;
    }
    struct Peer {
        std::int64_t voxels = 0;
        double share = 0.0;
        std::int64_t mixed = 0;
        int border = 0;
        double area = 0.0;
    };
    std::map<int, Peer> peers;
    std::istringstream lines(fileBytes(folder.file("peers.txt")));
    int label = 0;
    Peer peer;
    int border = 0;
    while (lines >> label >> peer.voxels >> peer.share >> peer.mixed >> peer.border >> peer.area) {
        peers[label] = peer;
        border += peer.border;
    }
    ASSERT_EQ(peers.size(), 17u) << report;
    // Most labels reach the border, and some do not.
    EXPECT_GT(border, 8);
    EXPECT_LT(border, 17);
    const ToolRun stats = runTool({folder.file("map.nrrd"), "--labels", "--stats"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    std::istringstream rows(stats.out.substr(stats.out.find("triangles\n") + 10));
    const double widest = 1.5 * (1.0 + std::sqrt(2.0)) / std::sqrt(3.0);
    for (const auto& [expected, p] : peers) {
        SCOPED_TRACE(expected);
        std::int64_t voxels = 0, euler = 0, components = 0, triangles = 0;
        double voxelVolume = 0.0, enclosed = 0.0, area = 0.0;
        std::string closed;
        ASSERT_TRUE(rows >> label >> voxels >> voxelVolume >> enclosed >> area >> euler >>
                    components >> closed >> triangles);
        EXPECT_EQ(label, expected);
        EXPECT_EQ(voxels, p.voxels);
        EXPECT_EQ(closed, "yes");
        EXPECT_GE(area, p.area * (1.0 - 1e-9));
        EXPECT_LE(area, p.area * widest * (1.0 + 1e-9));
        EXPECT_LE(std::fabs(enclosed - p.share), double(p.mixed) / 48.0 + 1e-9);
    }
}

// A polite signal while the files are written removes every temporary made so far
// and leaves the old files: the tool is stopped once two hidden temporaries stand
// beside the old file.
TEST(LabelTool, SignalledSplitLeavesEveryOldFileOrEveryNewOne) {
    REQUIRE_VOLUMES();
    ScratchFolder folder;
    const std::string volume = folder.file("cells.nrrd");
    const std::int64_t size[3] = {60, 60, 60};
    writeLabelVolume(volume, size, "int16", [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return double(1 + (x / 6) + 10 * (y / 6) + 100 * (z / 12));
    });
    writeText(folder.file("c-1.ply"), "old");
    bool caught = false;
    ToolSetting setting;
    setting.whileRunning = [&](int pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!caught && std::chrono::steady_clock::now() < deadline) {
            int hidden = 0;
            for (const std::string& name : folder.names()) {
                hidden += name[0] == '.' ? 1 : 0;
            }
            caught = hidden >= 2;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        kill(pid, SIGTERM);
    };
    const ToolRun run = runTool(
        {volume, "--labels", "--split", "--format", "ply", "-o", folder.file("c-%d.ply")}, setting);
    EXPECT_TRUE(caught) << "the tool was not seen writing";
    EXPECT_EQ(run.signal, SIGTERM) << run.status << " " << run.err;
    // All or none: a signal that comes while the files take their names is held back
    // until every one has its new file.
    const std::vector<std::string> names = folder.names();
    if (fileBytes(folder.file("c-1.ply")) == "old") {
        EXPECT_EQ(names, (std::vector<std::string>{"c-1.ply", "cells.nrrd"}));
    } else {
        EXPECT_EQ(names.size(), 10u * 10u * 5u + 1u);
        for (const std::string& name : names) {
            EXPECT_NE(name[0], '.') << name;
        }
    }
}

} // namespace
