// Mesh writers. The binary formats are put together byte by byte in little-endian
// order, so the files are the same whatever the byte order of the host.
#include "tools/mesh_writers.h"

#include "mc/face_normal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Serialises an indexed mesh to an open stream as OBJ, PLY or STL. OBJ goes out directly through
// fprintf; the binary bodies gather in a LittleEndian buffer that is flushed in blocks, which
// keeps memory bounded on large meshes. PLY prints its text header first and then appends the
// buffered body to the same stream. Each writer carries one success flag through to its return
// value and leaves flushing and closing the stream to the caller.
class LittleEndian {
public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) {
        for (int i = 0; i < 2; ++i) {
            bytes_.push_back(std::uint8_t(v >> (8 * i)));
        }
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes_.push_back(std::uint8_t(v >> (8 * i)));
        }
    }
    // Copies the bit pattern, not the value: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
    void f32(float v) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void point(const Point& p) {
        f32(p.x);
        f32(p.y);
        f32(p.z);
    }
    // Writes what has been gathered and starts again; false if the write failed.
    bool flush(std::FILE* out) {
        const bool ok =
            bytes_.empty() || std::fwrite(bytes_.data(), 1, bytes_.size(), out) == bytes_.size();
        // Emptied even after a failed write, so the caller must remember the failure; the bytes
        // are not offered again.
        bytes_.clear();
        return ok;
    }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

// Tested after a whole vertex or face has been added, so the buffer may pass this size by part of
// one record.
const std::size_t flushSize = 1 << 16;

// Comments are single lines in every format.
std::string oneLine(const std::string& text) {
    std::string line = text;
    for (char& ch : line) {
        if (ch == '\n' || ch == '\r') {
            ch = ' ';
        }
    }
    return line;
}

} // namespace

bool writeObj(std::FILE* out, const IndexedMesh& mesh, const std::string& comment) {
    bool ok = std::fprintf(out, "# %s\n", oneLine(comment).c_str()) >= 0;
    for (const Point& p : mesh.vertices) {
        // After the first failure the short circuit stops further printing.
        ok = ok &&
             std::fprintf(out, "v %.9g %.9g %.9g\n", double(p.x), double(p.y), double(p.z)) >= 0;
    }
    for (const auto& f : mesh.faces) {
        // OBJ counts vertices from 1, so face {0, 1, 2} is written as "f 1 2 3".
        ok = ok && std::fprintf(out, "f %lu %lu %lu\n", static_cast<unsigned long>(f[0]) + 1,
                                static_cast<unsigned long>(f[1]) + 1,
                                static_cast<unsigned long>(f[2]) + 1) >= 0;
    }
    return ok && std::ferror(out) == 0;
}

bool writePly(std::FILE* out, const IndexedMesh& mesh, const std::string& comment) {
    // The counts and property order are all a reader has to find its way in the body, so they must
    // match the loops below exactly.
    bool ok = std::fprintf(out,
                           "ply\n"
                           "format binary_little_endian 1.0\n"
                           "comment %s\n"
                           "element vertex %zu\n"
                           "property float x\n"
                           "property float y\n"
                           "property float z\n"
                           "element face %zu\n"
                           "property list uchar int vertex_indices\n"
                           "end_header\n",
                           oneLine(comment).c_str(), mesh.vertices.size(), mesh.faces.size()) >= 0;
    LittleEndian body;
    for (const Point& p : mesh.vertices) {
        body.point(p);
        if (body.size() >= flushSize) {
            // flush stands first so that it runs even when `ok` is already false; the other way
            // round, the buffer would grow with the rest of the mesh.
            ok = body.flush(out) && ok;
        }
    }
    for (const auto& f : mesh.faces) {
        body.u8(3);
        for (std::uint32_t v : f) {
            body.u32(v);
        }
        if (body.size() >= flushSize) {
            ok = body.flush(out) && ok;
        }
    }
    ok = body.flush(out) && ok;
    return ok && std::ferror(out) == 0;
}

bool writeStl(std::FILE* out, const IndexedMesh& mesh, const std::string& comment) {
    LittleEndian body;
    // An 80-byte header that must not start with "solid", which marks the text form.
    char header[80] = {};
    // The prefix takes 12 of the 80 bytes, so 68 bytes of the comment fit; a shorter title leaves
    // zeros behind it.
    const std::string title = "binary STL: " + oneLine(comment);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a fixed field, not a C string.
    std::memcpy(header, title.data(), std::min(title.size(), sizeof header));
    for (char ch : header) {
        body.u8(std::uint8_t(ch));
    }
    body.u32(std::uint32_t(mesh.faces.size()));
    bool ok = true;
    for (const auto& f : mesh.faces) {
        // STL has no vertex table, so the indices are resolved here and a shared vertex is
        // repeated in each of its faces.
        const Triangle t{{mesh.vertices[f[0]], mesh.vertices[f[1]], mesh.vertices[f[2]]}};
        Point normal{0.0f, 0.0f, 0.0f};
        flatNormal(t, normal);
        body.point(normal);
        for (const Point& p : t.vertex) {
            body.point(p);
        }
        // The attribute byte count closes the record: 12 floats and these 2 bytes make 50, so 12
        // faces give a file of 80 + 4 + 600 = 684 bytes.
        body.u16(0);
        if (body.size() >= flushSize) {
            ok = body.flush(out) && ok;
        }
    }
    ok = body.flush(out) && ok;
    return ok && std::ferror(out) == 0;
}
