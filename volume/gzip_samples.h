// gzip-compressed samples decoded with ISA-L's inflate, which streams (the input is
// read in large blocks, the output written once, straight into the samples' memory)
// at two to three times zlib's speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The gzip stream that starts at a file's position (one member or several in a row),
// decoded a piece at a time, in order.
class GzipInflater {
public:
    explicit GzipInflater(std::FILE* file);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    enum class Result { Done, Ended, BadChecksum };
    // Decodes the stream's next `bytes` bytes into `out`, or drops them where `out` is
    // null, and adds how many it decoded to `made`: Done when all were, Ended when the
    // stream ends or breaks off first, BadChecksum when a member's checksum does not
    // match.
    Result read(unsigned char* out, std::size_t bytes, std::size_t& made);
    // Decodes on to the end of the member the bytes read so far end in, when that end
    // is near (64 KiB), to check its checksum: false when it does not match.
    bool checkTail();

private:
    Result decode(unsigned char* out, std::size_t bytes, std::size_t& made);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::vector<unsigned char> scratch_;
};

// Decodes the gzip stream that starts at `file`'s position (one member or several in
// a row, as gzip writes them when files are concatenated), drops its first `skip`
// decoded bytes and puts the next `bytes` into `out`. The stream may go on after them:
// the rest is not read, except to check the checksum of the member they end in when
// its end is near. Returns "" or the reason: "expected N bytes but received M" for a
// stream that ends early or breaks off, "the checksum ..." for a corrupted member.
std::string inflateGzipSamples(std::FILE* file, std::int64_t skip, unsigned char* out,
                               std::size_t bytes);
