// A program of the build run as a child process: standard input from /dev/null,
// standard output and error collected through pipes (or standard output on a
// pseudo-terminal), the exit status or the signal that ended it.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildSetting {
    // Standard output on a pseudo-terminal instead of a pipe.
    bool terminal = false;
    // Standard error on a pseudo-terminal instead of a pipe (not with terminal);
    // what the program wrote there is collected as its errors.
    bool errorTerminal = false;
    // RLIMIT_FSIZE for the child, in bytes; 0 leaves the limit alone.
    long fileSizeLimit = 0;
    // SIGXFSZ ignored, so a write past the limit fails instead of ending the process.
    bool ignoreFileSizeSignal = false;
    // RLIMIT_NPROC for the child (the processes and threads of its user), set once it
    // runs as its user; 0 leaves the limit alone. Root is not bound by it.
    long processLimit = 0;
    // RLIMIT_AS for the child, in bytes; 0 leaves the limit alone.
    long addressSpaceLimit = 0;
    // A descriptor the child gets as its standard output (shared, with its offset),
    // -2 for standard output closed; -1 collects it through the pipe.
    int outputDescriptor = -1;
    // A descriptor the child gets as its standard error (shared, with its offset);
    // -1 collects it through the pipe or the pseudo-terminal.
    int errorDescriptor = -1;
    // The folder the child starts in; empty keeps the caller's.
    std::string workingFolder;
    // A user id the child runs as (with that user's group id and no other groups);
    // -1 keeps the caller's.
    long user = -1;
    // Called with the child's process id while it runs, before it is waited for.
    std::function<void(int)> whileRunning;
    // Changes to the child's environment: "NAME=value" sets NAME, "NAME" removes it.
    // Applied to a copy, so children with different settings may run at once.
    std::vector<std::string> environment;
};

// An argument that the child receives as the path of its pseudo-terminal (with
// terminal or errorTerminal).
constexpr const char* terminalPath = "@terminal";

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
                 const ChildSetting& setting = {});
    ~ChildProcess(); // kills the child if it is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 || ended_; }
    // The child's process id while it runs, else -1.
    pid_t pid() const { return pid_; }
    // Waits up to timeoutMs (a negative value: without limit) for the child to end
    // by itself, collecting its output meanwhile; false if it did not end.
    bool waitForExit(int timeoutMs = -1);
    // The exit status once ended normally, or -1 (ended by a signal, still running).
    int exitStatus() const { return exitStatus_; }
    // The signal that ended the child, or 0.
    int signal() const { return signal_; }
    // The child's peak resident memory in KiB, as the kernel reported it when the
    // child was reaped; 0 before.
    long peakResidentKiB() const { return peakResidentKiB_; }
    // Everything the child wrote so far (all of it once it has ended).
    std::string output();
    std::string errors();
    void kill();

private:
    // Reads what is there, waiting up to timeoutMs for something to arrive.
    void drain(int timeoutMs);
    void reap(int status);
    pid_t pid_ = -1;
    bool ended_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
    int exitStatus_ = -1;
    int signal_ = 0;
    long peakResidentKiB_ = 0;
    std::string out_;
    std::string err_;
};
