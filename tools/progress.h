// The progress line of a long run: the phase and how far it is, redrawn in place on
// standard error while that is a terminal, and erased when the run is done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Whether a progress line is wanted: standard error is a terminal, the terminal can
// move the cursor (TERM is not "dumb"), no CI service runs the program (CI is set),
// and --quiet was not given.
bool progressWanted(bool quiet);

class Progress {
public:
    // Nothing is drawn before `delay` has passed since construction, so a short run
    // shows nothing at all; a disabled line never draws.
    explicit Progress(bool enabled,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(500));
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a phase. With a counter, the line shows counter / total as a
    // percentage; without one, the seconds the phase has run.
    void phase(const std::string& name, const std::atomic<std::int64_t>* counter = nullptr,
               std::int64_t total = 0);
    // Erases the line, if one was drawn, and stops redrawing: call before anything
    // else is written to standard error or to the same terminal.
    void finish();

private:
    void run();
    std::string line() const;

    bool enabled_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point phaseStart_;
    std::chrono::milliseconds delay_;
    std::string name_;
    const std::atomic<std::int64_t>* counter_ = nullptr;
    std::int64_t total_ = 0;
    bool drawn_ = false;
    bool stop_ = false;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};
