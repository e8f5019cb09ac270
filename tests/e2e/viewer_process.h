// The built viewer as a child process: started on the X server of the tests, its
// standard output collected through a pipe, stopped or awaited at the end.
#pragma once

#include <string>
#include <sys/types.h>

class ViewerProcess {
public:
    explicit ViewerProcess(const std::string& program);
    ~ViewerProcess(); // kills the child if it is still running
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits up to timeoutMs for the child to end by itself; false if it did not.
    bool waitForExit(int timeoutMs);
    // Exit status once ended normally, or -1 (killed by a signal, still running).
    int exitStatus() const { return exitStatus_; }
    // Everything the child wrote to standard output (complete once it has ended).
    std::string output();
    void kill();

private:
    void drain();
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int exitStatus_ = -1;
    std::string output_;
};
