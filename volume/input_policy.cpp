// The input policy of the volume readers: regular files only, opened so that no
// named pipe can stall the open, data files confined to the header's folder, and
// lines read in bounded pieces.
#include "volume/input_policy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How a file that is not a regular one is named in the messages.
std::string notRegular(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "is a folder";
    }
    const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : nullptr;
    return kind != nullptr ? std::string("is ") + kind + ", not a regular file"
                           : "is not a regular file";
}

// The path with its links resolved, or "" with errno set.
std::string realPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return "";
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// Whether `path` is `folder` or lies below it; both have their links resolved.
bool inside(const std::string& path, const std::string& folder) {
    if (path == folder || folder == "/") {
        return true;
    }
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// A file descriptor, closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

} // namespace

std::string quotedName(const std::string& name) {
    std::string text;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            text += '\\';
            text += c;
        } else if (u < 0x20 || u == 0x7f) {
            const char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[u >> 4];
            text += digits[u & 15];
        } else {
            text += c;
        }
    }
    // Long names keep both ends: the folder they start in and the file's own name.
    constexpr std::size_t longest = 160;
    if (text.size() > longest) {
        text = text.substr(0, longest / 2) + "..." + text.substr(text.size() - longest / 2);
    }
    return "'" + text + "'";
}

std::string openRegularFile(const std::string& path, int& fd) {
    fd = -1;
    struct stat named {};
    if (stat(path.c_str(), &named) != 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    if (!S_ISREG(named.st_mode)) {
        return notRegular(named.st_mode);
    }
    // Should the name come to stand for a named pipe after the check, the open still
    // returns at once, and the check of the descriptor refuses it.
    Descriptor opened;
    opened.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (opened.fd < 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    struct stat status {};
    if (fstat(opened.fd, &status) != 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return notRegular(status.st_mode);
    }
    const int flags = fcntl(opened.fd, F_GETFL);
    if (flags < 0 || fcntl(opened.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    fd = opened.fd;
    opened.fd = -1;
    return "";
}

std::string resolvedFolder(const std::string& folder, std::string& reason) {
    std::string real = realPath(folder);
    if (real.empty()) {
        reason =
            "cannot open the header's folder " + quotedName(folder) + ": " + std::strerror(errno);
    }
    return real;
}

std::string checkDataFile(const std::string& name, const std::string& realFolder,
                          const VolumeAccess& access, std::int64_t skipLines) {
    const std::string quoted = quotedName(name);
    if (name == "-") {
        return "data file " + quoted + " is standard input, not a file";
    }
    // Where the name leads, every link followed: a link in the folder that points out
    // of it leads out of it.
    const std::string real = realPath(name);
    if (real.empty()) {
        return "cannot open data file " + quoted + ": " + std::strerror(errno);
    }
    if (!access.dataAnywhere && !inside(real, realFolder)) {
        return "data file " + quoted +
               " is outside the header's folder (--data-anywhere allows that)";
    }
    Descriptor file;
    const std::string reason = openRegularFile(real, file.fd);
    if (!reason.empty()) {
        const std::string cannot = "cannot open";
        if (reason.compare(0, cannot.size(), cannot) == 0) {
            return cannot + " data file " + quoted + reason.substr(cannot.size());
        }
        return "data file " + quoted + " " + reason;
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        return "cannot open data file " + quoted + ": " + std::strerror(errno);
    }
    // A /proc file is regular and of size 0 whatever it holds; no samples lie in it.
    if (status.st_size == 0) {
        return "data file " + quoted + " is empty";
    }
    const std::string lines = checkSkippedLines(file.fd, 0, skipLines);
    return lines.empty() ? "" : "data file " + quoted + ": " + lines;
}

std::string checkSkippedLines(int fd, std::int64_t offset, std::int64_t count) {
    LineScanner lines(fd, offset);
    std::string line;
    for (std::int64_t n = 1; n <= count; ++n) {
        switch (lines.next(line)) {
        case LineScanner::Got::Line:
            break;
        case LineScanner::Got::End:
            return "";
        case LineScanner::Got::TooLong:
            return "skipped line " + std::to_string(n) + " is longer than " +
                   std::to_string(maxHeaderLine) + " bytes";
        case LineScanner::Got::Failed:
            return "cannot read skipped line " + std::to_string(n) + ": " +
                   std::strerror(lines.error());
        }
    }
    return "";
}

LineScanner::LineScanner(int fd, std::int64_t offset)
    : fd_(fd), start_(offset), buffer_(64 * 1024) {}

bool LineScanner::fill() {
    if (atEnd_) {
        return false;
    }
    start_ += std::int64_t(end_);
    pos_ = 0;
    end_ = 0;
    for (;;) {
        const ssize_t got = pread(fd_, buffer_.data(), buffer_.size(), off_t(start_));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error_ = errno;
        }
        if (got <= 0) {
            atEnd_ = true;
            return false;
        }
        end_ = std::size_t(got);
        return true;
    }
}

LineScanner::Got LineScanner::next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        if (pos_ == end_ && !fill()) {
            if (error_ != 0) {
                return Got::Failed;
            }
            return any ? Got::Line : Got::End;
        }
        any = true;
        const char* begin = buffer_.data() + pos_;
        const std::size_t left = end_ - pos_;
        const void* newline = std::memchr(begin, '\n', left);
        const void* ret = std::memchr(begin, '\r', left);
        const char* stop = static_cast<const char*>(newline);
        if (ret != nullptr && (stop == nullptr || static_cast<const char*>(ret) < stop)) {
            stop = static_cast<const char*>(ret);
        }
        const std::size_t take = stop != nullptr ? std::size_t(stop - begin) : left;
        if (line.size() + take > maxHeaderLine) {
            return Got::TooLong;
        }
        line.append(begin, take);
        pos_ += take;
        if (stop == nullptr) {
            continue;
        }
        ++pos_;
        if (*stop == '\r') {
            // "\r\n" is one line end, even across two pieces.
            if (pos_ == end_ && !fill() && error_ != 0) {
                return Got::Failed;
            }
            if (pos_ < end_ && buffer_[pos_] == '\n') {
                ++pos_;
            }
        }
        return Got::Line;
    }
}
