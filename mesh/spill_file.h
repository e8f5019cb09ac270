// A temporary file that holds part of an output while the rest is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A temporary file that holds part of an output while the rest is made: unnamed
// (O_TMPFILE) in the folder given, so no signal or crash can leave it behind; where
// the file system has none, a named one (mkstemp) removed at once. Its blocks are
// given back when the object goes.
class SpillFile {
public:
    // folder: where to make it ("" for $TMPDIR, else /tmp). "" or the reason, in
    // words of its own: "cannot make a temporary file in 'FOLDER': REASON".
    static std::string open(const std::string& folder, std::unique_ptr<SpillFile>& file);
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends the bytes, through a buffer of about 1 MiB; false with errno on a failed
    // write (the bytes of a failed call may be partly in the file).
    bool append(const void* data, std::size_t bytes);
    // Writes what the buffer holds into the file; false with errno on failure.
    bool flush();
    std::int64_t size() const; // bytes appended so far
    // Copies bytes [from, from + bytes) to `fd` at `offset` (pwrite-style; offset -1
    // for the descriptor's position, write-style, which the copy moves on), in large
    // pieces (copy_file_range where the kernel can, else pread + write); false with
    // errno on failure (EINVAL for a range beyond what was appended).
    bool copyTo(int fd, std::int64_t offset, std::int64_t from, std::int64_t bytes);
    // Reads bytes back (for records that are rewritten on the way out); false with
    // errno on failure (EINVAL for a range beyond what was appended).
    bool read(std::int64_t from, void* to, std::size_t bytes);

private:
    explicit SpillFile(int fd);
    bool writeOut(const char* data, std::size_t bytes);

    int fd_;
    std::vector<char> buffer_; // appended, not yet in the file
    std::int64_t written_ = 0; // bytes in the file
};
