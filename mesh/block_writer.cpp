// The sections of a file formatted in pieces, on the team of threads the extraction
// runs on, and written in order by the calling thread.
#include "mesh/block_writer.h"

#include "extract/slab_runner.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

bool writeAll(int fd, struct iovec* buffers, int count, WriteCall call) {
    while (count > 0 && buffers[0].iov_len == 0) {
        ++buffers;
        --count;
    }
    while (count > 0) {
        const ssize_t n = call(fd, buffers, std::min(count, IOV_MAX));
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
        auto left = std::size_t(n);
        while (count > 0 && left >= buffers[0].iov_len) {
            left -= buffers[0].iov_len;
            ++buffers;
            --count;
        }
        if (count > 0) {
            buffers[0].iov_base = static_cast<char*>(buffers[0].iov_base) + left;
            buffers[0].iov_len -= left;
        }
        while (count > 0 && buffers[0].iov_len == 0) {
            ++buffers;
            --count;
        }
    }
    return true;
}

FileSection textSection(std::string text) {
    FileSection section;
    section.items = 1;
    section.itemBytes = text.size();
    section.fixedSize = true;
    section.format = [text = std::move(text)](std::size_t, std::size_t, char* to) {
        // A run of the text's bytes, not a C string: nothing is terminated here.
        std::memcpy(to, text.data(), text.size()); // NOLINT(bugprone-not-null-terminated-result)
        return to + text.size();
    };
    return section;
}

bool writeFully(int fd, std::int64_t offset, const void* bytesAt, std::size_t bytes) {
    const char* data = static_cast<const char*>(bytesAt);
    while (bytes > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, data, bytes) : ::pwrite(fd, data, bytes, offset);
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
        data += n;
        bytes -= std::size_t(n);
        if (offset >= 0) {
            offset += n;
        }
    }
    return true;
}

namespace {

// A piece of a section: its items [begin, end).
struct Piece {
    const FileSection* section;
    std::size_t begin;
    std::size_t end;
    std::size_t bound() const { return (end - begin) * section->itemBytes; }
    char* format(char* to) const { return section->format(begin, end, to); }
};

std::vector<Piece> piecesOf(const std::vector<FileSection>& sections, std::size_t pieceBytes) {
    std::vector<Piece> pieces;
    for (const FileSection& s : sections) {
        const std::size_t per =
            std::max<std::size_t>(1, pieceBytes / std::max<std::size_t>(1, s.itemBytes));
        for (std::size_t begin = 0; begin < s.items; begin += per) {
            pieces.push_back(Piece{&s, begin, std::min(s.items, begin + per)});
        }
    }
    return pieces;
}

// Where the bytes go: the stream's descriptor, or the stream itself when it has none,
// or a consumer.
class Sink {
public:
    Sink(std::FILE* out, WriteCall call) : out_(out), fd_(fileno(out)), call_(call) {}
    explicit Sink(const SectionConsumer& consume)
        : out_(nullptr), fd_(-1), call_(nullptr), consume_(&consume) {}
    // Allocates the blocks of the next `bytes` bytes of a regular file, leaving its size
    // as it is; the writes do the rest wherever this cannot be done.
    void reserve(std::size_t bytes) const {
        struct stat info {};
        if (fd_ < 0 || bytes == 0 || fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            return;
        }
        const int flags = fcntl(fd_, F_GETFL);
        const off_t at =
            (flags >= 0 && (flags & O_APPEND) != 0) ? info.st_size : lseek(fd_, 0, SEEK_CUR);
        if (at >= 0) {
            const int saved = errno;
            (void)fallocate(fd_, FALLOC_FL_KEEP_SIZE, at, off_t(bytes));
            errno = saved;
        }
    }
    bool write(struct iovec* buffers, int count) {
        if (consume_ != nullptr) {
            for (int i = 0; i < count; ++i) {
                if (!(*consume_)(static_cast<const char*>(buffers[i].iov_base),
                                 buffers[i].iov_len)) {
                    return false;
                }
            }
            return true;
        }
        if (fd_ >= 0) {
            return writeAll(fd_, buffers, count, call_);
        }
        for (int i = 0; i < count; ++i) {
            if (std::fwrite(buffers[i].iov_base, 1, buffers[i].iov_len, out_) !=
                buffers[i].iov_len) {
                return false;
            }
        }
        return true;
    }

private:
    std::FILE* out_;
    int fd_;
    WriteCall call_;
    const SectionConsumer* consume_ = nullptr;
};

bool writeOnOneThread(Sink& sink, const std::vector<Piece>& pieces, std::size_t largest) {
    const std::size_t capacity = std::max(std::size_t(1) << 20, largest);
    const std::unique_ptr<char[]> buffer(new char[capacity]);
    std::size_t used = 0;
    auto flush = [&] {
        struct iovec all = {buffer.get(), used};
        used = 0;
        return all.iov_len == 0 || sink.write(&all, 1);
    };
    for (const Piece& p : pieces) {
        if (used + p.bound() > capacity && !flush()) {
            return false;
        }
        used = std::size_t(p.format(buffer.get() + used) - buffer.get());
    }
    return flush();
}

void relax() {
#ifdef __SSE2__
    _mm_pause();
#endif
}

// Waits for a condition that another thread makes true, looking `spins` times before
// it sleeps.
class Signal {
public:
    template <class Ready> void wait(Ready ready, int spins) {
        for (int i = 0; i < spins; ++i) {
            if (ready()) {
                return;
            }
            relax();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, ready);
    }
    // Called once the condition's state has changed.
    void wake() {
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
};

// Piece c is formatted into slot c % slots once piece c - slots has been written, and
// written once it is formatted and every piece before it is written. The pieces are
// taken in order, so the piece the writer waits for is always being formatted.
bool writeOnTeam(Sink& sink, const std::vector<Piece>& pieces, std::size_t largest, int members) {
    const auto count = std::int64_t(pieces.size());
    const int formatters = members - 1;
    const std::int64_t slots = std::min<std::int64_t>(formatters + 2, count);
    const std::unique_ptr<char[]> memory(new char[std::size_t(slots) * largest]);
    std::vector<std::size_t> filledBytes(std::size_t(slots), 0);
    // The piece each slot holds, formatted; -1 before its first.
    const std::unique_ptr<std::atomic<std::int64_t>[]> holds(
        new std::atomic<std::int64_t>[std::size_t(slots)]);
    for (std::int64_t s = 0; s < slots; ++s) {
        holds[std::size_t(s)].store(-1, std::memory_order_relaxed);
    }
    // The pieces written, in order; and whether a write failed.
    std::atomic<std::int64_t> written{0};
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> taken{0};
    // The writer waits for the piece it writes next, a formatting thread for the slot
    // of the piece it has taken: each is woken only by what it waits for. A piece takes
    // some tens of microseconds to format, about what waking a thread takes, so the
    // writer looks a while before it sleeps; a formatting thread sleeps soon, leaving
    // the cores to the threads that work.
    Signal formatted;
    const std::unique_ptr<Signal[]> freed(new Signal[std::size_t(slots)]);
    int error = 0;
    std::vector<struct iovec> run(std::size_t(std::min<std::int64_t>(slots, IOV_MAX)));

    const auto slot = [&](std::int64_t c) { return std::size_t(c % slots); };
    auto format = [&](std::int64_t c) {
        char* start = memory.get() + slot(c) * largest;
        filledBytes[slot(c)] = std::size_t(pieces[std::size_t(c)].format(start) - start);
        holds[slot(c)].store(c, std::memory_order_release);
    };
    auto writer = [&] {
        for (std::int64_t next = 0; next < count;) {
            auto ready = [&] { return holds[slot(next)].load(std::memory_order_acquire) == next; };
            // Until the next piece is ready, the writer formats pieces itself where one
            // is left with a free slot: on a busy machine the formatting threads may
            // wait for a core.
            while (!ready()) {
                std::int64_t t = taken.load(std::memory_order_relaxed);
                if (t >= count || t >= next + slots) {
                    formatted.wait(ready, 4096);
                    break;
                }
                if (taken.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
                    format(t);
                }
            }
            std::int64_t end = next;
            std::size_t n = 0;
            while (end < count && n < run.size() &&
                   holds[slot(end)].load(std::memory_order_acquire) == end) {
                run[n++] = {memory.get() + slot(end) * largest, filledBytes[slot(end)]};
                ++end;
            }
            if (!sink.write(run.data(), int(n))) {
                error = errno;
                failed.store(true, std::memory_order_release);
                for (std::int64_t s = 0; s < slots; ++s) {
                    freed[std::size_t(s)].wake();
                }
                return;
            }
            written.store(end, std::memory_order_release);
            for (; next < end; ++next) {
                freed[slot(next)].wake();
            }
        }
    };
    auto formatter = [&] {
        for (std::int64_t c = taken.fetch_add(1); c < count; c = taken.fetch_add(1)) {
            freed[slot(c)].wait(
                [&] {
                    return failed.load(std::memory_order_acquire) ||
                           written.load(std::memory_order_acquire) > c - slots;
                },
                256);
            if (failed.load(std::memory_order_acquire)) {
                return;
            }
            format(c);
            formatted.wake();
        }
    };
    runTeam(members, [&](int member) {
        if (member == 0) {
            writer();
        } else {
            formatter();
        }
    });
    if (failed.load()) {
        errno = error;
        return false;
    }
    return true;
}

bool writeThrough(Sink& sink, const std::vector<Piece>& pieces, const SectionOptions& options) {
    std::size_t largest = 1;
    for (const Piece& p : pieces) {
        largest = std::max(largest, p.bound());
    }
    const auto wanted = std::int64_t(requestedThreads(options.threads));
    const int members =
        pieces.size() < 2
            ? 1
            : teamMembers(int(std::min<std::int64_t>(wanted, std::int64_t(pieces.size()) + 1)));
    return members < 2 ? writeOnOneThread(sink, pieces, largest)
                       : writeOnTeam(sink, pieces, largest, members);
}

} // namespace

bool writeSections(std::FILE* out, const std::vector<FileSection>& sections,
                   const SectionOptions& options) {
    if (std::fflush(out) != 0) {
        return false;
    }
    Sink sink(out, options.call);
    std::size_t total = 0;
    bool fixed = true;
    for (const FileSection& s : sections) {
        total += s.items * s.itemBytes;
        fixed = fixed && (s.fixedSize || s.items == 0);
    }
    if (fixed) {
        sink.reserve(total);
    }
    return writeThrough(sink, piecesOf(sections, options.pieceBytes), options);
}

bool writeSections(const SectionConsumer& consume, const std::vector<FileSection>& sections,
                   const SectionOptions& options) {
    Sink sink(consume);
    return writeThrough(sink, piecesOf(sections, options.pieceBytes), options);
}
