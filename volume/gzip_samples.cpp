#include "volume/gzip_samples.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The compressed bytes read at a time.
constexpr std::size_t inputBlock = std::size_t(4) << 20;
// The most bytes decoded at a time into the samples (inflate counts in 32 bits).
constexpr std::size_t outputBlock = std::size_t(1) << 30;
// Past the samples, the member they end in is decoded this far at most to check its
// checksum; a longer tail is left unread, as the samples are complete.
constexpr std::size_t tailCheck = std::size_t(64) << 10;

struct Stream {
    std::FILE* file;
    std::vector<unsigned char> input = std::vector<unsigned char>(inputBlock);
    std::unique_ptr<inflate_state> state = std::make_unique<inflate_state>();
    bool inputEnded = false;

    explicit Stream(std::FILE* f) : file(f) {
        isal_inflate_init(state.get());
        state->crc_flag = ISAL_GZIP;
    }
    // Refills the input when it has run out; false at the end of the file.
    bool refill() {
        if (state->avail_in > 0) {
            return true;
        }
        if (inputEnded) {
            return false;
        }
        const std::size_t got = std::fread(input.data(), 1, input.size(), file);
        if (got == 0) {
            inputEnded = true;
            return false;
        }
        state->next_in = input.data();
        state->avail_in = static_cast<std::uint32_t>(got);
        return true;
    }
    // After a member has ended: starts on the next one, if the input holds another.
    bool nextMember() {
        if (!refill()) {
            return false;
        }
        std::uint8_t* at = state->next_in;
        const std::uint32_t left = state->avail_in;
        isal_inflate_reset(state.get());
        state->crc_flag = ISAL_GZIP;
        state->next_in = at;
        state->avail_in = left;
        return true;
    }
};

} // namespace

std::string inflateGzipSamples(std::FILE* file, std::int64_t skip, unsigned char* out,
                               std::size_t bytes) {
    Stream stream(file);
    inflate_state& s = *stream.state;
    std::vector<unsigned char> scratch(tailCheck);
    std::size_t received = 0;
    std::size_t skipped = 0;
    const auto toSkip = static_cast<std::size_t>(std::max<std::int64_t>(skip, 0));
    const auto shortBy = [&] {
        return "expected " + std::to_string(bytes) + " bytes but received " +
               std::to_string(received);
    };
    while (received < bytes) {
        if (s.block_state == ISAL_BLOCK_FINISH && !stream.nextMember()) {
            return shortBy();
        }
        if (!stream.refill()) {
            return shortBy();
        }
        const bool skipping = skipped < toSkip;
        const std::size_t room = skipping ? std::min(toSkip - skipped, scratch.size())
                                          : std::min(bytes - received, outputBlock);
        s.next_out = skipping ? scratch.data() : out + received;
        s.avail_out = static_cast<std::uint32_t>(room);
        const int result = isal_inflate(&s);
        const std::size_t made = room - s.avail_out;
        (skipping ? skipped : received) += made;
        if (result < 0) {
            // A checksum or length that does not match, or deflate data that breaks off.
            return result == ISAL_INCORRECT_CHECKSUM
                       ? "the checksum of the gzip data does not match"
                       : shortBy();
        }
    }
    // The member the samples end in is checked to its end when that is near.
    std::size_t tail = 0;
    while (s.block_state != ISAL_BLOCK_FINISH && tail < tailCheck && stream.refill()) {
        s.next_out = scratch.data();
        s.avail_out = static_cast<std::uint32_t>(tailCheck - tail);
        const std::uint32_t room = s.avail_out;
        const int result = isal_inflate(&s);
        if (result == ISAL_INCORRECT_CHECKSUM) {
            return "the checksum of the gzip data does not match";
        }
        if (result < 0) {
            // Whatever follows the samples' bytes is not read by anyone.
            break;
        }
        tail += room - s.avail_out;
    }
    return "";
}
