// The joint label mesh's writers: the bytes gathered in a buffer and handed to the
// stream in blocks of about a megabyte, little-endian whatever the host.
#include "mesh/label_writers.h"

#include "mesh/writers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

class Blocks {
public:
    explicit Blocks(std::FILE* out) : out_(out), bytes_(block + slack) {}
    void text(const std::string& s) {
        for (std::size_t at = 0; at < s.size(); at += slack) {
            const std::size_t n = std::min(slack, s.size() - at);
            std::memcpy(room(), s.data() + at, n);
            used_ += n;
        }
    }
    // Room for `slack` bytes at the returned position; advance() says how many were
    // used.
    char* room() {
        if (used_ >= block) {
            flush();
        }
        return bytes_.data() + used_;
    }
    void advance(char* end) { used_ = std::size_t(end - bytes_.data()); }
    static char* u32(char* to, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            to[i] = char(std::uint8_t(v >> (8 * i)));
        }
        return to + 4;
    }
    static char* f32(char* to, float v) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        return u32(to, bits);
    }
    bool finish() {
        flush();
        return ok_ && std::ferror(out_) == 0;
    }

private:
    static constexpr std::size_t block = std::size_t(1) << 20;
    static constexpr std::size_t slack = 256;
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
        char* to = w.room();
        to = Blocks::f32(to, p.x);
        to = Blocks::f32(to, p.y);
        w.advance(Blocks::f32(to, p.z));
    }
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        char* to = w.room();
        *to++ = char(3);
        for (std::uint32_t v : mesh.faces[f]) {
            to = Blocks::u32(to, v);
        }
        to = Blocks::u32(to, std::uint32_t(mesh.sides[f].back));
        w.advance(Blocks::u32(to, std::uint32_t(mesh.sides[f].front)));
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
        std::memcpy(w.room(), line, std::size_t(to - line));
        w.advance(w.room() + (to - line));
    }
    // The faces grouped by their pair of labels, in each group in the mesh's order: the
    // pairs found and numbered in ascending order, then the faces placed by counting.
    auto pairOf = [&](std::uint32_t f) {
        return std::make_pair(mesh.sides[f].back, mesh.sides[f].front);
    };
    std::unordered_map<std::uint64_t, std::uint32_t> group;
    auto code = [&](std::uint32_t f) {
        return (std::uint64_t(std::uint32_t(mesh.sides[f].back)) << 32) |
               std::uint32_t(mesh.sides[f].front);
    };
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) {
        if (group.emplace(code(f), 0).second) {
            pairs.push_back(pairOf(f));
        }
    }
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::uint32_t> start(pairs.size() + 1, 0);
    for (std::size_t g = 0; g < pairs.size(); ++g) {
        group[(std::uint64_t(std::uint32_t(pairs[g].first)) << 32) |
              std::uint32_t(pairs[g].second)] = std::uint32_t(g);
    }
    std::vector<std::uint32_t> groupOf(mesh.faces.size());
    for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) {
        groupOf[f] = group[code(f)];
        ++start[groupOf[f] + 1];
    }
    for (std::size_t g = 0; g < pairs.size(); ++g) {
        start[g + 1] += start[g];
    }
    std::vector<std::uint32_t> order(mesh.faces.size());
    for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) {
        order[start[groupOf[f]]++] = f;
    }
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
        std::memcpy(w.room(), line, std::size_t(to - line));
        w.advance(w.room() + (to - line));
    }
    return w.finish();
}
