// The joint label mesh's writers: the bytes gathered in a buffer and handed to the
// stream in blocks of about a megabyte, little-endian whatever the host.
#include "mesh/label_writers.h"

#include "mesh/writers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

class Blocks {
public:
    explicit Blocks(std::FILE* out) : out_(out) { bytes_.reserve(block + 64); }
    void text(const std::string& s) {
        bytes_.append(s);
        spill();
    }
    void u8(std::uint8_t v) { bytes_.push_back(char(v)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes_.push_back(char(std::uint8_t(v >> (8 * i))));
        }
        spill();
    }
    void f32(float v) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    bool finish() {
        flush();
        return ok_ && std::ferror(out_) == 0;
    }

private:
    static constexpr std::size_t block = std::size_t(1) << 20;
    void spill() {
        if (bytes_.size() >= block) {
            flush();
        }
    }
    void flush() {
        if (!bytes_.empty() && ok_) {
            ok_ = std::fwrite(bytes_.data(), 1, bytes_.size(), out_) == bytes_.size();
        }
        bytes_.clear();
    }
    std::FILE* out_;
    std::string bytes_;
    bool ok_ = true;
};

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

std::string number(std::int64_t v) {
    return std::to_string(v);
}

} // namespace

bool writeLabelPly(std::FILE* out, const LabelMesh& mesh, const std::string& comment) {
    Blocks w(out);
    w.text("ply\n"
           "format binary_little_endian 1.0\n"
           "comment " +
           oneLine(comment) +
           "\n"
           "comment each face lies between the labels back and front and faces out of back\n"
           "element vertex " +
           number(std::int64_t(mesh.vertices.size())) +
           "\n"
           "property float x\n"
           "property float y\n"
           "property float z\n"
           "element face " +
           number(std::int64_t(mesh.faces.size())) +
           "\n"
           "property list uchar int vertex_indices\n"
           "property int back\n"
           "property int front\n"
           "end_header\n");
    for (const Vertex& v : mesh.vertices) {
        const Point p = singlePoint(v);
        w.f32(p.x);
        w.f32(p.y);
        w.f32(p.z);
    }
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        w.u8(3);
        for (std::uint32_t v : mesh.faces[f]) {
            w.u32(v);
        }
        w.u32(std::uint32_t(mesh.sides[f].back));
        w.u32(std::uint32_t(mesh.sides[f].front));
    }
    return w.finish();
}

bool writeLabelObj(std::FILE* out, const LabelMesh& mesh, const std::string& comment) {
    Blocks w(out);
    w.text("# " + oneLine(comment) +
           "\n# each group holds the faces between two labels, g labels_BACK_FRONT; each "
           "face faces out of BACK\n");
    char line[128];
    for (const Vertex& v : mesh.vertices) {
        const Point p = singlePoint(v);
        char* to = line;
        *to++ = 'v';
        for (float c : {p.x, p.y, p.z}) {
            *to++ = ' ';
            to = formatCoordinate(to, c);
        }
        *to++ = '\n';
        w.text(std::string(line, to));
    }
    std::vector<std::uint32_t> order(mesh.faces.size());
    std::iota(order.begin(), order.end(), 0u);
    auto pairOf = [&](std::uint32_t f) {
        return std::make_pair(mesh.sides[f].back, mesh.sides[f].front);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return pairOf(a) < pairOf(b); });
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t f = order[i];
        if (i == 0 || pairOf(order[i - 1]) != pairOf(f)) {
            w.text("g labels_" + number(mesh.sides[f].back) + "_" + number(mesh.sides[f].front) +
                   "\n");
        }
        char* to = line;
        *to++ = 'f';
        for (std::uint32_t v : mesh.faces[f]) {
            *to++ = ' ';
            to = std::to_chars(to, to + 24, std::uint64_t(v) + 1).ptr;
        }
        *to++ = '\n';
        w.text(std::string(line, to));
    }
    return w.finish();
}
