// Child processes for the tests: fork, redirect, exec, collect, wait.
#include "tests/support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Setting the descriptor to -1 makes a second close harmless and marks the stream as ended for the
// loops that test for it.
void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Appends what the descriptor holds now; closes it at its end (a pseudo-terminal
// reports its end as EIO once the last holder of the other side is gone).
void readAvailable(int& fd, std::string& into) {
    char buffer[65536];
    // Reads until the descriptor is empty or at its end. This relies on the O_NONBLOCK set by the
    // constructor: on a blocking descriptor the last read would wait for the child.
    while (fd >= 0) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, std::size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            closeFd(fd);
        }
    }
}

// The caller's environment with the setting's changes made.
std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& change : changes) {
        // Without an '=' find gives npos, so the whole change is the name.
        const std::string name = change.substr(0, change.find('='));
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) {
                                     // The '=' is part of the comparison, so a change to PATH
                                     // drops "PATH=/bin" but keeps "PATHEXT=x".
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

// Forks and execs the program, leaving pid_ at -1 if the terminal, the pipes or the fork fail, so
// started() is then false. A failure in the child after the fork shows instead as exit status 126
// (folder, user or limits) or 127 (exec).
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildSetting& setting) {
    int master = -1;
    std::string terminal;
    const bool onTerminal = setting.terminal || setting.errorTerminal;
    if (onTerminal) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            closeFd(master);
            err_ = "no pseudo-terminal";
            return;
        }
        terminal = ptsname(master);
    }
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if ((!setting.terminal && pipe(outPipe) != 0) ||
        (!setting.errorTerminal && pipe(errPipe) != 0)) {
        closeFd(master);
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        return;
    }
    // Everything the child needs is made before the fork: between fork and exec a
    // process with other threads may only make async-signal-safe calls.
    std::vector<std::string> copies;
    copies.reserve(args.size() + 1);
    copies.push_back(program);
    for (const std::string& a : args) {
        copies.push_back(onTerminal && a == terminalPath ? terminal : a);
    }
    // These pointers lead into the strings of copies, so they are taken once that vector is
    // complete; a later reallocation could leave them dangling.
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (std::string& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = childEnvironment(setting.environment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const struct rlimit limit = {rlim_t(setting.fileSizeLimit), rlim_t(setting.fileSizeLimit)};
    const struct rlimit processes = {rlim_t(setting.processLimit), rlim_t(setting.processLimit)};
    const struct rlimit addressSpace = {rlim_t(setting.addressSpaceLimit),
                                        rlim_t(setting.addressSpaceLimit)};

    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = setting.terminal ? open(terminal.c_str(), O_RDWR | O_NOCTTY) : outPipe[1];
        const int err =
            setting.errorTerminal ? open(terminal.c_str(), O_RDWR | O_NOCTTY) : errPipe[1];
        dup2(in, 0);
        dup2(setting.outputDescriptor >= 0 ? setting.outputDescriptor : out, 1);
        dup2(setting.errorDescriptor >= 0 ? setting.errorDescriptor : err, 2);
        // With -2 the dup2 above has put the ordinary output on descriptor 1, so it is closed
        // afterwards.
        if (setting.outputDescriptor == -2) {
            close(1);
        }
        if (setting.fileSizeLimit > 0) {
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::signal(SIGXFSZ, setting.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
        // Descriptors the test process holds (the pipes' other ends among them)
        // must not keep the child's output open after it ends.
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        if (!setting.workingFolder.empty() && chdir(setting.workingFolder.c_str()) != 0) {
            _exit(126);
        }
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (setting.user >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(setting.user)) != 0 ||
                                  setuid(uid_t(setting.user)) != 0)) {
            _exit(126);
        }
        // After the change of user, which with the limit already set would refuse the
        // exec below when the user runs other processes.
        if ((setting.processLimit > 0 && setrlimit(RLIMIT_NPROC, &processes) != 0) ||
            (setting.addressSpaceLimit > 0 && setrlimit(RLIMIT_AS, &addressSpace) != 0)) {
            _exit(126);
        }
        // execve returns only on failure. _exit then skips the exit handlers and stdio buffers
        // copied from the test process, which would otherwise run or be written twice.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, its reads would never meet the end of the pipe.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    outFd_ = setting.terminal ? master : outPipe[0];
    errFd_ = setting.errorTerminal ? master : errPipe[0];
    if (child < 0) {
        closeFd(outFd_);
        closeFd(errFd_);
        return;
    }
    pid_ = child;
    for (int fd : {outFd_, errFd_}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

ChildProcess::~ChildProcess() {
    kill();
    closeFd(outFd_);
    closeFd(errFd_);
}

void ChildProcess::drain(int timeoutMs) {
    // poll skips negative descriptors, so a closed stream needs no special case; with both closed
    // this is a plain sleep of timeoutMs, which paces waitForExit.
    struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) > 0) {
        readAvailable(outFd_, out_);
        readAvailable(errFd_, err_);
    }
}

void ChildProcess::reap(int status) {
    // Once reaped, the process id may be given to another process, so it is forgotten here and
    // kill() cannot hit a stranger.
    pid_ = -1;
    ended_ = true;
    if (WIFEXITED(status)) {
        exitStatus_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        signal_ = WTERMSIG(status);
    }
}

bool ChildProcess::waitForExit(int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    while (pid_ > 0) {
        // Draining comes before the wait, since a child that fills a pipe blocks until someone
        // reads it and would not end.
        drain(10);
        int status = 0;
        struct rusage usage {};
        if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            peakResidentKiB_ = usage.ru_maxrss;
            reap(status);
            break;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        // The check follows a full round, so a timeout of 0 still drains and polls the child once.
        if (timeoutMs >= 0 && waited > std::chrono::milliseconds(timeoutMs)) {
            return false;
        }
    }
    // What is left in the pipes, until their ends (a grandchild holding them
    // cannot make this wait for long).
    for (int i = 0; i < 100 && (outFd_ >= 0 || errFd_ >= 0); ++i) {
        // With nothing arriving, 100 rounds of 10 ms give up after about a second.
        drain(10);
    }
    return ended_;
}

std::string ChildProcess::output() {
    drain(0);
    return out_;
}

std::string ChildProcess::errors() {
    drain(0);
    return err_;
}

void ChildProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait has no timeout. A child that had already ended by
        // itself keeps its real exit status, as the signal no longer affects it.
        int status = 0;
        struct rusage usage {};
        wait4(pid_, &status, 0, &usage);
        peakResidentKiB_ = usage.ru_maxrss;
        reap(status);
    }
}
