// An output file that replaces its target only when complete: the data goes to a
// temporary file beside the target, which is renamed over it at the end.
#pragma once

#include <cstdio>
#include <string>

// Checks, before any work is done, that `path` can receive a new file: its folder
// exists and can be written, and the path names no folder and no read-only file.
// Devices and pipes (/dev/null, a terminal) are written in place instead.
// Returns an empty string or the one-line complaint.
std::string checkOutputPath(const std::string& path);

class ReplacingFile {
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    // An uncommitted file is removed, and the target left as it was.
    ~ReplacingFile();

    // Creates the temporary file. Returns an empty string or the complaint.
    std::string open(const std::string& path);
    std::FILE* stream() const { return stream_; }
    // Flushes, syncs and renames the temporary over the target. On failure the
    // temporary is removed and the complaint returned.
    std::string commit();
    // Removes the temporary file.
    void discard();

private:
    std::string target_;
    std::string temporary_;
    std::FILE* stream_ = nullptr;
};
