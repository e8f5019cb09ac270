#include "volume/gzip_samples.h"

#include "volume/scan_threads.h"

#include <isa-l/igzip_lib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
// The samples are decoded this much at a time while the next piece is prefaulted.
constexpr std::size_t prefaultPiece = std::size_t(8) << 20;

// Maps the pages of [from, to) writable without writing to them, so a thread may do it
// while another fills the bytes. Fresh memory otherwise costs the decoder a page fault
// every 4 KiB, up to a third of its time. A kernel without MADV_POPULATE_WRITE (before
// 5.14) refuses it, and the decoder takes the faults itself.
void prefault(unsigned char* from, unsigned char* to) {
    static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    unsigned char* const start = from - reinterpret_cast<std::uintptr_t>(from) % page;
    if (start < to) {
        madvise(start, std::size_t(to - start), MADV_POPULATE_WRITE);
    }
}

} // namespace

struct GzipInflater::Stream {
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

GzipInflater::GzipInflater(std::FILE* file)
    : stream_(std::make_unique<Stream>(file)), scratch_(tailCheck) {}

GzipInflater::~GzipInflater() = default;

GzipInflater::Result GzipInflater::read(unsigned char* out, std::size_t bytes, std::size_t& made) {
    if (out == nullptr || bytes <= prefaultPiece) {
        return decode(out, bytes, made);
    }
    // A piece at a time, its successor prefaulted beside it: the memory a stream that
    // ends early has taken is at most one piece more than it filled.
    Result result = Result::Done;
    for (std::size_t done = 0; done < bytes && result == Result::Done;) {
        const std::size_t piece = std::min(prefaultPiece, bytes - done);
        unsigned char* const next = out + done + piece;
        unsigned char* const nextEnd = out + std::min(bytes, done + piece + prefaultPiece);
        runOnThreads(2, [&](std::int64_t t) {
            if (t == 0) {
                result = decode(out + done, piece, made);
            } else {
                prefault(next, nextEnd);
            }
        });
        done += piece;
    }
    return result;
}

GzipInflater::Result GzipInflater::decode(unsigned char* out, std::size_t bytes,
                                          std::size_t& made) {
    Stream& stream = *stream_;
    inflate_state& s = *stream.state;
    std::size_t done = 0;
    while (done < bytes) {
        if (s.block_state == ISAL_BLOCK_FINISH && !stream.nextMember()) {
            return Result::Ended;
        }
        if (!stream.refill()) {
            return Result::Ended;
        }
        const std::size_t room = out == nullptr ? std::min(bytes - done, scratch_.size())
                                                : std::min(bytes - done, outputBlock);
        s.next_out = out == nullptr ? scratch_.data() : out + done;
        s.avail_out = static_cast<std::uint32_t>(room);
        const int result = isal_inflate(&s);
        const std::size_t piece = room - s.avail_out;
        done += piece;
        made += piece;
        if (result < 0) {
            // A checksum or length that does not match, or deflate data that breaks off.
            return result == ISAL_INCORRECT_CHECKSUM ? Result::BadChecksum : Result::Ended;
        }
    }
    return Result::Done;
}

bool GzipInflater::checkTail() {
    Stream& stream = *stream_;
    inflate_state& s = *stream.state;
    std::size_t tail = 0;
    while (s.block_state != ISAL_BLOCK_FINISH && tail < tailCheck && stream.refill()) {
        s.next_out = scratch_.data();
        s.avail_out = static_cast<std::uint32_t>(tailCheck - tail);
        const std::uint32_t room = s.avail_out;
        const int result = isal_inflate(&s);
        if (result == ISAL_INCORRECT_CHECKSUM) {
            return false;
        }
        if (result < 0) {
            // Whatever follows the samples' bytes is not read by anyone.
            break;
        }
        tail += room - s.avail_out;
    }
    return true;
}

std::string inflateGzipSamples(std::FILE* file, std::int64_t skip, unsigned char* out,
                               std::size_t bytes) {
    const char* const badChecksum = "the checksum of the gzip data does not match";
    GzipInflater inflater(file);
    std::size_t skipped = 0;
    std::size_t received = 0;
    const auto shortBy = [&] {
        return "expected " + std::to_string(bytes) + " bytes but received " +
               std::to_string(received);
    };
    GzipInflater::Result result =
        inflater.read(nullptr, static_cast<std::size_t>(std::max<std::int64_t>(skip, 0)), skipped);
    if (result == GzipInflater::Result::Done) {
        result = inflater.read(out, bytes, received);
    }
    if (result != GzipInflater::Result::Done) {
        return result == GzipInflater::Result::BadChecksum ? badChecksum : shortBy();
    }
    // The member the samples end in is checked to its end when that is near.
    return inflater.checkTail() ? "" : badChecksum;
}
