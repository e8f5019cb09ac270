// Child-process handling for the end-to-end tests.
#include "tests/e2e/viewer_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a program with empty standard input and its standard output on a pipe, gathered into
// output_. The pipe is read only when waitForExit or output calls drain. pid_ is positive just
// while a child is unreaped; a failed pipe or spawn leaves it at -1.
ViewerProcess::ViewerProcess(const std::string& program) {
    int pipeFds[2] = {-1, -1};
    if (pipe(pipeFds) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];
    // Non-blocking, so that drain returns on an empty pipe instead of waiting for a running child.
    fcntl(stdoutFd_, F_SETFL, fcntl(stdoutFd_, F_GETFL) | O_NONBLOCK);
}

ViewerProcess::~ViewerProcess() {
    kill();
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
    }
}

void ViewerProcess::drain() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, std::size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return; // end of file, or nothing more for now
        }
    }
}

bool ViewerProcess::waitForExit(int timeoutMs) {
    if (pid_ <= 0) {
        return exitStatus_ >= 0;
    }
    // A timeout of 25 checks at 0, 10 and 20 ms; 0 still checks once. Draining each round keeps a
    // full pipe from stalling the child.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        drain();
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the id may be reused, so kill must not signal it.
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Takes what the child wrote between the last drain and its end.
            drain();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string ViewerProcess::output() {
    if (stdoutFd_ >= 0) {
        drain();
    }
    return output_;
}

void ViewerProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}
