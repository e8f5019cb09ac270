// The mesh tool's output file: every check of the path made, and the file opened,
// before any work starts; a regular file replaced only by a complete new one.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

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
//   resolves a link itself, so the kernel's link protections apply. A regular file
//   reached this way is then replaced as one named directly, in its own folder, under
//   the name the kernel gives the file it opened (the link stays a link), once that
//   name is seen to lead to the very file opened. Where it cannot be (a folder that
//   takes no new file, a sticky folder where only the file's owner may replace it, a
//   file out of view), the file is emptied and rewritten in place like `>` (not `>>`,
//   which would glue two meshes together) once the data is ready, and a write that
//   then fails says that the old content is lost. When the file is the one standard
//   output or standard error already has open (`-o /dev/stdout`), the data is
//   written through that descriptor, at its position: it appends where `>>` points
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
    // file written in place is emptied. Returns "" or the complaint.
    std::string start();
    std::FILE* stream() const { return stream_; }
    // Flushes, syncs and puts the new file in place. On failure the new data is
    // dropped, the old file kept where it can be, and the complaint returned.
    std::string commit();
    // Drops the new data; a replaced target stays as it was. For a file rewritten in
    // place, returns what that has cost, to follow a complaint (" (written in place:
    // its old content is lost, ...)"); otherwise "".
    std::string discard();

    // The file the data goes to or replaces, once checked, when it exists: its device
    // and inode, whatever path led to it.
    bool target(dev_t& device, ino_t& inode) const;
    // The named temporary of a path named directly, while it exists: the file other
    // processes write into before commit() puts it in place. "" when there is none.
    std::string temporaryPath() const;

private:
    std::string openInPlace();
    bool replaceTarget(const struct stat& opened);
    std::string openReplacement();
    std::string openTemporary(const struct stat* old);
    std::string openNamedTemporary();
    std::string putInPlace();
    std::string complaint(int error) const;
    std::string heldNote(int fd) const;
    void setTarget(const struct stat& info);

    std::string path_;
    std::string base_;
    int folder_ = -1;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    bool replacing_ = false;     // atomic replacement, not writing in place
    bool unnamed_ = false;       // the new file is an O_TMPFILE
    bool rewrite_ = false;       // a regular file reached through a link: truncate at start
    bool targetExisted_ = false; // a file of that name was there when checked
    bool started_ = false;       // a file written in place has been emptied
    bool namedOnly_ = false;
    bool hasTarget_ = false;
    dev_t targetDevice_ = 0;
    ino_t targetInode_ = 0;
    std::string temporary_; // the named temporary's name in folder_, while it exists
};

// Where the tool's data goes: standard output, or the file named with -o. Which of
// the two it is, is decided here and nowhere else. The refusals are thrown as
// Failure: status 2 for a path refused before any work is done, 1 for a write that
// fails part way (the new data is then dropped, an existing file left as it was).
class Output {
public:
    // `path`: empty for standard output. A file is checked and opened here, before any
    // work is done (see OutputFile::check). `inputs`: the files the run reads, the one
    // named on the command line first, then those read through it (a header's data
    // files). An output that is one of them (the same device and inode, however the
    // paths reach it) is refused, so that no run replaces what it reads.
    explicit Output(const std::string& path, const std::vector<std::string>& inputs = {});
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
