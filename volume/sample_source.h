// Where a volume's samples lie in its file, as a reader finds them once every check of
// the header has passed: what a stream reads them from a window of planes at a time.
#pragma once

#include "volume/volume_contents.h"

#include <cstdint>
#include <string>

enum class SourceEncoding {
    // The reader has no way to give the planes in order: the volume is read whole.
    Whole,
    // Stored as they are, from byte `start` of the file.
    Raw,
    // A gzip stream from byte `start`, decoded with ISA-L (NRRD's data).
    Gzip,
    // A gzip stream from byte `start`, decoded with zlib, which must decode to exactly
    // `claimed` bytes (NIfTI's data, as its reader reads it).
    ZlibGzip,
    // A bzip2 stream from byte `start`.
    Bzip2,
};

// An open file descriptor, closed with its owner.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct SampleSource {
    SourceEncoding encoding = SourceEncoding::Whole;
    // The file that holds the samples, open.
    OwnedFd file;
    std::int64_t start = 0;
    // Compressed: the decoded bytes before the volume's first sample (bytes to skip,
    // the frames before it, a header inside the stream).
    std::int64_t skip = 0;
    // Raw: where the file's samples start and how many bytes the header claims from
    // there (every frame), to tell a file cut short after it was opened.
    std::int64_t dataStart = 0;
    std::int64_t dataBytes = 0;
    // ZlibGzip: the bytes the whole stream decodes to.
    std::int64_t claimed = 0;
    // The samples' type, byte order, scale and lattice (no data).
    Samples layout;
};
