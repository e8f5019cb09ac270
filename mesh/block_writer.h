// What the mesh writers share: a file as a row of sections of like items (a header,
// the vertices, the faces), formatted in pieces on several threads, each piece into a
// buffer of its own, and handed to the kernel in the file's order in few large
// writes; the binary values in little-endian order (so the files are the same
// whatever the byte order of the host), and the pieces of the text formats' lines.
#pragma once

#include "mesh/indexed_mesh.h"
#include "mesh/writers.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The call that hands bytes to the kernel: writev, or one that keeps its contract.
using WriteCall = ssize_t (*)(int fd, const struct iovec* buffers, int count);

// Writes every byte of `buffers` to `fd`, however many calls that takes: after a short
// write the next call goes on where it stopped, and a call interrupted by a signal
// before it wrote anything is made again. Returns false at the first call that fails,
// errno saying why (a call that writes nothing counts as failed, with EIO). The
// buffers are used up: advanced past what was written.
bool writeAll(int fd, struct iovec* buffers, int count, WriteCall call = ::writev);

// Writes every byte of `data` to `fd` at `offset` (pwrite), or at the descriptor's
// position for -1 (write), as writeAll does: short writes continued, interrupted ones
// made again, a write of nothing a failure with EIO.
bool writeFully(int fd, std::int64_t offset, const void* data, std::size_t bytes);

// A run of like items of a file, none longer than `itemBytes` (each exactly that long
// when `fixedSize`, as in the binary formats): format(begin, end, to) writes the items
// [begin, end) from `to` on and returns the end of what it wrote. It is called from
// several threads at once, each for a piece of its own, and must not throw.
struct FileSection {
    std::size_t items = 0;
    std::size_t itemBytes = 0;
    bool fixedSize = false;
    std::function<char*(std::size_t begin, std::size_t end, char* to)> format;
};

// A section of one item: the bytes of `text`.
FileSection textSection(std::string text);

struct SectionOptions {
    // Threads to format on, as the tool's --threads: 0 for every core.
    int threads = 0;
    // About how many bytes a piece holds (a piece has at least one item).
    std::size_t pieceBytes = std::size_t(256) << 10;
    WriteCall call = ::writev;
};

// Writes the sections to `out`, in order, and returns false if a write failed (errno
// then says why): nothing is written after a failed write. The stream's own buffer is
// flushed first, and the bytes go straight to its descriptor, at its position (a
// stream without one, such as a memory stream, gets them through fwrite). A regular
// file whose sections all have a fixed size has the blocks it will take allocated
// first, its size left as it is (the kernel's buffered writes into allocated blocks
// are faster than those that allocate as they go). On one thread the pieces are
// formatted into one buffer of about a megabyte, written whenever it is full; on more,
// the calling thread writes while the others format, each piece into a buffer of a
// ring of one a formatting thread and two more, and each write takes every piece
// ready in order (the writing thread formats pieces too while the next is not ready):
// the memory held is a few megabytes whatever the file's size. May throw
// std::bad_alloc, before anything is written.
bool writeSections(std::FILE* out, const std::vector<FileSection>& sections,
                   const SectionOptions& options = {});

// The same, the bytes handed to `consume` in the file's order, in runs of any length,
// by one thread at a time (false from it stops the writing, errno then saying why; it
// is not called again).
using SectionConsumer = std::function<bool(const char* data, std::size_t bytes)>;
bool writeSections(const SectionConsumer& consume, const std::vector<FileSection>& sections,
                   const SectionOptions& options = {});

// The binary values, little-endian; each returns the end of what it wrote.
inline char* putU8(char* to, std::uint8_t v) {
    *to = char(v);
    return to + 1;
}
template <class Unsigned> inline char* putLittleEndian(char* to, Unsigned v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(to, &v, sizeof v);
#else
    for (std::size_t i = 0; i < sizeof v; ++i) {
        to[i] = char(std::uint8_t(v >> (8 * i)));
    }
#endif
    return to + sizeof v;
}
inline char* putU16(char* to, std::uint16_t v) {
    return putLittleEndian(to, v);
}
inline char* putU32(char* to, std::uint32_t v) {
    return putLittleEndian(to, v);
}
inline char* putF32(char* to, float v) {
    return putU32(to, bitsOf(v));
}
inline char* putF64(char* to, double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return putLittleEndian(to, bits);
}
inline char* putPoint(char* to, const Point& p) {
    to = putF32(to, p.x);
    to = putF32(to, p.y);
    return putF32(to, p.z);
}
// A vertex as the file's precision holds it: three floats (singlePoint) or three
// doubles.
inline char* putVertex(char* to, const Vertex& v, Precision precision) {
    if (precision == Precision::Float) {
        return putPoint(to, singlePoint(v));
    }
    to = putF64(to, v.x);
    to = putF64(to, v.y);
    return putF64(to, v.z);
}

// Comments are single lines in every format.
inline std::string commentLine(const std::string& text) {
    std::string line = text;
    for (char& ch : line) {
        if (ch == '\n' || ch == '\r') {
            ch = ' ';
        }
    }
    return line;
}

// The longest a text line of the writers can be: a coordinate as %.9g takes at most
// 15 characters, one as %.17g 24, an index (at most 2^32) 10.
constexpr std::size_t floatCoordinateBytes = 15;
constexpr std::size_t doubleCoordinateBytes = 24;
constexpr std::size_t indexBytes = 10;

inline char* formatIndex(char* to, std::uint64_t v) {
    return std::to_chars(to, to + 24, v).ptr;
}

// "<tag> x y z\n" with each coordinate as %.9g.
inline char* pointLine(char* to, const char* tag, const Point& p) {
    for (; *tag != '\0'; ++tag) {
        *to++ = *tag;
    }
    *to++ = ' ';
    to = formatCoordinate(to, p.x);
    *to++ = ' ';
    to = formatCoordinate(to, p.y);
    *to++ = ' ';
    to = formatCoordinate(to, p.z);
    *to++ = '\n';
    return to;
}
