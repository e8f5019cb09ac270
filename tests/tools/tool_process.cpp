// Child processes for the tool's end-to-end tests: fork, redirect, exec, wait.
#include "tests/tools/tool_process.h"

#include "tests/tools/mesh_readers.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string scratchBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// The caller's environment with the setting's changes made.
std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) {
                                     return e.compare(0, name.size() + 1, name + "=") == 0;
                                 }),
                  env.end());
        if (change.find('=') != std::string::npos) {
            env.push_back(change);
        }
    }
    return env;
}

} // namespace

ToolRun runTool(const std::vector<std::string>& args, const ToolSetting& setting) {
    ToolRun run;
    ScratchFolder streams;
    const std::string outPath = streams.file("stdout");
    const std::string errPath = streams.file("stderr");

    int master = -1;
    std::string slaveName;
    if (setting.terminal || setting.errorTerminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            run.err = "no pseudo-terminal";
            return run;
        }
        slaveName = ptsname(master);
    }

    std::vector<char*> argv;
    std::string tool = MC_MESH_TOOL;
    argv.push_back(&tool[0]);
    std::vector<std::string> copies = args;
    for (std::string& a : copies) {
        if (a == terminalPath && setting.terminal) {
            a = slaveName;
        }
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = childEnvironment(setting.environment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& e : environment) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = setting.terminal
                            ? open(slaveName.c_str(), O_RDWR | O_NOCTTY)
                            : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = setting.errorTerminal
                            ? open(slaveName.c_str(), O_RDWR | O_NOCTTY)
                            : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (setting.outputDescriptor >= 0) {
            dup2(setting.outputDescriptor, out);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (setting.outputDescriptor == -2) {
            close(1);
        }
        if (master >= 0) {
            close(master);
        }
        if (setting.fileSizeLimit > 0) {
            const struct rlimit limit = {rlim_t(setting.fileSizeLimit),
                                         rlim_t(setting.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        signal(SIGXFSZ, setting.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
        if (setting.user >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(setting.user)) != 0 ||
                                  setuid(uid_t(setting.user)) != 0)) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (master >= 0) {
        // Reading until the last holder of the terminal's other end is gone.
        char buffer[4096] = {};
        for (;;) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            (setting.terminal ? run.out : run.err).append(buffer, std::size_t(n));
        }
        close(master);
    }
    if (setting.whileRunning) {
        setting.whileRunning(child);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    if (!setting.terminal) {
        run.out = fileBytes(outPath);
    }
    if (!setting.errorTerminal) {
        run.err = fileBytes(errPath);
    }
    return run;
}

ScratchFolder::ScratchFolder() {
    std::string pattern = scratchBase() + "/mc-mesh-test.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) {
        path_ = pattern;
    }
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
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
