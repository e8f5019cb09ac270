// Which crossings snapped onto a corner share its vertex, on the 27 points round it:
// one piece of surface at the corner is one vertex, pieces that only touch there are
// one each, and a tube squeezed through the corner keeps its crossings apart.
#include "extract/corner_snap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace {

// 27 classes, point (a, b, c) at (c * 3 + b) * 3 + a: '0' outside, '1' inside, '2' near
// and outside, '3' near and inside, '4' not finite.
CornerSnap snapOnto(const std::string& classes) {
    std::uint8_t point[27];
    for (int p = 0; p < 27; ++p) {
        const int c = classes[std::size_t(p)] - '0';
        point[p] =
            c == 4
                ? pointClass::notFinite
                : std::uint8_t((c & 1 ? pointClass::inside : 0) | (c & 2 ? pointClass::near : 0));
    }
    return snapOntoCorner(point);
}

TEST(CornerSnap, OnePieceOfSurfaceIsOneVertexAndPiecesThatTouchAreOneEach) {
    struct Case {
        const char* name;
        const char* classes;
        std::uint8_t snapped;
        // The vertex of each edge, by bit: -x, +x, -y, +y, -z, +z; -1 for none.
        std::array<int, 6> vertexOf;
    };
    const Case cases[] = {
        {"one crossing", "000000000000020000000010000", 0x20, {-1, -1, -1, -1, -1, 0}},
        // The corner of a block of inside points: three crossings, one piece.
        {"a block's corner", "000000000000021011000011011", 0x2a, {-1, 0, -1, 0, -1, 0}},
        // The block's far corner not finite: its cell is skipped and the piece is open
        // there, its fan a path; still one vertex.
        {"a block's corner, open", "000000000000021011000011014", 0x2a, {-1, 0, -1, 0, -1, 0}},
        // Inside straight above and below: two cones touching at their tips.
        {"two cones", "000010000000020000000010000", 0x30, {-1, -1, -1, -1, 0, 1}},
        // The centre inside, and only its neighbours above and below: the inside is a
        // tube through the corner, and its ring of four crossings cannot contract.
        {"a tube", "000010000000030000000010000", 0x0f, {0, 1, 2, 3, -1, -1}},
        // The edge from -x is cut with both ends near: its first end takes the crossing.
        {"first end first", "000000000000320000000010000", 0x20, {-1, -1, -1, -1, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CornerSnap s = snapOnto(c.classes);
        EXPECT_EQ(int(s.snapped), int(c.snapped));
        int vertices = 0;
        for (int bit = 0; bit < 6; ++bit) {
            if (c.vertexOf[std::size_t(bit)] >= 0) {
                EXPECT_EQ(int(s.vertexOf[bit]), c.vertexOf[std::size_t(bit)]) << bit;
                vertices = std::max(vertices, c.vertexOf[std::size_t(bit)] + 1);
            }
        }
        EXPECT_EQ(int(s.vertices), vertices);
    }
}

} // namespace
