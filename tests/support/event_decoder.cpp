// Decoding of choices into callback events, and their dispatch to the viewer's
// own callbacks.
#include "tests/support/event_decoder.h"

#include "app/frame.h"
#include "app/keyboard.h"
#include "app/view_state.h"
#include "trackball/mouse.h"

#include <climits>
#include <cstdio>

std::uint32_t ByteChoices::below(std::uint32_t bound) {
    std::uint64_t value = 0;
    int shift = 0;
    // Only as many bytes as the bound needs, so that small choices cost one byte and
    // a fuzzer's mutation of one byte changes one choice.
    for (std::uint64_t reach = 1; reach < bound; reach <<= 8, shift += 8) {
        const std::uint64_t byte = next_ < size_ ? data_[next_] : 0;
        ++next_;
        value |= byte << shift;
    }
    return std::uint32_t(value % bound);
}

namespace {

// Every key code but those of the quit key: 'q' and 'Q' end the process with
// exit(0), so no run of events could go on past them. Their exit is tested
// elsewhere, in a child process of its own.
constexpr std::uint32_t keyCodeCount = 254;

unsigned char keyCode(std::uint32_t index) {
    std::uint32_t code = index;
    if (code >= 'Q') {
        ++code;
    }
    if (code >= 'q') {
        ++code;
    }
    return static_cast<unsigned char>(code);
}

// A full 32-bit pattern from two 16-bit choices: below takes a 32-bit bound, which
// cannot reach every int.
int anyInt(ChoiceSource& in) {
    const std::uint32_t high = in.below(1u << 16);
    const std::uint32_t low = in.below(1u << 16);
    return static_cast<int>((high << 16) | low);
}

// One window coordinate along a side of extent pixels; extent is never negative.
int coordinate(ChoiceSource& in, int extent) {
    const std::uint32_t span = std::uint32_t(extent);
    switch (in.below(8)) {
    case 0:
    case 1:
    case 2:
    case 3:
        return extent > 0 ? int(in.below(span)) : 0;
    case 4: {
        const int edges[4] = {-1, 0, extent - 1, extent};
        return edges[in.below(4)];
    }
    case 5: // up to two sides beyond either edge
        return int(in.below(5 * span + 65)) - 2 * extent - 32;
    case 6: {
        const int far[6] = {INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX, -100000, 100000};
        return far[in.below(6)];
    }
    default:
        return anyInt(in);
    }
}

Event key(ChoiceSource& in) {
    Event e;
    e.kind = EventKind::Key;
    e.arg[0] = keyCode(in.below(keyCodeCount));
    e.arg[1] = coordinate(in, viewState.winWidth);
    e.arg[2] = coordinate(in, viewState.winHeight);
    return e;
}

// Buttons 3 and 4 are the wheel, which freeglut reports through the same callback.
Event button(ChoiceSource& in, int state) {
    Event e;
    e.kind = EventKind::Button;
    e.arg[0] = int(in.below(8));
    if (e.arg[0] > 4) {
        e.arg[0] -= 5;
    }
    e.arg[1] = state;
    e.arg[2] = coordinate(in, viewState.winWidth);
    e.arg[3] = coordinate(in, viewState.winHeight);
    return e;
}

Event motionTo(int x, int y) {
    Event e;
    e.kind = EventKind::Motion;
    e.arg[0] = x;
    e.arg[1] = y;
    return e;
}

// A drag from one corner of the window to the opposite one in 1 to 16 steps:
// successive ball points nearly opposite on the rim, where the dot product's
// rounding can fall below -1. Sometimes the corners lie a little outside.
void sweep(ChoiceSource& in, std::vector<Event>& out) {
    const long long w = viewState.winWidth;
    const long long h = viewState.winHeight;
    const long long margin = in.below(2) == 0 ? 0 : in.below(64);
    const long long left = -margin;
    const long long right = w - 1 + margin;
    const long long top = -margin;
    const long long bottom = h - 1 + margin;
    const std::uint32_t corner = in.below(4);
    const long long x0 = (corner & 1u) == 0 ? left : right;
    const long long y0 = (corner & 2u) == 0 ? top : bottom;
    const long long x1 = left + right - x0;
    const long long y1 = top + bottom - y0;
    const long long steps = 1 + in.below(16);
    const std::uint32_t held = in.below(4); // 3: no button event around the drag
    if (held < 3) {
        out.push_back(button(in, 0));
        out.back().arg[0] = int(held);
        out.back().arg[2] = int(x0);
        out.back().arg[3] = int(y0);
    }
    for (long long i = 0; i <= steps; ++i) {
        out.push_back(motionTo(int(x0 + (x1 - x0) * i / steps), int(y0 + (y1 - y0) * i / steps)));
    }
    if (held < 3) {
        out.push_back(button(in, 1));
        out.back().arg[0] = int(held);
        out.back().arg[2] = int(x1);
        out.back().arg[3] = int(y1);
    }
}

// The sizes worth meeting by name: no area, one pixel wide or high, far larger
// than the screen, taller than wide (trackball factor 0), wide (factor 2).
Event reshapeEvent(ChoiceSource& in) {
    static const int sizes[][2] = {{0, 0},     {1, 1000},  {4000, 3000}, {1000, 1},
                                   {1, 1},     {0, 300},   {300, 0},     {300, 300},
                                   {300, 600}, {600, 300}, {450, 300},   {2, 1}};
    constexpr std::uint32_t named = sizeof(sizes) / sizeof(sizes[0]);
    Event e;
    e.kind = EventKind::Reshape;
    if (in.below(2) == 0) {
        const std::uint32_t i = in.below(named);
        e.arg[0] = sizes[i][0];
        e.arg[1] = sizes[i][1];
    } else {
        e.arg[0] = int(in.below(4097));
        e.arg[1] = int(in.below(4097));
    }
    return e;
}

StepKind chooseStep(ChoiceSource& in, const EventMix& mix) {
    const unsigned weights[6] = {mix.key,   mix.button,  mix.motion,
                                 mix.sweep, mix.reshape, mix.frame};
    unsigned total = 0;
    for (unsigned w : weights) {
        total += w;
    }
    std::uint32_t pick = in.below(total > 0 ? total : 1);
    int kind = 0;
    while (kind < 5 && pick >= weights[kind]) {
        pick -= weights[kind];
        ++kind;
    }
    return static_cast<StepKind>(kind);
}

} // namespace

StepKind decodeStep(ChoiceSource& in, const EventMix& mix, std::vector<Event>& out) {
    const StepKind step = chooseStep(in, mix);
    switch (step) {
    case StepKind::Key:
        out.push_back(key(in));
        break;
    case StepKind::Button:
        out.push_back(button(in, int(in.below(2))));
        break;
    case StepKind::Motion: {
        const int x = coordinate(in, viewState.winWidth);
        out.push_back(motionTo(x, coordinate(in, viewState.winHeight)));
        break;
    }
    case StepKind::Sweep:
        sweep(in, out);
        break;
    case StepKind::Reshape:
        out.push_back(reshapeEvent(in));
        break;
    case StepKind::Frame:
        out.push_back(Event{});
        break;
    }
    return step;
}

void dispatch(const Event& event) {
    const int* a = event.arg;
    switch (event.kind) {
    case EventKind::Key:
        keyboard(static_cast<unsigned char>(a[0]), a[1], a[2]);
        break;
    case EventKind::Button:
        mouse(a[0], a[1], a[2], a[3]);
        break;
    case EventKind::Motion:
        motion(a[0], a[1]);
        break;
    case EventKind::Reshape:
        reshape(a[0], a[1]);
        break;
    case EventKind::Frame:
        display();
        break;
    }
}

std::string describe(const Event& event) {
    const int* a = event.arg;
    char text[96] = {};
    switch (event.kind) {
    case EventKind::Key:
        std::snprintf(text, sizeof text, "keyboard(%d, %d, %d)", a[0], a[1], a[2]);
        break;
    case EventKind::Button:
        std::snprintf(text, sizeof text, "mouse(%d, %d, %d, %d)", a[0], a[1], a[2], a[3]);
        break;
    case EventKind::Motion:
        std::snprintf(text, sizeof text, "motion(%d, %d)", a[0], a[1]);
        break;
    case EventKind::Reshape:
        std::snprintf(text, sizeof text, "reshape(%d, %d)", a[0], a[1]);
        break;
    case EventKind::Frame:
        std::snprintf(text, sizeof text, "display()");
        break;
    }
    return text;
}
