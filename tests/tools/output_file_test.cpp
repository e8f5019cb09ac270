// Where marching-cubes-mesh -o writes: the built tool run on real paths (files,
// links, devices, standard output, another user's link in a shared folder), and the
// named-temporary fallback of the output file in process.
#include "tools/output_file.h"

#include "tests/support/mesh_readers.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The unprivileged user the tests run the tool as, when they run as root.
constexpr long nobody = unprivilegedUser;

const std::vector<std::string> smallMesh = {"sphere", "--cell", "0.25"};

std::string referenceMesh() {
    static const std::string mesh = runTool(smallMesh).out;
    return mesh;
}

ToolRun runToolTo(const std::string& path, const ToolSetting& setting = {}) {
    std::vector<std::string> args = smallMesh;
    args.insert(args.end(), {"-o", path});
    return runTool(args, setting);
}

bool isLink(const std::string& path) {
    struct stat info = {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

mode_t modeOf(const std::string& path) {
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string kernelSetting(const char* path) {
    std::ifstream in(path);
    std::string value;
    in >> value;
    return value;
}

// Makes a symbolic link as another user, in a child process that gives up root.
bool linkAsUser(long user, const std::string& target, const std::string& link) {
    const pid_t child = fork();
    if (child == 0) {
        const bool made = setgid(gid_t(user)) == 0 && setuid(uid_t(user)) == 0 &&
                          symlink(target.c_str(), link.c_str()) == 0;
        _exit(made ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct PathCase {
    const char* what;
    // Plants the situation in the scratch folder and returns the path given to -o.
    std::function<std::string(const ScratchFolder&)> plant;
    int status;
    // Part of the message, for a refusal.
    const char* fragment;
    // The names the scratch folder holds afterwards.
    std::vector<std::string> names;
    // Further checks of what is there afterwards.
    std::function<void(const ScratchFolder&)> after;
    // Run as an unprivileged user, where the tests run as root.
    bool asUser = false;
    // How the tool runs; always in the scratch folder.
    ToolSetting setting = {};
};

const std::string oldContent(3000000, 'x'); // longer than the mesh: a kept tail shows

} // namespace

TEST(OutputFile, PathsAreWrittenAsTheirKindDemands) {
    const std::string mesh = referenceMesh();
    ASSERT_FALSE(mesh.empty());
    const bool root = geteuid() == 0;
    const mode_t mask = umask(0);
    umask(mask);
    const std::string longName(255, 'n');
    // A write fails past the limit; the mesh is longer.
    constexpr long sizeLimit = 4096;
    ASSERT_GT(mesh.size(), std::size_t(sizeLimit));
    ToolSetting limited;
    limited.fileSizeLimit = sizeLimit;
    limited.ignoreFileSizeSignal = true;
    ToolSetting noStandardOutput;
    noStandardOutput.outputDescriptor = -2;

    const PathCase cases[] = {
        {"a new name gets a new file",
         [](const ScratchFolder& f) { return f.file("mesh.obj"); },
         0,
         "",
         {"mesh.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(fileBytes(f.file("mesh.obj")) == mesh);
             EXPECT_EQ(modeOf(f.file("mesh.obj")), 0666 & ~mask);
         }},
        {"a regular file is replaced whole, its permissions kept",
         [&](const ScratchFolder& f) {
             writeText(f.file("mesh.obj"), oldContent);
             chmod(f.file("mesh.obj").c_str(), 02640);
             return f.file("mesh.obj");
         },
         0,
         "",
         {"mesh.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(fileBytes(f.file("mesh.obj")) == mesh);
             EXPECT_EQ(modeOf(f.file("mesh.obj")), 02640u);
         }},
        {"a bare name is written in the working folder",
         [](const ScratchFolder&) { return "mesh.obj"; },
         0,
         "",
         {"mesh.obj"},
         [&](const ScratchFolder& f) { EXPECT_TRUE(fileBytes(f.file("mesh.obj")) == mesh); }},
        {"a file is replaced by an ordinary user, through no privilege",
         [&](const ScratchFolder& f) {
             writeText(f.file("mesh.obj"), oldContent);
             chmod(f.file("mesh.obj").c_str(), 0604);
             if (root && (lchown(f.file("mesh.obj").c_str(), nobody, nobody) != 0 ||
                          chown(f.path().c_str(), nobody, nobody) != 0)) {
                 ADD_FAILURE() << "cannot hand the folder to the unprivileged user";
             }
             return f.file("mesh.obj");
         },
         0,
         "",
         {"mesh.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(fileBytes(f.file("mesh.obj")) == mesh);
             EXPECT_EQ(modeOf(f.file("mesh.obj")), 0604u);
         },
         true},
        {"a read-only file is not replaced",
         [&](const ScratchFolder& f) {
             writeText(f.file("mesh.obj"), oldContent);
             chmod(f.file("mesh.obj").c_str(), 0444);
             if (root && chown(f.path().c_str(), nobody, nobody) != 0) {
                 ADD_FAILURE() << "cannot hand the folder to the unprivileged user";
             }
             return f.file("mesh.obj");
         },
         2,
         "Permission denied",
         {"mesh.obj"},
         [&](const ScratchFolder& f) { EXPECT_TRUE(fileBytes(f.file("mesh.obj")) == oldContent); },
         true},
        {"a file whose owner cannot be given keeps its group",
         [&](const ScratchFolder& f) {
             // New files in the folder take its group, root's.
             if (root && chown(f.path().c_str(), nobody, 0) != 0) {
                 ADD_FAILURE() << "cannot hand the folder to the unprivileged user";
             }
             chmod(f.path().c_str(), 02755);
             writeText(f.file("mesh.obj"), oldContent);
             if (root && lchown(f.file("mesh.obj").c_str(), 0, nobody) != 0) {
                 ADD_FAILURE() << "cannot give the file to the unprivileged user's group";
             }
             chmod(f.file("mesh.obj").c_str(), 0666);
             return f.file("mesh.obj");
         },
         0,
         "",
         {"mesh.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(fileBytes(f.file("mesh.obj")) == mesh);
             struct stat info = {};
             ASSERT_EQ(stat(f.file("mesh.obj").c_str(), &info), 0);
             EXPECT_EQ(info.st_gid, root ? gid_t(nobody) : getegid());
             EXPECT_EQ(info.st_mode & 07777, 0666u);
         },
         true},
        {"a link's file is replaced whole, its permissions kept, the link left a link",
         [&](const ScratchFolder& f) {
             writeText(f.file("real.obj"), oldContent);
             chmod(f.file("real.obj").c_str(), 0640);
             symlink("real.obj", f.file("link.obj").c_str());
             return f.file("link.obj");
         },
         0,
         "",
         {"link.obj", "real.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(isLink(f.file("link.obj")));
             EXPECT_TRUE(fileBytes(f.file("real.obj")) == mesh);
             EXPECT_EQ(modeOf(f.file("real.obj")), 0640u);
         }},
        {"a link's file is kept whole when the write fails",
         [&](const ScratchFolder& f) {
             writeText(f.file("real.obj"), oldContent);
             symlink("real.obj", f.file("link.obj").c_str());
             return f.file("link.obj");
         },
         1,
         "File too large",
         {"link.obj", "real.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(isLink(f.file("link.obj")));
             EXPECT_TRUE(fileBytes(f.file("real.obj")) == oldContent);
         },
         false,
         limited},
        // A folder that takes no new file leaves nothing but writing in place.
        {"a link's file in a folder closed to new files is rewritten in place",
         [&](const ScratchFolder& f) {
             mkdir(f.file("closed").c_str(), 0755);
             writeText(f.file("closed/real.obj"), oldContent);
             chmod(f.file("closed/real.obj").c_str(), 0666);
             chmod(f.file("closed").c_str(), 0555);
             symlink("closed/real.obj", f.file("link.obj").c_str());
             return f.file("link.obj");
         },
         0,
         "",
         {"closed", "link.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(fileBytes(f.file("closed/real.obj")) == mesh);
             chmod(f.file("closed").c_str(), 0755);
         },
         true},
        {"a failed write in place says that the old content is lost",
         [&](const ScratchFolder& f) {
             mkdir(f.file("closed").c_str(), 0755);
             writeText(f.file("closed/real.obj"), oldContent);
             chmod(f.file("closed/real.obj").c_str(), 0666);
             chmod(f.file("closed").c_str(), 0555);
             symlink("closed/real.obj", f.file("link.obj").c_str());
             return f.file("link.obj");
         },
         1,
         "File too large (written in place: its old content is lost, and it holds the first "
         "4096 bytes of the new output)",
         {"closed", "link.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(fileBytes(f.file("closed/real.obj")) == mesh.substr(0, sizeLimit));
             chmod(f.file("closed").c_str(), 0755);
         },
         true,
         limited},
        // In a sticky folder only the file's owner or the folder's may replace a file:
        // another user's is written in place and stays theirs (planted by root; an
        // ordinary user plants their own, which is replaced).
        {"a link to another user's file in a sticky folder",
         [&](const ScratchFolder& f) {
             mkdir(f.file("shared").c_str(), 0777);
             chmod(f.file("shared").c_str(), 01777);
             writeText(f.file("shared/real.obj"), oldContent);
             chmod(f.file("shared/real.obj").c_str(), 0666);
             symlink("shared/real.obj", f.file("link.obj").c_str());
             return f.file("link.obj");
         },
         0,
         "",
         {"link.obj", "shared"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(fileBytes(f.file("shared/real.obj")) == mesh);
             struct stat info = {};
             ASSERT_EQ(stat(f.file("shared/real.obj").c_str(), &info), 0);
             EXPECT_EQ(info.st_uid, geteuid());
             EXPECT_EQ(info.st_mode & 07777, 0666u);
         },
         true},
        {"a link's file is emptied with standard output closed",
         [&](const ScratchFolder& f) {
             writeText(f.file("real.obj"), oldContent);
             symlink("real.obj", f.file("link.obj").c_str());
             return f.file("link.obj");
         },
         0,
         "",
         {"link.obj", "real.obj"},
         [&](const ScratchFolder& f) { EXPECT_TRUE(fileBytes(f.file("real.obj")) == mesh); },
         false,
         noStandardOutput},
        {"a link into another folder writes nothing else there",
         [&](const ScratchFolder& f) {
             mkdir(f.file("private").c_str(), 0700);
             writeText(f.file("private/secret"), oldContent);
             symlink(f.file("private/secret").c_str(), f.file("link.obj").c_str());
             return f.file("link.obj");
         },
         0,
         "",
         {"link.obj", "private"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(isLink(f.file("link.obj")));
             EXPECT_TRUE(fileBytes(f.file("private/secret")) == mesh);
             DIR* dir = opendir(f.file("private").c_str());
             int entries = 0;
             while (dir != nullptr && readdir(dir) != nullptr) {
                 ++entries;
             }
             if (dir != nullptr) {
                 closedir(dir);
             }
             EXPECT_EQ(entries, 3) << "only ., .. and secret";
         }},
        {"a dangling link creates its target, as a shell does",
         [](const ScratchFolder& f) {
             symlink("made.obj", f.file("link.obj").c_str());
             return f.file("link.obj");
         },
         0,
         "",
         {"link.obj", "made.obj"},
         [&](const ScratchFolder& f) {
             EXPECT_TRUE(isLink(f.file("link.obj")));
             EXPECT_TRUE(fileBytes(f.file("made.obj")) == mesh);
         }},
        {"a loop of links is refused",
         [](const ScratchFolder& f) {
             symlink("b.obj", f.file("a.obj").c_str());
             symlink("a.obj", f.file("b.obj").c_str());
             return f.file("a.obj");
         },
         2,
         "Too many levels of symbolic links",
         {"a.obj", "b.obj"},
         [](const ScratchFolder& f) {
             EXPECT_TRUE(isLink(f.file("a.obj")));
             EXPECT_TRUE(isLink(f.file("b.obj")));
         }},
        {"a missing folder",
         [](const ScratchFolder& f) { return f.file("missing/mesh.obj"); },
         2,
         "/missing does not exist",
         {},
         nullptr},
        {"a file as folder",
         [](const ScratchFolder& f) {
             writeText(f.file("plain"), "a file\n");
             return f.file("plain/mesh.obj");
         },
         2,
         "/plain is not a folder",
         {"plain"},
         nullptr},
        {"a folder",
         [](const ScratchFolder& f) {
             mkdir(f.file("sub").c_str(), 0755);
             return f.file("sub");
         },
         2,
         "is a folder",
         {"sub"},
         nullptr},
        {"a name ending in a slash",
         [](const ScratchFolder& f) { return f.file("sub/"); },
         2,
         "names a folder",
         {},
         nullptr},
        {"a new name of 255 bytes",
         [&](const ScratchFolder& f) { return f.file(longName); },
         0,
         "",
         {longName},
         nullptr},
        {"a name of 255 bytes replaced",
         [&](const ScratchFolder& f) {
             writeText(f.file(longName), oldContent);
             return f.file(longName);
         },
         0,
         "",
         {longName},
         [&](const ScratchFolder& f) { EXPECT_TRUE(fileBytes(f.file(longName)) == mesh); }},
        {"a name of 256 bytes",
         [&](const ScratchFolder& f) { return f.file(longName + "n"); },
         2,
         "the name is too long",
         {},
         nullptr},
        {"a path longer than PATH_MAX",
         [](const ScratchFolder& f) {
             std::string path = f.path();
             while (path.size() <= PATH_MAX) {
                 path += "/folder";
             }
             return path + "/mesh.obj";
         },
         2,
         "the name is too long",
         {},
         nullptr},
        {"/dev/null by an ordinary user",
         [](const ScratchFolder&) { return "/dev/null"; },
         0,
         "",
         {},
         nullptr,
         true},
    };

    std::string skipped;
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.what);
        ToolSetting setting = c.setting;
        if (c.asUser && root) {
            setting.user = nobody;
        }
        const std::string unreachable = toolOutOfReach(setting);
        if (!unreachable.empty()) {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.what;
            std::printf("skipped \"%s\": %s\n", c.what, unreachable.c_str());
            continue;
        }
        ScratchFolder folder;
        // Reachable by the unprivileged user.
        chmod(folder.path().c_str(), 0755);
        const std::string path = c.plant(folder);
        setting.workingFolder = folder.path();
        const ToolRun run = runToolTo(path, setting);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        if (c.status == 0) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err.rfind("marching-cubes-mesh: cannot write ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_LT(run.err.size(), 200u) << "a long path is shortened";
        }
        EXPECT_EQ(folder.names(), c.names);
        if (c.after) {
            c.after(folder);
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "the unprivileged user cannot run the tool here; skipped: " << skipped;
    }
}

// Owner and group each kept, and a set-user-id bit too: given after the owner, since
// a change of owner clears it.
TEST(OutputFile, ReplacedFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    struct Owner {
        uid_t user;
        gid_t group;
        mode_t mode;
    };
    for (const Owner& o : {Owner{uid_t(nobody), gid_t(nobody), 04755},
                           Owner{0, gid_t(nobody), 0640}, Owner{uid_t(nobody), 0, 0600}}) {
        SCOPED_TRACE(std::to_string(o.user) + ":" + std::to_string(o.group));
        ScratchFolder folder;
        const std::string path = folder.file("mesh.obj");
        writeText(path, oldContent);
        ASSERT_EQ(chown(path.c_str(), o.user, o.group), 0);
        ASSERT_EQ(chmod(path.c_str(), o.mode), 0);
        const ToolRun run = runToolTo(path);
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat info = {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, o.user);
        EXPECT_EQ(info.st_gid, o.group);
        EXPECT_EQ(info.st_mode & 07777, o.mode);
        EXPECT_TRUE(fileBytes(path) == referenceMesh());
    }
}

// /dev/stdout and /proc/self/fd/1 go where standard output points, at its position:
// after what a >> file holds, and between what the shell writes before and after; so
// does /proc/self/fd/2 where standard error points, and no other file goes there. The
// links are made in the scratch folder as the machine's /dev/stdout is made, so that
// a fault which replaces one replaces nothing else; the machine's own is named only
// by a user who cannot write into /dev.
TEST(OutputFile, StandardOutputIsContinuedNotReplaced) {
    const std::string mesh = referenceMesh();
    const bool root = geteuid() == 0;
    struct Case {
        // Given to -o, or where the link "out" points that is given.
        const char* path;
        bool link;
        // The log is standard error, not standard output.
        bool onError;
        // The mesh goes into the log, not into other.obj.
        bool intoLog;
    };
    const Case cases[] = {
        {"/proc/self/fd/1", true, false, true}, {"/proc/self/fd/1", false, false, true},
        {"/dev/stdout", false, false, true},    {"/proc/self/fd/2", true, true, true},
        {"other.obj", true, false, false},
    };
    std::string skipped;
    for (const Case& c : cases) {
        ToolSetting setting;
        if (std::string(c.path) == "/dev/stdout" && root) {
            setting.user = nobody;
        }
        if (const std::string why = toolOutOfReach(setting); !why.empty()) {
            skipped = why;
            continue;
        }
        for (const bool append : {true, false}) {
            SCOPED_TRACE(std::string(c.link ? "a link to " : "") + c.path +
                         (append ? " >>" : " >"));
            ScratchFolder folder;
            const std::string link = folder.file("out");
            ASSERT_TRUE(!c.link || symlink(c.path, link.c_str()) == 0);
            const std::string log = folder.file("log.txt");
            writeText(log, "earlier\n");
            // The unprivileged user reopens it through /proc/self/fd/1.
            ASSERT_TRUE(setting.user < 0 || chown(log.c_str(), nobody, nobody) == 0);
            const int fd = open(log.c_str(), O_WRONLY | (append ? O_APPEND : O_TRUNC));
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "before\n", 7), 7);
            (c.onError ? setting.errorDescriptor : setting.outputDescriptor) = fd;
            setting.workingFolder = folder.path();
            const ToolRun run = runToolTo(c.link ? link : c.path, setting);
            EXPECT_EQ(run.status, 0) << run.err;
            ASSERT_EQ(write(fd, "after\n", 6), 6);
            close(fd);
            const std::string expected = (append ? "earlier\n" : "") + std::string("before\n") +
                                         (c.intoLog ? mesh : "") + "after\n";
            EXPECT_TRUE(fileBytes(log) == expected) << fileBytes(log).substr(0, 40);
            std::vector<std::string> names = {"log.txt"};
            if (c.link) {
                EXPECT_TRUE(isLink(link));
                names.push_back("out");
            }
            if (!c.intoLog) {
                EXPECT_TRUE(fileBytes(folder.file("other.obj")) == mesh);
                names.push_back("other.obj");
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(folder.names(), names);
        }
    }
    // With standard output closed there is nothing to continue: the link stays a link.
    ScratchFolder folder;
    const std::string link = folder.file("out.obj");
    ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
    ToolSetting closed;
    closed.outputDescriptor = -2;
    const ToolRun run = runToolTo(link, closed);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.obj"});
    if (!skipped.empty()) {
        GTEST_SKIP() << "/dev/stdout not named: " << skipped;
    }
}

// A link that another user made in a world-writable sticky folder: with the kernel's
// protection on, root is refused and told why; with it off, the kernel follows the
// link, as it would for a shell, and nothing else is written where it points.
TEST(OutputFile, AnotherUsersLinkInASharedFolderIsLeftToTheKernel) {
    const std::string setting = kernelSetting("/proc/sys/fs/protected_symlinks");
    if (setting.empty()) {
        GTEST_SKIP() << "fs.protected_symlinks cannot be read here";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting a link owned by another user needs root";
    }
    ToolSetting asNobody;
    asNobody.user = nobody;
    if (const std::string why = toolOutOfReach(asNobody); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScratchFolder folder;
    chmod(folder.path().c_str(), 0755);
    const std::string shared = folder.file("shared");
    const std::string secret = folder.file("private/secret");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(folder.file("private").c_str(), 0700), 0);
    writeText(secret, oldContent);
    const std::string link = shared + "/mesh.obj";
    ASSERT_TRUE(linkAsUser(nobody, secret, link));

    const ToolRun run = runToolTo(link);
    std::printf("fs.protected_symlinks = %s\n", setting.c_str());
    if (setting != "0") {
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("shared folder"), std::string::npos) << run.err;
        EXPECT_TRUE(fileBytes(secret) == oldContent);
    } else {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fileBytes(secret) == referenceMesh());
    }
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"private", "shared"}));
}

// The new file has no name until it is complete, so even SIGKILL in the middle of
// writing leaves the old file alone and nothing beside it.
TEST(OutputFile, KilledWhileWritingLeavesOnlyTheOldFile) {
    ScratchFolder folder;
    const std::string path = folder.file("mesh.obj");
    writeText(path, "the previous mesh\n");
    bool caughtWriting = false;
    ToolSetting setting;
    setting.whileRunning = [&](int pid) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!caughtWriting && std::chrono::steady_clock::now() < deadline) {
            for (int fd = 3; fd < 16 && !caughtWriting; ++fd) {
                char target[PATH_MAX] = {};
                const std::string entry = fds + std::to_string(fd);
                const ssize_t n = readlink(entry.c_str(), target, sizeof target - 1);
                struct stat info = {};
                caughtWriting = n > 0 && std::string(target).rfind(folder.path(), 0) == 0 &&
                                stat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                                info.st_size > 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, SIGKILL);
    };
    const ToolRun run = runTool({"sphere", "--cell", "0.01", "-o", path}, setting);
    EXPECT_TRUE(caughtWriting) << "the tool was not seen writing";
    EXPECT_EQ(run.signal, SIGKILL) << run.status << " " << run.err;
    EXPECT_EQ(fileBytes(path), "the previous mesh\n");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"mesh.obj"});
}

// Where the file system has no unnamed files, a named temporary replaces the target,
// with a name that fits beside the longest legal one, and a signal removes it.
TEST(OutputFile, NamedTemporaryReplacesAndIsRemovedBySignals) {
    ScratchFolder folder;
    const std::string path = folder.file(std::string(255, 'n'));
    writeText(path, "old\n");
    {
        OutputFile file(OutputFile::Temporary::Named);
        ASSERT_EQ(file.check(path), "");
        EXPECT_EQ(folder.names().size(), 2u) << "the temporary has a name";
        ASSERT_EQ(file.start(), "");
        std::fputs("new\n", file.stream());
        ASSERT_EQ(file.commit(), "");
    }
    EXPECT_EQ(fileBytes(path), "new\n");
    EXPECT_EQ(folder.names(), std::vector<std::string>{std::string(255, 'n')});

    {
        OutputFile file(OutputFile::Temporary::Named);
        ASSERT_EQ(file.check(path), "");
        std::fputs("dropped\n", file.stream());
    }
    EXPECT_EQ(fileBytes(path), "new\n");
    EXPECT_EQ(folder.names().size(), 1u) << "discarded without a commit";

    // Each signal that ends a process politely removes the temporary; one ignored on
    // purpose (nohup) stays ignored, and the process goes on to drop it itself.
    struct SignalCase {
        int signal;
        bool ignored;
    };
    for (const SignalCase& c :
         {SignalCase{SIGINT, false}, SignalCase{SIGTERM, false}, SignalCase{SIGHUP, false},
          SignalCase{SIGQUIT, false}, SignalCase{SIGXFSZ, false}, SignalCase{SIGHUP, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored ? ", ignored" : ""));
        const pid_t child = fork();
        if (child == 0) {
            // No core file from the signals whose default makes one.
            const struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            if (c.ignored) {
                signal(c.signal, SIG_IGN);
            }
            OutputFile file(OutputFile::Temporary::Named);
            if (file.check(path).empty()) {
                std::fputs("interrupted\n", file.stream());
                std::fflush(file.stream());
                raise(c.signal);
                file.discard();
                _exit(3);
            }
            _exit(1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        }
        EXPECT_EQ(fileBytes(path), "new\n");
        EXPECT_EQ(folder.names().size(), 1u) << "the temporary is gone";
    }
}

// The output is refused, before anything is opened for good, when it is one of the
// files the run reads, by any path: a header, the data file it names, through a link
// or a hard link. The message names both; nothing is written or left behind.
TEST(OutputFile, AnInputIsNeverTheOutput) {
    ScratchFolder folder;
    const std::string header = folder.file("scan.nhdr");
    const std::string data = folder.file("scan.raw");
    writeText(header, "NRRD0004\ndata file: scan.raw\n\n");
    writeText(data, oldContent);
    writeText(folder.file("copy.raw"), oldContent);
    ASSERT_EQ(symlink("scan.raw", folder.file("link.raw").c_str()), 0);
    ASSERT_EQ(link(data.c_str(), folder.file("hard.raw").c_str()), 0);
    const std::vector<std::string> inputs = {header, data};
    struct Case {
        std::string output;
        // The line after "cannot write <output>: ", or "" when the output is taken.
        std::string complaint;
    };
    const std::string readByHeader = ", which the input " + header + " reads";
    const Case cases[] = {
        {header, "it is the input " + header},
        {data, "it is " + data + readByHeader},
        {folder.file("link.raw"), "it is " + data + readByHeader},
        {folder.file("hard.raw"), "it is " + data + readByHeader},
        {folder.path() + "//./scan.nhdr", "it is the input " + header},
        {folder.file("copy.raw"), ""},
        {folder.file("new.obj"), ""},
    };
    const std::vector<std::string> names = folder.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::string complaint;
        try {
            Output output(c.output, inputs);
        } catch (const std::runtime_error& failure) {
            complaint = failure.what();
        }
        EXPECT_EQ(complaint,
                  c.complaint.empty() ? "" : "cannot write " + c.output + ": " + c.complaint);
        EXPECT_EQ(folder.names(), names);
        EXPECT_TRUE(fileBytes(data) == oldContent);
        EXPECT_EQ(fileBytes(header), "NRRD0004\ndata file: scan.raw\n\n");
    }
}

TEST(OutputFile, LongPathsAreShortenedInMessages) {
    EXPECT_EQ(shownPath("out/mesh.obj"), "out/mesh.obj");
    const std::string longPath = std::string(200, 'a') + "/mesh.obj";
    const std::string shown = shownPath(longPath);
    EXPECT_LT(shown.size(), 110u);
    EXPECT_EQ(shown.substr(0, 10), longPath.substr(0, 10));
    EXPECT_NE(shown.find("..."), std::string::npos);
    EXPECT_EQ(shown.substr(shown.size() - 9), "/mesh.obj");
    // Two-byte characters are never cut in half.
    std::string accented;
    for (int i = 0; i < 100; ++i) {
        accented += "\xc3\xa9";
    }
    const std::string cut = shownPath(accented);
    EXPECT_EQ(cut.size() % 2, 1u) << "whole characters around three dots";
    EXPECT_EQ(cut.find("..."), 40u);
    // Both cuts fall inside a character: the head ends before it, the tail starts after.
    std::string head;
    std::string tail;
    for (int i = 0; i < 19; ++i) {
        head += "\xc3\xa9";
    }
    for (int i = 0; i < 27; ++i) {
        tail += "\xc3\xa9";
    }
    EXPECT_EQ(shownPath("a" + accented + "b"), "a" + head + "..." + tail + "b");
    // 99 bytes are shown whole; 100 are not.
    EXPECT_EQ(shownPath(std::string(99, 'p')), std::string(99, 'p'));
    EXPECT_EQ(shownPath(std::string(100, 'p')),
              std::string(40, 'p') + "..." + std::string(56, 'p'));
}

// Only the output itself decides whether the data would go to a terminal: a file
// named with -o from a terminal session takes a binary mesh, a terminal named with -o
// refuses one while standard output is a pipe.
TEST(OutputFile, OnlyTheOutputCountsAsATerminal) {
    ScratchFolder folder;
    ToolSetting fromTerminal;
    fromTerminal.terminal = true;
    const std::string path = folder.file("mesh.ply");
    const ToolRun file = runTool({"sphere", "--format", "ply", "-o", path}, fromTerminal);
    EXPECT_EQ(file.status, 0) << file.out;
    EXPECT_EQ(fileBytes(path).rfind("ply\n", 0), 0u);

    ToolSetting errorOnTerminal;
    errorOnTerminal.errorTerminal = true;
    const ToolRun terminal =
        runTool({"sphere", "--format", "ply", "-o", terminalPath}, errorOnTerminal);
    EXPECT_EQ(terminal.status, 2) << terminal.err;
    EXPECT_EQ(terminal.out, "");
    EXPECT_NE(terminal.err.find("terminal"), std::string::npos) << terminal.err;
}
