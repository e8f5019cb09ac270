// What the mesh writers share: a buffer handed to the stream in blocks, the binary
// values byte by byte in little-endian order (so the files are the same whatever the
// byte order of the host), and the pieces of the text formats' lines.
#pragma once

#include "mesh/indexed_mesh.h"
#include "mesh/writers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Gathers output and writes it in blocks of about a megabyte. Every append has
// room for `slack` bytes without a check of its own.
class BlockWriter {
public:
    static constexpr std::size_t block = std::size_t(1) << 20;
    static constexpr std::size_t slack = 256;

    explicit BlockWriter(std::FILE* out) : out_(out), bytes_(block + slack) {}

    // Room for `slack` more bytes at the returned position; `advance` says how many
    // were used.
    char* room() {
        if (used_ >= block) {
            flush();
        }
        return bytes_.data() + used_;
    }
    void advance(char* end) { used_ = std::size_t(end - bytes_.data()); }

    void text(const std::string& s) {
        for (std::size_t at = 0; at < s.size(); at += slack) {
            const std::size_t n = std::min(slack, s.size() - at);
            char* to = room();
            // A run of the text's bytes, not a C string: nothing is terminated here.
            std::memcpy(to, s.data() + at, n); // NOLINT(bugprone-not-null-terminated-result)
            advance(to + n);
        }
    }
    void u8(std::uint8_t v) {
        char* to = room();
        *to = char(v);
        advance(to + 1);
    }
    void u16(std::uint16_t v) { bytes(v, 2); }
    void u32(std::uint32_t v) { bytes(v, 4); }
    void u64(std::uint64_t v) {
        bytes(std::uint32_t(v), 4);
        bytes(std::uint32_t(v >> 32), 4);
    }
    void f32(float v) { u32(bitsOf(v)); }
    void f64(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void point(const Point& p) {
        f32(p.x);
        f32(p.y);
        f32(p.z);
    }
    void point(const Vertex& v, Precision precision) {
        if (precision == Precision::Float) {
            point(singlePoint(v));
            return;
        }
        f64(v.x);
        f64(v.y);
        f64(v.z);
    }

    // Writes what is left; false if any write failed.
    bool finish() {
        flush();
        return ok_ && std::ferror(out_) == 0;
    }

private:
    void bytes(std::uint32_t v, int n) {
        char* to = room();
        for (int i = 0; i < n; ++i) {
            to[i] = char(std::uint8_t(v >> (8 * i)));
        }
        advance(to + n);
    }
    void flush() {
        if (used_ > 0 && ok_) {
            ok_ = std::fwrite(bytes_.data(), 1, used_, out_) == used_;
        }
        used_ = 0;
    }

    std::FILE* out_;
    std::vector<char> bytes_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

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
