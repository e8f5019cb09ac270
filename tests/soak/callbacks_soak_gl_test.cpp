// The viewer's five callbacks driven in-process, in the real window, by a long
// seeded run of events, with the view state's and the driver's rules checked
// after every event.
#include "tests/support/event_decoder.h"

#include "app/view_state.h"
#include "tests/soak/soak_settings.h"
#include "tests/support/test_helpers.h"
#include "tests/support/view_invariants.h"
#include "trackball/trackball.h"

#include <gtest/gtest.h>

#include <bitset>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#ifdef MC_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Frames are few among the events: a surface switch costs the next surface frame a
// full marching pass, and every voxel frame samples the whole grid, which the
// sanitizer build makes many times slower. The rest is cheap and comes often.
EventMix soakMix() {
    EventMix mix;
    mix.key = 30;
    mix.button = 15;
    mix.motion = 40;
    mix.sweep = 4;
    mix.reshape = 6;
    mix.frame = 3;
    return mix;
}

// What the run met, so that a change of the decoder or of the mix cannot quietly
// keep the soak away from the cases it is for.
struct Coverage {
    std::bitset<256> keys;
    bool buttons[3][2] = {};
    bool motionAtIntMin = false;
    bool motionAtIntMax = false;
    bool sweep = false;
    bool noArea = false;               // reshape(0, 0)
    bool sliver = false;               // reshape(1, 1000)
    bool oversize = false;             // reshape(4000, 3000)
    unsigned long long frames[2] = {}; // by view: voxel, surface
    unsigned long long marches = 0;    // surface frames that began with an empty list
    double seconds[3] = {};            // voxel frames, steady surface frames, marches
    double departure = 0.0;            // of rotMatrix from orthonormal, the largest seen
};

void record(Coverage& seen, const Event& e) {
    const int* a = e.arg;
    switch (e.kind) {
    case EventKind::Key:
        seen.keys.set(std::size_t(a[0]));
        break;
    case EventKind::Button:
        if (a[0] >= 0 && a[0] < 3 && (a[1] == 0 || a[1] == 1)) {
            seen.buttons[a[0]][a[1]] = true;
        }
        break;
    case EventKind::Motion:
        seen.motionAtIntMin = seen.motionAtIntMin || a[0] == INT_MIN || a[1] == INT_MIN;
        seen.motionAtIntMax = seen.motionAtIntMax || a[0] == INT_MAX || a[1] == INT_MAX;
        break;
    case EventKind::Reshape:
        seen.noArea = seen.noArea || (a[0] == 0 && a[1] == 0);
        seen.sliver = seen.sliver || (a[0] == 1 && a[1] == 1000);
        seen.oversize = seen.oversize || (a[0] == 4000 && a[1] == 3000);
        break;
    case EventKind::Frame:
        break;
    }
}

// The trackball's diagnostic lines go to a null sink for the run, so that the
// test's own output stays readable, and back to where they went afterwards.
class QuietDiagnostics {
public:
    QuietDiagnostics() : saved_(diagnosticsOut), sink_(std::fopen("/dev/null", "w")) {
        if (sink_ != nullptr) {
            diagnosticsOut = sink_;
        }
    }
    ~QuietDiagnostics() {
        diagnosticsOut = saved_;
        if (sink_ != nullptr) {
            std::fclose(sink_);
        }
    }
    QuietDiagnostics(const QuietDiagnostics&) = delete;
    QuietDiagnostics& operator=(const QuietDiagnostics&) = delete;

private:
    std::FILE* saved_ = nullptr;
    std::FILE* sink_ = nullptr;
};

// The last events before a failure, numbered from 0 as the run counts them.
class RecentEvents {
public:
    void add(unsigned long long index, const Event& e) {
        lines_.push_back("  #" + std::to_string(index) + " " + describe(e));
        if (lines_.size() > 12) {
            lines_.pop_front();
        }
    }
    std::string text() const {
        std::string all;
        for (const std::string& line : lines_) {
            all += line + "\n";
        }
        return all;
    }

private:
    std::deque<std::string> lines_;
};

// The event in progress, written out should it never return: a crash or a
// sanitizer's report ends the process before the test can say where it was.
char eventInProgress[320] = {};

void writeEventInProgress() {
    const ssize_t written = write(STDERR_FILENO, eventInProgress, std::strlen(eventInProgress));
    static_cast<void>(written);
}

struct sigaction previousActions[NSIG];
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Returning runs the faulting instruction again, or lets abort raise once more,
// now under the handler there was before: the sanitizer's or the default one.
void onFatalSignal(int signal) {
    writeEventInProgress();
    sigaction(signal, &previousActions[signal], nullptr);
}

class CrashNote {
public:
    CrashNote() {
        struct sigaction action = {};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        for (int signal : fatalSignals) {
            sigaction(signal, &action, &previousActions[signal]);
        }
#ifdef MC_ADDRESS_SANITIZER
        __sanitizer_set_death_callback(writeEventInProgress);
#endif
    }
    ~CrashNote() {
        for (int signal : fatalSignals) {
            sigaction(signal, &previousActions[signal], nullptr);
        }
#ifdef MC_ADDRESS_SANITIZER
        __sanitizer_set_death_callback(nullptr);
#endif
    }
    CrashNote(const CrashNote&) = delete;
    CrashNote& operator=(const CrashNote&) = delete;

    void at(std::uint64_t seed, unsigned long long index, const Event& e) const {
        std::snprintf(eventInProgress, sizeof eventInProgress,
                      "soak: seed %llu, event #%llu, %s, did not return (replay with "
                      "--soak-seed=%llu --soak-events=%llu)\n",
                      static_cast<unsigned long long>(seed), index, describe(e).c_str(),
                      static_cast<unsigned long long>(seed), index + 1);
    }
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

// The undefined-behaviour checker ends the process through its own copy of the
// sanitizer runtime, which calls no death callback of the address checker's: made
// to abort instead, it passes through the SIGABRT handler above. Options from the
// environment still come first.
extern "C" const char* __ubsan_default_options() {
    return "abort_on_error=1";
}

TEST(CallbackSoak, LongSeededRunKeepsEveryRule) {
    const SoakSettings settings = soakSettings;
    std::printf("soak: seed %llu, %llu events (replay with --soak-seed=N --soak-events=N, or "
                "MC_SOAK_SEED and MC_SOAK_EVENTS)\n",
                static_cast<unsigned long long>(settings.seed),
                static_cast<unsigned long long>(settings.events));
    std::fflush(stdout);
    ASSERT_TRUE(brokenInvariant(false).empty()) << "before the run: " << brokenInvariant(false);

    const QuietDiagnostics quiet;
    const CrashNote crashNote;
    SeededChoices in(settings.seed);
    const EventMix mix = soakMix();
    std::vector<Event> step;
    RecentEvents recent;
    Coverage seen;
    std::string failure;
    const Clock::time_point start = Clock::now();
    unsigned long long done = 0;
    while (done < settings.events && failure.empty()) {
        step.clear();
        seen.sweep = decodeStep(in, mix, step) == StepKind::Sweep || seen.sweep;
        for (const Event& e : step) {
            if (done == settings.events || !failure.empty()) {
                break;
            }
            const bool frame = e.kind == EventKind::Frame;
            const int view = viewState.drawMode == VoxelView ? 0 : 1;
            const bool march = frame && view == 1 && viewState.triangles.empty();
            record(seen, e);
            recent.add(done, e);
            crashNote.at(settings.seed, done, e);
            const Clock::time_point began = Clock::now();
            dispatch(e);
            if (frame) {
                seen.frames[view] += 1;
                seen.marches += march ? 1 : 0;
                seen.seconds[march ? 2 : view] += secondsSince(began);
                seen.departure =
                    std::fmax(seen.departure, orthonormalDeparture(viewState.rotMatrix));
            }
            failure = brokenInvariant(frame && view == 1);
            ++done;
        }
    }
    ASSERT_TRUE(failure.empty()) << "seed " << settings.seed << ", event #" << done - 1 << ": "
                                 << failure << "\nthe events up to it:\n"
                                 << recent.text() << "replay with --soak-seed=" << settings.seed
                                 << " --soak-events=" << done;

    std::printf("soak: %llu events in %.1f s; %llu voxel frames (%.1f s), %llu surface frames "
                "(%.1f s), %llu of them marching (%.1f s)\n",
                done, secondsSince(start), seen.frames[0], seen.seconds[0], seen.frames[1],
                seen.seconds[1] + seen.seconds[2], seen.marches, seen.seconds[2]);
    std::printf("soak: rotMatrix departed from orthonormal by %.3g at most\n", seen.departure);
    if (settings.events < 100000) {
        std::printf("soak: a run of fewer than 100000 events is not held to reach every case\n");
        return;
    }
    EXPECT_EQ(seen.keys.count(), 254u) << "every key code but 'q' and 'Q'";
    EXPECT_FALSE(seen.keys.test('q') || seen.keys.test('Q'));
    for (int b = 0; b < 3; ++b) {
        EXPECT_TRUE(seen.buttons[b][0] && seen.buttons[b][1]) << "press and release of " << b;
    }
    EXPECT_TRUE(seen.motionAtIntMin && seen.motionAtIntMax);
    EXPECT_TRUE(seen.sweep);
    EXPECT_TRUE(seen.noArea && seen.sliver && seen.oversize);
    EXPECT_GT(seen.frames[0], 0u) << "voxel frames";
    EXPECT_GT(seen.frames[1], seen.marches) << "steady surface frames";
    EXPECT_GT(seen.marches, 1u) << "surface frames after a switch";
}
