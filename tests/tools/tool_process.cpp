// The tool as a child process, and the scratch folders its tests write in.
#include "tests/tools/tool_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the built tool as a child process and gathers its exit status, output, run time and peak
// memory into a ToolRun. runTool hands over to runToolWithin, which picks the build's own program
// or, for a run as another user, the copy that reachableTool makes once, and may put a small
// measuring program in front. The scratch folders and the memory report take their place from
// scratchBase. A ScratchFolder owns its directory from constructor to destructor, and the copied
// tool lives in one that lasts until the test program ends.
std::string scratchBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A non-zero return stops the nftw walk, so the first entry that cannot be removed ends the
// clean-up.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Copies a program with mode 0755. Both descriptors close on exec, so no child started
// meanwhile holds the copy open for writing (running it would then fail, ETXTBSY).
bool copyProgram(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    bool copied = in >= 0 && out >= 0;
    char buffer[65536];
    while (copied) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n <= 0) {
            // A read of 0 is the end of the file; a negative one is a failure.
            copied = n == 0;
            break;
        }
        for (ssize_t done = 0; copied && done < n;) {
            // write may take fewer bytes than asked, so the loop goes on from done.
            const ssize_t written = write(out, buffer + done, std::size_t(n - done));
            copied = written > 0;
            done += written;
        }
    }
    if (in >= 0) {
        close(in);
    }
    // close can report a write error that came late, so its result counts too.
    if (out >= 0 && close(out) != 0) {
        copied = false;
    }
    return copied && chmod(to.c_str(), 0755) == 0;
}

// The copy of the tool that other users run, or "" when none could be made.
const std::string& reachableTool() {
    // Both statics are built once, the folder first because the lambda uses it. A failed copy is
    // remembered as "" and not tried again.
    static const ScratchFolder folder;
    static const std::string tool = [] {
        const std::string path = folder.file("marching-cubes-mesh");
        // mkdtemp makes the folder with mode 0700, which other users cannot enter until this
        // chmod.
        const bool made = !folder.path().empty() && chmod(folder.path().c_str(), 0755) == 0 &&
                          copyProgram(MC_MESH_TOOL, path);
        return made ? path : std::string();
    }();
    return tool;
}

} // namespace

ToolRun runTool(const std::vector<std::string>& args, const ToolSetting& setting) {
    return runToolWithin(-1, args, setting);
}

ToolRun runToolWithin(int timeoutMs, const std::vector<std::string>& args,
                      const ToolSetting& setting) {
    ToolRun run;
    // Taken before the program is chosen, so the first run as another user counts the copying as
    // well.
    const auto start = std::chrono::steady_clock::now();
    const std::string program = setting.user >= 0 ? reachableTool() : MC_MESH_TOOL;
    if (program.empty()) {
        run.err = "no copy of the tool could be made in " + scratchBase();
        return run;
    }
    // A run with a time limit is one whose memory is measured too: through a small
    // program of its own, which counts the tool's pages and not this program's.
    std::string report;
    std::vector<std::string> command = args;
    std::string started = program;
    // With a callback the tool is started directly, so the pid it receives is the tool's and not
    // the measuring program's.
    if (timeoutMs >= 0 && setting.user < 0 && !setting.whileRunning) {
        std::string name = scratchBase() + "/peak-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd >= 0) {
            close(fd);
            report = name;
            // The measuring program gets the report file, then the tool, then the tool's own
            // arguments.
            command.insert(command.begin(), {report, program});
            started = MC_PEAK_MEMORY;
        }
    }
    ChildProcess tool(started, command, setting);
    if (!tool.started()) {
        run.err = tool.errors();
        return run;
    }
    if (setting.whileRunning) {
        setting.whileRunning(tool.pid());
    }
    if (!tool.waitForExit(timeoutMs)) {
        run.timedOut = true;
        tool.kill();
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = tool.exitStatus();
    run.signal = tool.signal();
    run.out = tool.output();
    run.err = tool.errors();
    run.peakResidentKiB = tool.peakResidentKiB();
    if (!report.empty()) {
        std::ifstream measured(report);
        long kib = 0;
        // An empty or unreadable report gives 0, not the measuring program's own peak.
        run.peakResidentKiB = measured >> kib ? kib : 0;
        std::remove(report.c_str());
    }
    return run;
}

std::string commandOutput(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096] = {};
        for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        // pclose gives a wait status, not the exit code: on Linux a command that exits with 1
        // reads "exit 256". When popen fails, this line is missing altogether.
        out += "\nexit " + std::to_string(pclose(pipe));
    }
    return out;
}

std::string toolOutOfReach(const ToolSetting& setting) {
    if (setting.user < 0) {
        return "";
    }
    const std::string& tool = reachableTool();
    if (tool.empty()) {
        return "no copy of the tool could be made in " + scratchBase();
    }
    // Asked as that user, in a child that gives up the caller's ids.
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: after setuid the child may no longer change its groups.
        const bool reached = setgroups(0, nullptr) == 0 && setgid(gid_t(setting.user)) == 0 &&
                             setuid(uid_t(setting.user)) == 0 && access(tool.c_str(), X_OK) == 0;
        // _exit skips the static destructors, which would remove the parent's copy of the tool.
        _exit(reached ? 0 : 1);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        return "";
    }
    return "user " + std::to_string(setting.user) + " cannot run " + tool +
           ": a folder on the way (" + scratchBase() + "?) is closed to that user";
}

ToolSetting deviceSetting() {
    ToolSetting setting;
    if (geteuid() == 0) {
        setting.user = unprivilegedUser;
    }
    return setting;
}

ScratchFolder::ScratchFolder() {
    std::string pattern = scratchBase() + "/mc-mesh-test.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) {
        path_ = pattern;
    }
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
        // FTW_DEPTH visits a folder's contents before the folder, so it is empty when removed;
        // FTW_PHYS removes links without following them.
        nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::vector<std::string> ScratchFolder::names() const {
    std::vector<std::string> found;
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                found.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
