// Input for the viewer's five callbacks, decoded from a stream of choices (the
// bytes of a fuzzer input or a seeded generator), and the call of each event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Where the decoder's choices come from.
class ChoiceSource {
public:
    virtual ~ChoiceSource() = default;
    // A number from 0 to bound - 1; bound is at least 1.
    virtual std::uint32_t below(std::uint32_t bound) = 0;
};

// The bytes of one input, as many per choice as its bound needs, least significant
// first. Once they are used up every choice is 0.
class ByteChoices : public ChoiceSource {
public:
    ByteChoices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint32_t below(std::uint32_t bound) override;
    bool exhausted() const { return next_ >= size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t next_ = 0;
};

// The same stream for the same seed on every platform: the engine is fixed by the
// standard, and the reduction to a bound is done here, not by a distribution whose
// algorithm each library chooses.
class SeededChoices : public ChoiceSource {
public:
    explicit SeededChoices(std::uint64_t seed) : engine_(seed) {}
    std::uint32_t below(std::uint32_t bound) override { return std::uint32_t(engine_() % bound); }

private:
    std::mt19937_64 engine_;
};

enum class EventKind { Key, Button, Motion, Reshape, Frame };

// One callback call. The fields hold its arguments in order: keyboard(key, x, y),
// mouse(button, state, x, y), motion(x, y), reshape(width, height), display().
struct Event {
    EventKind kind = EventKind::Frame;
    int arg[4] = {0, 0, 0, 0};
};

// What one decoding step produced: a single event, or a sweep, which is the
// motions of a drag straight across the window from one corner to the opposite
// one, possibly with a button pressed before and released after.
enum class StepKind { Key, Button, Motion, Sweep, Reshape, Frame };

// How often each step is chosen, in parts of the sum of all six.
struct EventMix {
    unsigned key = 30;
    unsigned button = 15;
    unsigned motion = 40;
    unsigned sweep = 4;
    unsigned reshape = 6;
    unsigned frame = 5;
};

// Appends the events of the next step to out. Positions are drawn around the
// window size the view state holds now: inside, on the edges, just outside, far
// outside up to the ends of int.
StepKind decodeStep(ChoiceSource& in, const EventMix& mix, std::vector<Event>& out);

// Calls the callback the event stands for.
void dispatch(const Event& event);

// The call as it would be written, for failure messages: "motion(-2147483648, 17)".
std::string describe(const Event& event);
