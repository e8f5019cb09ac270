// The mesh tool's output file: every check of the path made, and the file opened,
// before any work starts; a regular file replaced only by a complete new one.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>

// How a path given with -o is written:
// - A regular file named directly, or a name not yet taken, is replaced atomically:
//   the data goes to an unnamed file in the same folder (O_TMPFILE), which is given
//   the name only when complete, so readers see the old file or the whole new one and
//   no signal can leave a temporary behind. Owner, group and permissions of the old
//   file are kept where the process may set them. Where the file system has no
//   unnamed files, a named temporary is used, removed by the signals that end a
//   process politely.
// - Anything else (a symbolic link, a device, a pipe, a /proc/self/fd entry) is opened
//   by the kernel exactly as a shell redirection would open it: the tool never
//   resolves a link itself, so the kernel's link protections apply, and it never
//   writes into a folder other than the one the path names. A regular file reached
//   this way is emptied and rewritten in place like `>` (not `>>`, which would glue
//   two meshes together) once the data is ready; the tool cannot replace it
//   atomically without learning where the link points. When the file is the one
//   standard output or standard error already has open (`-o /dev/stdout`), the data
//   is written through that descriptor, at its position: it appends where `>>` points
//   and follows what the shell wrote before it where `>` does.
class OutputFile {
public:
    // The temporary that replaces a regular file: an unnamed one where the file system
    // has them, else a named one; or always the named one, so that the fallback can be
    // run on any file system.
    enum class Temporary { UnnamedWherePossible, Named };
    explicit OutputFile(Temporary temporary = Temporary::UnnamedWherePossible)
        : namedOnly_(temporary == Temporary::Named) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // An uncommitted file is dropped, and the target left as it was.
    ~OutputFile();

    // Checks `path` and opens what will receive the data. Returns an empty string or
    // the one-line complaint (the path shortened if long). Nothing is changed that a
    // later failure would leave changed, with one exception: the target of a
    // dangling link is created here, by the kernel, as a shell's `>` creates it.
    std::string check(const std::string& path);
    // True when the data would go to a terminal.
    bool isTerminal() const;
    // Makes the stream ready for the data, once the work is done: this is where a
    // regular file reached through a link is emptied. Returns "" or the complaint.
    std::string start();
    std::FILE* stream() const { return stream_; }
    // Flushes, syncs and puts the new file in place. On failure the new data is
    // dropped, the old file kept where it can be, and the complaint returned.
    std::string commit();
    // Drops the new data; a replaced target stays as it was.
    void discard();

private:
    std::string openInPlace();
    std::string openReplacement();
    std::string openNamedTemporary();
    std::string putInPlace();
    std::string complaint(int error) const;

    std::string path_;
    std::string base_;
    int folder_ = -1;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    bool replacing_ = false;     // atomic replacement, not writing in place
    bool unnamed_ = false;       // the new file is an O_TMPFILE
    bool rewrite_ = false;       // a regular file reached through a link: truncate at start
    bool targetExisted_ = false; // a file of that name was there when checked
    bool namedOnly_ = false;
    std::string temporary_; // the named temporary's name in folder_, while it exists
};

// Where the tool's data goes: standard output, or the file named with -o. Which of
// the two it is, is decided here and nowhere else. The refusals are thrown as
// Failure: status 2 for a path refused before any work is done, 1 for a write that
// fails part way (the new data is then dropped, an existing file left as it was).
class Output {
public:
    // `path`: empty for standard output. A file is checked and opened here, before any
    // work is done (see OutputFile::check).
    explicit Output(const std::string& path);
    // True when the data would go to a terminal.
    bool isTerminal() const;
    // Calls `write` with the stream that takes the data, which returns whether every
    // write succeeded (errno then tells why not), and puts the data in place: flushed
    // on standard output, committed for a file.
    void write(const std::function<bool(std::FILE*)>& write);

private:
    std::string path_;
    OutputFile file_;
};

// `path` as it appears in messages: whole when short, otherwise its start and end
// around "...", cut between characters.
std::string shownPath(const std::string& path);
