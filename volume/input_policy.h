// What a volume file may make the reader open and read, whatever its format: the file
// named on the command line and every data file its header names are regular files
// (a named pipe would stall the read for ever, a device or /proc file would never
// end it), data files lie in the header's folder or below unless the user allows
// others (a header from someone else could otherwise have the tool read, and leak
// through the mesh, any file of the user's), and header text is read in fixed-size
// pieces with a cap on each line before any library reads it a whole line at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct VolumeAccess {
    // Read data files that a header names outside its own folder.
    bool dataAnywhere = false;
};

// The longest header line (and skipped line before the samples) read, without its
// line end: a whole line is what the libraries hold in memory at once.
constexpr std::size_t maxHeaderLine = 64 * 1024;
// The most header text read before the samples or the end of the file.
constexpr std::int64_t maxHeaderBytes = 4 * 1024 * 1024;
// The most lines a header may have the reader skip before the samples.
constexpr std::int64_t maxLineSkip = 1024;
// The most data files one volume may be split into.
constexpr std::size_t maxDataFiles = 65536;

// `name` as the messages show a file name taken from a header: in single quotes, its
// control bytes, backslashes and quotes escaped, a long name cut in the middle.
std::string quotedName(const std::string& name);

// Opens `path` for reading when it is a regular file, without waiting on a named
// pipe and without making a terminal the process's own: the type is checked before
// the file is opened and again on the open descriptor, which is then left blocking.
// Returns "" with `fd` set (the caller closes it), or the reason: "cannot open: ...",
// "is a folder", "is a named pipe, not a regular file", ...
std::string openRegularFile(const std::string& path, int& fd);

// The folder as data file names are checked against: with its links resolved, or ""
// with `reason` set when it cannot be.
std::string resolvedFolder(const std::string& folder, std::string& reason);

// Checks a data file that a header resolves to `name` (the name the format's library
// opens, relative to the working folder or absolute) before the library opens it: it
// is not standard input ("-"), it resolves (links followed) into `realFolder` or below
// unless `access` allows any, it is a non-empty regular file that can be opened, and
// its first `skipLines` lines are each at most maxHeaderLine long. Returns "" or the
// whole reason ("data file '...' is empty").
std::string checkDataFile(const std::string& name, const std::string& realFolder,
                          const VolumeAccess& access, std::int64_t skipLines);

// Checks that the `count` lines that start at `offset` of `fd` are each at most
// maxHeaderLine long; fewer lines than that before the end of the file is not a
// fault here. Returns "" or the reason, which starts with "skipped line N".
std::string checkSkippedLines(int fd, std::int64_t offset, std::int64_t count);

// Lines of an open file read in fixed-size pieces from a given offset (the file's own
// position is left alone). A line ends at "\n", "\r" or "\r\n", as the NRRD library
// ends them; text after the last line end is a last line of its own.
class LineScanner {
public:
    LineScanner(int fd, std::int64_t offset);

    enum class Got { Line, End, TooLong, Failed };
    // The next line, without its end, into `line`; TooLong as soon as it holds more
    // than maxHeaderLine bytes, Failed when the file cannot be read (errno in error()).
    Got next(std::string& line);
    // Where the next line starts.
    std::int64_t offset() const { return start_ + std::int64_t(pos_); }
    int error() const { return error_; }

private:
    // Reads the piece after the current one; false at the end of the file or on a fault.
    bool fill();

    int fd_;
    std::int64_t start_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    int error_ = 0;
};
