// Spill files: unnamed where the file system allows, and written and read with the
// plain calls, each retried after a signal and after a short transfer.
#include "mesh/spill_file.h"

#include "mesh/block_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t bufferBytes = std::size_t(1) << 20;
// The most one copy_file_range, pread or write is asked to move.
constexpr std::int64_t pieceBytes = std::int64_t(8) << 20;

bool readFully(int fd, std::int64_t offset, char* to, std::size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, to, bytes, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        to += n;
        bytes -= std::size_t(n);
        offset += n;
    }
    return true;
}

} // namespace

std::string SpillFile::open(const std::string& folder, std::unique_ptr<SpillFile>& file) {
    std::string where = folder;
    if (where.empty()) {
        const char* tmpdir = std::getenv("TMPDIR");
        where = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    }
    // O_EXCL: the file can never be given a name later.
    int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system (or kernel) without unnamed files: a named one, removed at
        // once, so that only the moment between the two calls can leave it behind.
        std::string name = where + "/.mc-spill-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0 && ::unlink(name.c_str()) != 0) {
            const int saved = errno;
            ::close(fd);
            fd = -1;
            errno = saved;
        }
    }
    if (fd < 0) {
        return "cannot make a temporary file in '" + where + "': " + std::strerror(errno);
    }
    file.reset(new SpillFile(fd));
    return "";
}

SpillFile::SpillFile(int fd) : fd_(fd) {
    buffer_.reserve(bufferBytes);
}

SpillFile::~SpillFile() {
    ::close(fd_);
}

bool SpillFile::writeOut(const char* data, std::size_t bytes) {
    if (!writeFully(fd_, written_, data, bytes)) {
        return false;
    }
    written_ += std::int64_t(bytes);
    return true;
}

bool SpillFile::append(const void* data, std::size_t bytes) {
    const auto* from = static_cast<const char*>(data);
    if (buffer_.size() + bytes <= bufferBytes) {
        buffer_.insert(buffer_.end(), from, from + bytes);
        return true;
    }
    if (!flush()) {
        return false;
    }
    if (bytes >= bufferBytes) {
        return writeOut(from, bytes);
    }
    buffer_.insert(buffer_.end(), from, from + bytes);
    return true;
}

bool SpillFile::flush() {
    if (buffer_.empty()) {
        return true;
    }
    if (!writeOut(buffer_.data(), buffer_.size())) {
        return false;
    }
    buffer_.clear();
    return true;
}

std::int64_t SpillFile::size() const {
    return written_ + std::int64_t(buffer_.size());
}

bool SpillFile::copyTo(int fd, std::int64_t offset, std::int64_t from, std::int64_t bytes) {
    if (from < 0 || bytes < 0 || from + bytes > size()) {
        errno = EINVAL;
        return false;
    }
    if (!flush()) {
        return false;
    }
    // The kernel copies between files without the bytes passing through here where
    // it can; where it cannot for these two descriptors (another file system on an old
    // kernel, a pipe, a descriptor opened for appending), it says so before it copies
    // anything and the copy goes through a buffer instead.
    while (bytes > 0) {
        loff_t in = from;
        loff_t out = offset;
        const ssize_t n = ::copy_file_range(fd_, &in, fd, offset < 0 ? nullptr : &out,
                                            std::size_t(std::min(bytes, pieceBytes)), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EBADF || errno == ETXTBSY || errno == EPERM) {
                break;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        from += n;
        bytes -= n;
        if (offset >= 0) {
            offset += n;
        }
    }
    std::vector<char> piece;
    while (bytes > 0) {
        const auto n = std::size_t(std::min(bytes, pieceBytes));
        piece.resize(n);
        if (!readFully(fd_, from, piece.data(), n) || !writeFully(fd, offset, piece.data(), n)) {
            return false;
        }
        from += std::int64_t(n);
        bytes -= std::int64_t(n);
        if (offset >= 0) {
            offset += std::int64_t(n);
        }
    }
    return true;
}

bool SpillFile::read(std::int64_t from, void* to, std::size_t bytes) {
    if (from < 0 || from + std::int64_t(bytes) > size()) {
        errno = EINVAL;
        return false;
    }
    return flush() && readFully(fd_, from, static_cast<char*>(to), bytes);
}
