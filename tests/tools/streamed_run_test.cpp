// The runs that do not hold the whole volume and mesh, against the one that does: a
// run streamed window by window within a small memory budget, and runs shared out
// among ranks under mpirun, give the in-memory run's bytes; and they fail as a whole.
#include "tests/support/test_helpers.h"
#include "tests/tools/mpi_launch.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A float volume of n0 x n1 x n2 samples in a raw NRRD (data file beside its header),
// with gzip and bzip2 copies of the header and data ("NAME.nhdr", "NAME-gz.nhdr",
// "NAME-bz2.nhdr").
void writeVolume(const ScratchFolder& folder, const std::string& name, int n0, int n1, int n2,
                 const std::function<float(int, int, int)>& value, bool compressed = true) {
    std::vector<float> samples;
    samples.reserve(std::size_t(n0) * n1 * n2);
    for (int k = 0; k < n2; ++k) {
        for (int j = 0; j < n1; ++j) {
            for (int i = 0; i < n0; ++i) {
                samples.push_back(value(i, j, k));
            }
        }
    }
    const std::string raw = folder.file(name + ".raw");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               std::streamsize(samples.size() * sizeof(float)));
    if (compressed) {
        ASSERT_EQ(commandOutput("gzip -c '" + raw + "' > '" + raw + ".gz' && bzip2 -c '" + raw +
                                "' > '" + raw + ".bz2'"),
                  "\nexit 0");
    }
    const std::string head = "NRRD0004\ntype: float\ndimension: 3\nsizes: " + std::to_string(n0) +
                             " " + std::to_string(n1) + " " + std::to_string(n2) +
                             "\nspacings: 0.5 0.75 1\nendian: little\n";
    writeText(folder.file(name + ".nhdr"), head + "encoding: raw\ndata file: " + name + ".raw\n");
    writeText(folder.file(name + "-gz.nhdr"),
              head + "encoding: gzip\ndata file: " + name + ".raw.gz\n");
    writeText(folder.file(name + "-bz2.nhdr"),
              head + "encoding: bzip2\ndata file: " + name + ".raw.bz2\n");
}

// The volumes of the table: a dense surface over every plane; a ball in the lowest
// planes alone, so the ranks above own no surface; a volume of two layers, fewer than
// the ranks; and planes that lie exactly at the level where ranks meet, with samples
// within the snap distance of it beside them, so crossings snap onto the seam planes'
// points and triangles collapse there.
void writeVolumes(const ScratchFolder& folder) {
    writeVolume(folder, "gyroid", 64, 64, 80, [](int i, int j, int k) {
        const double s = 0.45;
        return float(std::sin(s * i) * std::cos(s * j) + std::sin(s * j) * std::cos(s * k) +
                     std::sin(s * k) * std::cos(s * i));
    });
    writeVolume(folder, "low", 60, 60, 80,
                [](int i, int j, int k) { return float(std::hypot(i - 29.5, j - 30.2, k - 6.3)); });
    writeVolume(folder, "thin", 400, 400, 3, [](int i, int j, int k) {
        return float(std::hypot(i - 199.5, j - 199.5) - 100 + 20 * k);
    });
    writeVolume(folder, "seams", 150, 150, 13, [](int i, int j, int k) {
        if (k == 4 || k == 6 || k == 8) {
            return 0.0f;
        }
        std::uint32_t seed = std::uint32_t((k * 150 + j) * 150 + i) * 2654435761u;
        seed ^= seed >> 15;
        const float picked[4] = {0.0f, 4e-6f, -6e-6f, 1e-5f};
        const int pick = int(seed >> 29);
        return pick < 4 ? picked[pick] : float(seed & 0xffff) / 32768.0f - 1.0f;
    });
}

// A table without the rows that say how the run went rather than what it made (a
// small budget runs fewer threads, and says so).
std::string figuresOnly(const std::string& table) {
    std::istringstream in(table);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("time ", 0) != 0 && line.rfind("memory ", 0) != 0 &&
            line.rfind("streamed windows", 0) != 0 && line.rfind("ranks", 0) != 0 &&
            line.rfind("threads", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

std::vector<std::string> withArgs(std::vector<std::string> args,
                                  const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

// One table of runs: each mesh (or --stats table) made in memory, then streamed within
// budgets of 1 and 2 MiB, then by 1 to 4 ranks (two and four of them within 1 MiB
// each), must come out the same. Every run's
// samples take more than 1 MiB, so each budget streams it, in many windows; the ranks
// hold a range each.
TEST(StreamedRun, StreamedAndRankedRunsGiveTheInMemoryBytes) {
    ScratchFolder folder;
    writeVolumes(folder);
    const std::string v = folder.path() + "/";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool table;
    };
    const std::vector<Row> rows = {
        {"sphere, normals, PLY",
         {"sphere", "--watertight", "--cell", "0.03", "--normals", "--format", "ply"},
         false},
        {"torus, STL", {"torus", "--watertight", "--cell", "0.04", "--format", "stl"}, false},
        {"cone, doubles, OBJ",
         {"cone", "--watertight", "--cell", "0.04", "--precision", "double", "--format", "obj"},
         false},
        {"spindle, the table", {"spindle", "--watertight", "--cell", "0.03", "--stats"}, true},
        {"dense gyroid, raw, PLY", {v + "gyroid.nhdr", "--iso", "0.1", "--format", "ply"}, false},
        {"dense gyroid, gzip, normals, OBJ",
         {v + "gyroid-gz.nhdr", "--normals", "--format", "obj"},
         false},
        {"dense gyroid, bzip2, STL", {v + "gyroid-bz2.nhdr", "--format", "stl"}, false},
        {"dense gyroid, the table", {v + "gyroid.nhdr", "--stats"}, true},
        {"a ball in the lowest planes", {v + "low.nhdr", "--iso", "5", "--format", "ply"}, false},
        {"two layers", {v + "thin.nhdr", "--iso", "0", "--format", "ply"}, false},
        {"seam planes at the level",
         {v + "seams.nhdr", "--iso", "0", "--inside", "below", "--format", "ply"},
         false},
        {"seam planes at the level, the table", {v + "seams.nhdr", "--iso", "0", "--stats"}, true},
    };
    const std::string out = folder.file("out");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun whole = runTool(withArgs(row.args, {"--threads", "3", "-o", out}));
        ASSERT_EQ(whole.status, 0) << whole.err;
        const std::string expected = row.table ? figuresOnly(fileBytes(out)) : fileBytes(out);
        ASSERT_FALSE(expected.empty());
        const auto same = [&](const ToolRun& run, const std::string& how) {
            EXPECT_EQ(run.status, 0) << how << ": " << run.err;
            const std::string made = fileBytes(out);
            EXPECT_TRUE((row.table ? figuresOnly(made) : made) == expected) << how;
            if (row.table) {
                EXPECT_NE(made.find(how.rfind("memory", 0) == 0 ? "streamed windows" : "ranks"),
                          std::string::npos)
                    << how;
            }
            std::remove(out.c_str());
        };
        for (const char* budget : {"1M", "2M"}) {
            same(runTool(withArgs(row.args, {"--memory", budget, "--threads", "2", "-o", out})),
                 std::string("memory ") + budget);
        }
        if (!mpiMissing().empty()) {
            continue;
        }
        // Ranks 2 and 4 each walk their range a window at a time too.
        for (int ranks = 1; ranks <= 4; ++ranks) {
            std::vector<std::string> args =
                withArgs(row.args, {"--threads", ranks == 3 ? "1" : "2", "-o", out});
            if (ranks % 2 == 0) {
                args = withArgs(args, {"--memory", "1M"});
            }
            same(runUnderMpirun(ranks, meshToolPath(), args, folder.file("mpi")),
                 std::to_string(ranks) + " ranks");
        }
    }
}

// A streamed run holds a few windows, not the volume: under an address space smaller
// than the volume's samples it makes the same file as a run that holds them all.
TEST(StreamedRun, AVolumeLargerThanTheAddressSpaceIsStreamedWithinIt) {
#if MC_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
    ScratchFolder folder;
    // 240 MB of floats, against an address space of 200 MB.
    writeVolume(
        folder, "big", 400, 375, 400,
        [](int i, int j, int k) { return float(std::hypot(i - 200.0, j - 180.0, k - 210.0)); },
        false);
    const std::string volume = folder.file("big.nhdr");
    const ToolRun whole =
        runTool({volume, "--iso", "150", "--format", "ply", "-o", folder.file("whole.ply")});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string report = commandOutput(
        "ulimit -v 200000 && exec '" + std::string(MC_MESH_TOOL) + "' '" + volume +
        "' --iso 150 --format ply -o '" + folder.file("streamed.ply") + "' 2>&1 </dev/null");
    EXPECT_EQ(report, "\nexit 0");
    EXPECT_TRUE(fileBytes(folder.file("streamed.ply")) == fileBytes(folder.file("whole.ply")));
}

namespace {

// The hidden files of a folder: the temporaries a run writes into before the rename.
std::vector<std::string> hiddenNames(const ScratchFolder& folder) {
    std::vector<std::string> hidden;
    for (const std::string& name : folder.names()) {
        if (name[0] == '.') {
            hidden.push_back(name);
        }
    }
    return hidden;
}

// The processes whose parent is `parent`.
std::vector<int> childrenOf(int parent) {
    std::vector<int> children;
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                       "/children");
    for (int pid = 0; list >> pid;) {
        children.push_back(pid);
    }
    return children;
}

} // namespace

// A run under mpirun fails as a whole: a rank that cannot read its part of the volume
// (the gzip stream is damaged past the first rank's planes) fails every rank, with one
// line from rank 0 naming it; a rank killed mid-run takes the others down with it. The
// old output stays as it was, and no temporary is left beside it.
TEST(RankedRun, ARankThatFailsOrIsKilledFailsTheRunAndKeepsTheOldFile) {
    if (const std::string why = mpiMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScratchFolder folder;
    writeVolume(folder, "gyroid", 96, 96, 200, [](int i, int j, int k) {
        const double s = 0.3;
        return float(std::sin(s * i) * std::cos(s * j) + std::sin(s * j) * std::cos(s * k) +
                     std::sin(s * k) * std::cos(s * i));
    });
    // Bytes near the end of the compressed stream overwritten: the planes of the last
    // rank no longer decode.
    const std::string damaged = folder.file("gyroid.raw.gz");
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0, std::ios::end);
        const std::streamoff size = file.tellp();
        file.seekp(size * 9 / 10);
        file.write(std::string(64, '\x55').data(), 64);
    }
    const std::string out = folder.file("mesh.ply");
    const std::string old = "the old mesh\n";

    writeText(out, old);
    const ToolRun failed = runUnderMpirun(
        2, meshToolPath(), {folder.file("gyroid-gz.nhdr"), "--threads", "1", "-o", out},
        folder.file("mpi"));
    EXPECT_EQ(failed.status, 2) << failed.err;
    const std::string prefix =
        "marching-cubes-mesh: rank 1: " + folder.file("gyroid-gz.nhdr") + ": ";
    EXPECT_EQ(failed.err.rfind(prefix, 0), 0u) << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    EXPECT_EQ(fileBytes(out), old);
    EXPECT_EQ(hiddenNames(folder), std::vector<std::string>{});

    // Rank 1 of 3 killed as soon as the ranks have made their temporary.
    bool killed = false;
    ToolSetting setting;
    setting.whileRunning = [&](int mpirun) {
        for (int waited = 0; waited < 60000 && !killed; waited += 5) {
            const std::vector<int> ranks = childrenOf(mpirun);
            if (ranks.size() == 3 && !hiddenNames(folder).empty()) {
                // mpirun starts its ranks in rank order.
                killed = kill(ranks[1], SIGKILL) == 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const ToolRun run =
        runUnderMpirun(3, meshToolPath(), {folder.file("gyroid.nhdr"), "--threads", "1", "-o", out},
                       folder.file("mpi"), 120000, setting);
    EXPECT_TRUE(killed);
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(fileBytes(out), old);
    EXPECT_EQ(hiddenNames(folder), std::vector<std::string>{});
}

// What needs the whole mesh or every sample at once is refused in a streamed run, with
// one line and the old file kept.
TEST(StreamedRun, CloseAndOtsuAreRefusedWhenStreamed) {
    ScratchFolder folder;
    writeVolume(
        folder, "ball", 64, 64, 64,
        [](int i, int j, int k) { return float(std::hypot(i - 31.5, j - 31.5, k - 31.5)); }, false);
    const std::string out = folder.file("mesh.ply");
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--close", "--iso", "20"}, {"--iso", "otsu"}}) {
        SCOPED_TRACE(extra[0] + " " + extra[1]);
        writeText(out, "old");
        const ToolRun run =
            runTool(withArgs({folder.file("ball.nhdr"), "--memory", "1M", "-o", out}, extra));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "marching-cubes-mesh: " + extra[0] +
                               (extra[0] == "--iso" ? " otsu" : "") +
                               " needs the whole mesh in memory, and this run's samples are "
                               "streamed to stay within --memory: give more --memory, or leave " +
                               extra[0] + (extra[0] == "--iso" ? " otsu" : "") + " out\n");
        EXPECT_EQ(fileBytes(out), "old");
    }
}
