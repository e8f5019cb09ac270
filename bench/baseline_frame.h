// The frame scaffold shared by the baseline benchmarks, the feedback comparison that
// decides whether a baseline counts, and the skips of the frame benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

// display() of a steady frame with the scene's own work taken out: clear, camera, light,
// wire sphere, then primitives issuing the prepared calls, then swap.
void baselineFrame(const std::function<void()>& primitives);

// True when the driver receives from baseline, in feedback mode, exactly what it receives
// from real, value for value: window positions and the colours it computed for them.
bool baselineMatches(const std::function<void()>& real, const std::function<void()>& baseline);

// Skips the benchmark and returns false when the process has no window.
bool windowOrSkip(benchmark::State& state);

// Skips the benchmark and returns false when its baseline does not match the real frame.
bool matchOrSkip(benchmark::State& state, bool matches);

// The primitives prepare gives, or null with the benchmark skipped when there is no
// window or the baseline they feed does not send what the real frame sends.
template <class Prepared>
const Prepared* baselineOrSkip(benchmark::State& state, const Prepared& (*prepare)(bool&)) {
    if (!windowOrSkip(state)) {
        return nullptr;
    }
    bool matches = false;
    const Prepared& prepared = prepare(matches);
    return matchOrSkip(state, matches) ? &prepared : nullptr;
}
