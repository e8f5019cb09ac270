// The joint label mesh's writers, on the block writer of the other mesh formats.
#include "mesh/label_writers.h"

#include "mesh/block_writer.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

bool writeLabelPly(std::FILE* out, const LabelMesh& mesh, const std::string& comment) {
    BlockWriter w(out);
    w.text("ply\n"
           "format binary_little_endian 1.0\n"
           "comment " +
           commentLine(comment) +
           "\n"
           "comment each face lies between the labels back and front and faces out of back\n"
           "element vertex " +
           std::to_string(mesh.vertices.size()) +
           "\n"
           "property float x\n"
           "property float y\n"
           "property float z\n"
           "element face " +
           std::to_string(mesh.faces.size()) +
           "\n"
           "property list uchar int vertex_indices\n"
           "property int back\n"
           "property int front\n"
           "end_header\n");
    for (const Vertex& v : mesh.vertices) {
        w.point(singlePoint(v));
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
    BlockWriter w(out);
    w.text("# " + commentLine(comment) +
           "\n# each group holds the faces between two labels, g labels_BACK_FRONT; each "
           "face faces out of BACK\n");
    for (const Vertex& v : mesh.vertices) {
        w.advance(pointLine(w.room(), "v", singlePoint(v)));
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
            w.text("g labels_" + std::to_string(mesh.sides[f].back) + "_" +
                   std::to_string(mesh.sides[f].front) + "\n");
        }
        char* to = w.room();
        *to++ = 'f';
        for (std::uint32_t v : mesh.faces[f]) {
            *to++ = ' ';
            to = formatIndex(to, std::uint64_t(v) + 1);
        }
        *to++ = '\n';
        w.advance(to);
    }
    return w.finish();
}
