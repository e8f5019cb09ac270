// The processes of one run: a world of one in process, and the probe run under mpirun
// for the collectives and the shared output file.
#include "tests/tools/mpi_launch.h"
#include "tools/failure.h"
#include "tools/ranks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in the scratch folder that start with a dot: temporaries left behind.
std::vector<std::string> hiddenNames(const ScratchFolder& scratch) {
    std::vector<std::string> hidden;
    for (const std::string& name : scratch.names()) {
        if (name[0] == '.') {
            hidden.push_back(name);
        }
    }
    return hidden;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        found.push_back(line);
    }
    return found;
}

#ifdef MC_RANKS_PROBE
const std::string probe = MC_RANKS_PROBE;
#else
const std::string probe;
#endif

#define SKIP_WITHOUT_MPI()                                                                         \
    do {                                                                                           \
        const std::string missing = probe.empty() ? "the build has no MPI" : mpiMissing();         \
        if (!missing.empty()) {                                                                    \
            GTEST_SKIP() << missing;                                                               \
        }                                                                                          \
    } while (false)

} // namespace

// Not started by mpirun, the process is a world of one: every collective gives its own
// value back, and neither the MPI module nor the MPI library is loaded for it; the
// tool does not link the library either.
TEST(Ranks, AWorldOfOneAnswersItselfWithoutMpi) {
    unsetenv("OMPI_COMM_WORLD_SIZE");
    unsetenv("PMIX_RANK");
    int argc = 1;
    char name[] = "ranks_tests";
    char* args[] = {name, nullptr};
    char** argv = args;
    Ranks& ranks = Ranks::world(argc, argv);
    EXPECT_EQ(&ranks, &Ranks::world(argc, argv));
    EXPECT_EQ(ranks.rank(), 0);
    EXPECT_EQ(ranks.size(), 1);
    EXPECT_FALSE(ranks.parallel());
    EXPECT_EQ(ranks.initSeconds(), 0.0);
    EXPECT_EQ(ranks.exclusiveSum(41), 0);
    EXPECT_EQ(ranks.sum(std::int64_t(41)), 41);
    EXPECT_EQ(ranks.sumDouble(0.1), 0.1);
    EXPECT_EQ(ranks.minimum(-2.5), -2.5);
    EXPECT_EQ(ranks.maximum(std::int64_t(7)), 7);
    EXPECT_TRUE(ranks.passUp({1, 2, 3}).empty());
    EXPECT_TRUE(ranks.passDown({1, 2, 3}).empty());
    EXPECT_EQ(ranks.gather("mine"), std::vector<std::string>{"mine"});
    EXPECT_EQ(ranks.broadcast("mine"), "mine");
    int status = 0;
    std::string reason;
    EXPECT_TRUE(ranks.agree(true, status, reason));
    status = 3;
    reason = "why";
    EXPECT_FALSE(ranks.agree(false, status, reason));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(reason, "why"); // no "rank 0: " for a run of one process
    ranks.barrier();

    const std::string maps = readText("/proc/self/maps");
    EXPECT_EQ(maps.find("mc-ranks-mpi"), std::string::npos);
    EXPECT_EQ(maps.find("libmpi"), std::string::npos);
    const std::string needed = commandOutput("readelf -d " + meshToolPath());
    ASSERT_NE(needed.find("NEEDED"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libmpi"), std::string::npos) << needed;
}

// Every collective on every rank, for runs of one to four processes.
TEST(Ranks, CollectivesGiveEachRankItsResultUnderMpirun) {
    SKIP_WITHOUT_MPI();
    for (int n = 1; n <= 4; ++n) {
        ScratchFolder scratch;
        const ToolRun run = runUnderMpirun(n, probe, {"collectives"}, scratch.path());
        EXPECT_EQ(run.status, 0) << n << " ranks:\n" << run.err;
        EXPECT_EQ(run.out, "collectives of " + std::to_string(n) + " ranks agree\n") << run.err;
    }
}

// Each rank writes its bytes at the offset the exclusive sum gives it; the file holds
// exactly their concatenation, replaces the old one with its permissions, and no
// temporary stays.
TEST(SharedOutputFile, RanksTileTheFileAndReplaceTheOldOne) {
    SKIP_WITHOUT_MPI();
    const struct {
        int ranks;
        const char* bytes;
        bool relative; // -o a name in the folder mpirun starts in
    } cases[] = {{1, "0", false},
                 {2, "011", false},
                 {3, "011222", false},
                 {4, "0112223333", false},
                 {3, "011222", true}};
    for (const auto& c : cases) {
        ScratchFolder scratch;
        const std::string out = scratch.file("out.bin");
        writeText(out, "an old output, longer than the new one\n");
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        ToolSetting setting;
        if (c.relative) {
            setting.workingFolder = scratch.path();
        }
        const ToolRun run =
            runUnderMpirun(c.ranks, probe, {"write", c.relative ? "out.bin" : out, scratch.path()},
                           scratch.file("mpi"), 120000, setting);
        EXPECT_EQ(run.status, 0) << c.ranks << " ranks:\n" << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readText(out), c.bytes) << c.ranks << " ranks";
        struct stat info = {};
        ASSERT_EQ(stat(out.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(hiddenNames(scratch), std::vector<std::string>{}) << c.ranks << " ranks";
    }
}

// A stage that fails on one rank fails the run on every rank, with one line naming
// the lowest failing rank; the old output stays and the temporary goes.
TEST(SharedOutputFile, AFailureOnOneRankFailsEveryRankAndKeepsTheOldFile) {
    SKIP_WITHOUT_MPI();
    const struct {
        int ranks;
        int failing;
        const char* line;
    } cases[] = {
        {3, 2, "ranks_probe: rank 2: the probe fails here on purpose"},
        {3, 0, "ranks_probe: rank 0: the probe fails here on purpose"},
        {1, 0, "ranks_probe: the probe fails here on purpose"},
    };
    for (const auto& c : cases) {
        ScratchFolder scratch;
        const std::string out = scratch.file("out.bin");
        writeText(out, "old\n");
        const ToolRun run = runUnderMpirun(
            c.ranks, probe, {"write", out, scratch.path(), std::to_string(c.failing)},
            scratch.file("mpi"));
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(lines(run.err), std::vector<std::string>{c.line});
        for (int r = 0; r < c.ranks; ++r) {
            EXPECT_EQ(readText(scratch.file("exit-" + std::to_string(r))), "3\n") << "rank " << r;
        }
        EXPECT_EQ(readText(out), "old\n");
        EXPECT_EQ(hiddenNames(scratch), std::vector<std::string>{});
    }
}

// What a shared write cannot do is refused on every rank before any work: one line,
// status 2, nothing made.
TEST(SharedOutputFile, OutputsOtherThanRegularFilesAreRefused) {
    SKIP_WITHOUT_MPI();
    const struct {
        const char* output;
        const char* complaint;
    } cases[] = {
        {"@/fifo", "cannot write @/fifo: under mpirun, -o must name a regular file"},
        {"@/link", "cannot write @/link: under mpirun, -o must name a regular file"},
        {"@", "cannot write @: it is a folder"},
        {"@/none/out", "cannot write @/none/out: folder @/none does not exist"},
    };
    for (const auto& c : cases) {
        ScratchFolder scratch;
        ASSERT_EQ(mkfifo(scratch.file("fifo").c_str(), 0600), 0);
        writeText(scratch.file("target"), "old\n");
        ASSERT_EQ(symlink("target", scratch.file("link").c_str()), 0);
        auto place = [&](std::string text) {
            for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
                text.replace(at, 1, scratch.path());
            }
            return text;
        };
        const ToolRun run = runUnderMpirun(2, probe, {"write", place(c.output), scratch.path()},
                                           scratch.file("mpi"));
        EXPECT_EQ(run.status, 2) << c.output;
        EXPECT_EQ(lines(run.err), std::vector<std::string>{"ranks_probe: " + place(c.complaint)});
        EXPECT_EQ(readText(scratch.file("target")), "old\n");
        EXPECT_EQ(hiddenNames(scratch), std::vector<std::string>{}) << c.output;
    }
}

// A rank killed outright mid-run: mpirun ends the others with SIGTERM, and whichever
// rank gets it removes the temporary, so the old output stays and nothing is left.
TEST(SharedOutputFile, ARankKilledMidRunLeavesTheOldFileAndNoTemporary) {
    SKIP_WITHOUT_MPI();
    for (const int killed : {0, 2}) {
        ScratchFolder scratch;
        const std::string out = scratch.file("out.bin");
        writeText(out, "old\n");
        bool sawTemporary = false;
        ToolSetting setting;
        setting.whileRunning = [&](int) {
            const std::string pidFile = scratch.file("pid-" + std::to_string(killed));
            for (int waited = 0; waited < 30000; waited += 20) {
                const std::string pid = readText(pidFile);
                if (!pid.empty() && pid.back() == '\n') {
                    sawTemporary = !hiddenNames(scratch).empty();
                    kill(std::atoi(pid.c_str()), SIGKILL);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
        const ToolRun run = runUnderMpirun(3, probe, {"write", out, scratch.path(), "-1", "20000"},
                                           scratch.file("mpi"), 60000, setting);
        EXPECT_FALSE(run.timedOut) << "rank " << killed;
        EXPECT_NE(run.status, 0) << "rank " << killed;
        EXPECT_TRUE(sawTemporary) << "rank " << killed;
        EXPECT_EQ(readText(out), "old\n") << "rank " << killed;
        EXPECT_EQ(hiddenNames(scratch), std::vector<std::string>{}) << "rank " << killed;
    }
}

// mpirun starting several processes of a build without MPI would have each make the
// whole mesh into the same file: refused, status 2, on one line. (With MPI the
// variable alone, without mpirun behind it, would start MPI, so that build skips.)
TEST(Ranks, SeveralProcessesOfABuildWithoutMpiAreRefused) {
#if MC_HAVE_MPI
    GTEST_SKIP() << "the build has MPI: the processes mpirun starts are its ranks";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("OMPI_COMM_WORLD_SIZE", "3", 1);
            int argc = 0;
            char** argv = nullptr;
            try {
                Ranks::world(argc, argv);
            } catch (const Failure& failure) {
                std::fprintf(stderr, "%s\n", failure.what());
                std::exit(failure.status);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(2),
        "^built without MPI, so under mpirun each of the 3 processes would make the whole "
        "mesh: run it as one process, or build it with Open MPI \\(Debian package "
        "libopenmpi-dev\\)\n$");
#endif
}
