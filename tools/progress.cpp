// The progress line, drawn by a thread of its own a few times a second so that the
// work itself never waits on the terminal. Each redraw returns to the start of the
// line and clears it, so the line never scrolls.
#include "tools/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char eraseLine[] = "\r\033[K";

// Writes the whole text to standard error; a terminal that went away is not worth
// a complaint about the progress line.
void writeAll(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, data, left);
        if (n <= 0) {
            return;
        }
        data += n;
        left -= std::size_t(n);
    }
}

} // namespace

bool progressWanted(bool quiet) {
    if (quiet || isatty(STDERR_FILENO) != 1) {
        return false;
    }
    const char* term = std::getenv("TERM");
    const char* ci = std::getenv("CI");
    return !(term != nullptr && std::strcmp(term, "dumb") == 0) && (ci == nullptr || *ci == '\0');
}

Progress::Progress(bool enabled, std::chrono::milliseconds delay)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()), phaseStart_(start_),
      delay_(delay) {
    if (enabled_) {
        thread_ = std::thread([this] { run(); });
    }
}

Progress::~Progress() {
    finish();
}

void Progress::phase(const std::string& name, const std::atomic<std::int64_t>* counter,
                     std::int64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
    counter_ = counter;
    total_ = total;
    phaseStart_ = std::chrono::steady_clock::now();
}

void Progress::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            return;
        }
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (drawn_) {
        writeAll(eraseLine);
        drawn_ = false;
    }
}

std::string Progress::line() const {
    char text[160] = {};
    if (counter_ != nullptr && total_ > 0) {
        const std::int64_t done = counter_->load(std::memory_order_relaxed);
        std::snprintf(text, sizeof text, "marching-cubes-mesh: %s %3d%%", name_.c_str(),
                      int(100 * std::min(done, total_) / total_));
    } else {
        const std::chrono::duration<double> running =
            std::chrono::steady_clock::now() - phaseStart_;
        std::snprintf(text, sizeof text, "marching-cubes-mesh: %s (%.1f s)", name_.c_str(),
                      running.count());
    }
    return text;
}

void Progress::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_until(lock, start_ + delay_, [this] { return stop_; })) {
        return;
    }
    while (!stop_) {
        if (!name_.empty()) {
            writeAll(eraseLine + line());
            drawn_ = true;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
    }
}
