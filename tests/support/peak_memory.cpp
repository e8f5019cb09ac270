// peak_memory REPORT PROGRAM [ARGS...]: runs PROGRAM and writes its peak resident
// memory in KiB to the file REPORT, then ends as PROGRAM ended (its exit status, or
// the signal that killed it).
//
// The kernel's peak for a process counts the pages of the process it was forked from:
// a big test program that forks and runs the tool would see its own size. This small
// program, started fresh, forks the tool from itself, so the figure is the tool's.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: peak_memory REPORT PROGRAM [ARGS...]\n", stderr);
        return 125;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("peak_memory: fork");
        return 125;
    }
    if (child == 0) {
        // The program must not outlive this one: a test that gives up on a run kills
        // the process it started, and the program with it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(125);
        }
        execv(argv[2], argv + 2);
        std::perror("peak_memory: exec");
        _exit(126);
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    if (std::FILE* report = std::fopen(argv[1], "w")) {
        std::fprintf(report, "%ld\n", usage.ru_maxrss);
        std::fclose(report);
    }
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        std::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
