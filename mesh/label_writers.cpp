// The joint label mesh's writers, on the block writer of the other mesh formats.
#include "mesh/label_writers.h"

#include "mesh/block_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <vector>

// The text header gives the counts and the record layout, and the binary sections must follow in
// the same order, vertices before faces. Each format callback writes items [begin, end) at `to`
// and returns the position after them, reading only the mesh, so a range does not depend on the
// ranges before it.
bool writeLabelPly(std::FILE* out, const LabelMesh& mesh, const std::string& comment, int threads) {
    std::vector<FileSection> sections;
    sections.push_back(textSection(
        "ply\n"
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
        "end_header\n"));
    FileSection vertices;
    vertices.items = mesh.vertices.size();
    // Three floats of 4 bytes, as the header declares them.
    vertices.itemBytes = 12;
    vertices.fixedSize = true;
    vertices.format = [&mesh](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t i = begin; i < end; ++i) {
            to = putPoint(to, singlePoint(mesh.vertices[i]));
        }
        return to;
    };
    sections.push_back(std::move(vertices));
    FileSection faces;
    faces.items = mesh.faces.size();
    // 1 byte for the corner count, 3 * 4 for the indices and 2 * 4 for the labels: 21. A property
    // added to the header's face element must be added here and in the callback too.
    faces.itemBytes = 21;
    faces.fixedSize = true;
    faces.format = [&mesh](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t f = begin; f < end; ++f) {
            to = putU8(to, 3);
            for (std::uint32_t v : mesh.faces[f]) {
                to = putU32(to, v);
            }
            // The cast keeps the bits of a negative label: -1 is written as 0xffffffff, which the
            // header's int type reads back as -1.
            to = putU32(to, std::uint32_t(mesh.sides[f].back));
            to = putU32(to, std::uint32_t(mesh.sides[f].front));
        }
        return to;
    };
    sections.push_back(std::move(faces));
    SectionOptions options;
    options.threads = threads;
    return writeSections(out, sections, options);
}

bool writeLabelObj(std::FILE* out, const LabelMesh& mesh, const std::string& comment, int threads) {
    std::vector<FileSection> sections;
    sections.push_back(
        textSection("# " + commentLine(comment) +
                    "\n# each group holds the faces between two labels, g labels_BACK_FRONT; "
                    "each face faces out of BACK\n"));
    FileSection vertices;
    vertices.items = mesh.vertices.size();
    // Room for one line of text, whose length varies; fixedSize is therefore not set as it is for
    // the binary records.
    vertices.itemBytes = 3 * floatCoordinateBytes + 4;
    vertices.format = [&mesh](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t i = begin; i < end; ++i) {
            to = pointLine(to, "v", singlePoint(mesh.vertices[i]));
        }
        return to;
    };
    sections.push_back(std::move(vertices));
    // The faces grouped by their pair of labels, in each group in the mesh's order: the
    // pairs found and numbered in ascending order, then the faces placed by counting.
    auto pairOf = [&](std::uint32_t f) {
        return std::make_pair(mesh.sides[f].back, mesh.sides[f].front);
    };
    std::unordered_map<std::uint64_t, std::uint32_t> group;
    auto code = [&](std::uint32_t f) {
        // Back in the high half, front in the low: labels 1 and 2 give 0x0000000100000002. Each
        // label is made unsigned 32-bit first, as a negative front widened directly would fill the
        // high half with ones.
        return (std::uint64_t(std::uint32_t(mesh.sides[f].back)) << 32) |
               std::uint32_t(mesh.sides[f].front);
    };
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) {
        // emplace succeeds only the first time a pair is seen, so pairs holds each once. The 0 is
        // a placeholder until the groups are numbered after the sort.
        if (group.emplace(code(f), 0).second) {
            pairs.push_back(pairOf(f));
        }
    }
    // Sorted as signed pairs, so that a back of -1 comes before 0; by their codes it would come
    // last.
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::uint32_t> start(pairs.size() + 1, 0);
    for (std::size_t g = 0; g < pairs.size(); ++g) {
        // The key must be built exactly as `code` builds it, or the lookups by face would miss the
        // number set here.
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
        // Faces of groups 1, 0, 1 give starts {0, 1, 3} and the order {1, 0, 2}: within a group
        // the mesh's order stays. Placing moves each start to the end of its group, so start no
        // longer holds the beginnings afterwards.
        order[start[groupOf[f]]++] = f;
    }
    // A face line, after the group's line where a group starts: "g labels_" and two
    // labels of at most 11 characters each.
    FileSection faces;
    faces.items = order.size();
    // The most one face can take: 9 for "g labels_", 11 for each label, 2 for the underscore and
    // line end, a space and an index for each corner, then 2 for the "f" and its line end. Each
    // face is allowed the group line, though only the first of a group writes it.
    faces.itemBytes = 9 + 2 * 11 + 2 + 3 * (indexBytes + 1) + 2;
    faces.format = [&](std::size_t begin, std::size_t end, char* to) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t f = order[i];
            // The face before it in `order` decides, not anything remembered between calls, so a
            // range that begins inside a group writes no second group line. Testing i == 0 first
            // keeps order[i - 1] in bounds.
            if (i == 0 || pairOf(order[i - 1]) != pairOf(f)) {
                for (const char* tag = "g labels_"; *tag != '\0'; ++tag) {
                    *to++ = *tag;
                }
                // The longest 32-bit label, -2147483648, has 11 characters, so the conversion
                // always fits.
                to = std::to_chars(to, to + 11, mesh.sides[f].back).ptr;
                *to++ = '_';
                to = std::to_chars(to, to + 11, mesh.sides[f].front).ptr;
                *to++ = '\n';
            }
            *to++ = 'f';
            for (std::uint32_t v : mesh.faces[f]) {
                *to++ = ' ';
                // OBJ numbers vertices from 1; the index is widened before the 1 is added so that
                // the sum cannot wrap.
                to = formatIndex(to, std::uint64_t(v) + 1);
            }
            *to++ = '\n';
        }
        return to;
    };
    sections.push_back(std::move(faces));
    SectionOptions options;
    options.threads = threads;
    // The callbacks hold references to the mesh and to `order`, so the sections must be written
    // before this function returns.
    return writeSections(out, sections, options);
}
