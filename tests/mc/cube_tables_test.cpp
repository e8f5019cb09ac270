// Proves the cube tables over all 256 cases: the cut-edge masks against their rule, the
// rows that identify the published triangle table, and the invariants every row keeps.
#include "mc/cube_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

namespace {

using Tri = std::array<int, 3>;

struct Vec {
    int x = 0;
    int y = 0;
    int z = 0;
};

Vec operator+(Vec a, Vec b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec operator-(Vec a, Vec b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
int dot(Vec a, Vec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec cross(Vec a, Vec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Corner offsets in units of half a cell side, so that edge midpoints stay integral and
// every check below is exact.
const Vec cornerAt[8] = {{0, 0, 0}, {2, 0, 0}, {2, 0, 2}, {0, 0, 2},
                         {0, 2, 0}, {2, 2, 0}, {2, 2, 2}, {0, 2, 2}};

// The edge numbering written out independently of the table under test.
const int expectedEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                        {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// The six faces, each as its four corners in order around it.
const int faceCorners[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4},
                               {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};

bool isBelow(int cubeCase, int corner) {
    return (cubeCase >> corner & 1) != 0;
}

bool edgeInFace(int edge, int face) {
    const int* corners = faceCorners[face];
    const auto inFace = [corners](int c) {
        return std::find(corners, corners + 4, c) != corners + 4;
    };
    return inFace(expectedEdgeCorners[edge][0]) && inFace(expectedEdgeCorners[edge][1]);
}

// The face holding both edges, or -1 when they share none.
int commonFace(int edgeA, int edgeB) {
    for (int face = 0; face < 6; ++face) {
        if (edgeInFace(edgeA, face) && edgeInFace(edgeB, face)) {
            return face;
        }
    }
    return -1;
}

// The corner two edges share, or -1.
int commonCorner(int edgeA, int edgeB) {
    for (int a : expectedEdgeCorners[edgeA]) {
        for (int b : expectedEdgeCorners[edgeB]) {
            if (a == b) {
                return a;
            }
        }
    }
    return -1;
}

// A face whose below-iso corners sit on one diagonal and whose other corners on the other.
bool isAmbiguousFace(int cubeCase, int face) {
    const int* c = faceCorners[face];
    return isBelow(cubeCase, c[0]) == isBelow(cubeCase, c[2]) &&
           isBelow(cubeCase, c[1]) == isBelow(cubeCase, c[3]) &&
           isBelow(cubeCase, c[0]) != isBelow(cubeCase, c[1]);
}

bool hasAmbiguousFace(int cubeCase) {
    for (int face = 0; face < 6; ++face) {
        if (isAmbiguousFace(cubeCase, face)) {
            return true;
        }
    }
    return false;
}

int entryCount(int cubeCase) {
    int k = 0;
    while (k < 16 && triangleTable[cubeCase][k] != -1) {
        ++k;
    }
    return k;
}

std::vector<Tri> trianglesOf(int cubeCase) {
    std::vector<Tri> result;
    const int count = entryCount(cubeCase);
    for (int k = 0; k + 2 < count; k += 3) {
        const std::int32_t* t = &triangleTable[cubeCase][k];
        result.push_back({t[0], t[1], t[2]});
    }
    return result;
}

// How often each directed triangle side (from edge, to edge) occurs in the row.
std::map<std::pair<int, int>, int> directedSides(int cubeCase) {
    std::map<std::pair<int, int>, int> sides;
    for (const Tri& t : trianglesOf(cubeCase)) {
        for (int j = 0; j < 3; ++j) {
            ++sides[{t[j], t[(j + 1) % 3]}];
        }
    }
    return sides;
}

// Sides that no triangle of the row runs back along: where the row's patches end.
std::vector<std::pair<int, int>> rimSides(int cubeCase) {
    const auto sides = directedSides(cubeCase);
    std::vector<std::pair<int, int>> rim;
    for (const auto& [side, count] : sides) {
        if (sides.count({side.second, side.first}) == 0) {
            rim.push_back(side);
        }
    }
    return rim;
}

// Rotated to start at its smallest edge, so that equal triangles compare equal.
Tri canonical(Tri t) {
    std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
    return t;
}

Vec midpoint(int edge) {
    const Vec sum = cornerAt[expectedEdgeCorners[edge][0]] + cornerAt[expectedEdgeCorners[edge][1]];
    return {sum.x / 2, sum.y / 2, sum.z / 2};
}

} // namespace

TEST(CubeTables, EdgeCornersFollowTheCornerNumbering) {
    for (int e = 0; e < 12; ++e) {
        EXPECT_EQ(edgeCorners[e][0], expectedEdgeCorners[e][0]) << "edge " << e;
        EXPECT_EQ(edgeCorners[e][1], expectedEdgeCorners[e][1]) << "edge " << e;
        // Each edge is one side of the cell long, along a single axis.
        const Vec d = cornerAt[expectedEdgeCorners[e][1]] - cornerAt[expectedEdgeCorners[e][0]];
        EXPECT_EQ(dot(d, d), 4) << "edge " << e;
    }
}

TEST(CubeTables, EdgeFlagsFollowTheirRule) {
    for (int i = 0; i < 256; ++i) {
        std::int32_t mask = 0;
        for (int e = 0; e < 12; ++e) {
            if (isBelow(i, expectedEdgeCorners[e][0]) != isBelow(i, expectedEdgeCorners[e][1])) {
                mask |= 1 << e;
            }
        }
        EXPECT_EQ(edgeFlags[i], mask) << "case " << i;
    }
    const std::pair<int, std::int32_t> known[] = {{0, 0x000},   {1, 0x109},  {2, 0x203},
                                                  {3, 0x30A},   {15, 0xF00}, {165, 0xFFF},
                                                  {254, 0x109}, {255, 0x000}};
    for (const auto& [cubeCase, mask] : known) {
        EXPECT_EQ(edgeFlags[cubeCase], mask) << "case " << cubeCase;
    }
}

TEST(CubeTables, IdentifyingRowsMatchThePublishedTable) {
    const std::vector<std::pair<int, std::vector<int>>> rows = {
        {0, {}},
        {1, {0, 8, 3}},
        {2, {0, 1, 9}},
        {3, {1, 8, 3, 9, 8, 1}},
        {7, {2, 8, 3, 2, 10, 8, 10, 9, 8}},
        {15, {9, 8, 10, 10, 8, 11}},
        {23, {2, 10, 9, 2, 9, 7, 2, 7, 3, 7, 9, 4}},
        {165, {6, 11, 7, 1, 2, 10, 0, 8, 3, 4, 9, 5}},
        {61, {5, 7, 0, 5, 0, 9, 7, 11, 0, 1, 0, 10, 11, 10, 0}},
        {91, {9, 2, 1, 9, 11, 2, 9, 4, 11, 7, 11, 4, 5, 10, 6}},
        {254, {0, 3, 8}},
        {255, {}},
    };
    for (const auto& [cubeCase, entries] : rows) {
        for (int k = 0; k < 16; ++k) {
            const int expected = k < int(entries.size()) ? entries[k] : -1;
            EXPECT_EQ(triangleTable[cubeCase][k], expected)
                << "case " << cubeCase << " entry " << k;
        }
    }
}

TEST(CubeTables, RowsAreWholeTriplesOfDistinctEdgesEndedByMinusOne) {
    for (int i = 0; i < 256; ++i) {
        const int count = entryCount(i);
        EXPECT_EQ(count % 3, 0) << "case " << i;
        EXPECT_LE(count, 15) << "case " << i;
        EXPECT_EQ(triangleTable[i][15], -1) << "case " << i;
        for (int k = 0; k < 16; ++k) {
            if (k < count) {
                EXPECT_GE(triangleTable[i][k], 0) << "case " << i << " entry " << k;
                EXPECT_LE(triangleTable[i][k], 11) << "case " << i << " entry " << k;
            } else {
                EXPECT_EQ(triangleTable[i][k], -1) << "case " << i << " entry " << k;
            }
        }
        for (const Tri& t : trianglesOf(i)) {
            EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) << "case " << i;
        }
    }
}

TEST(CubeTables, RowsUseAllAndOnlyTheCutEdges) {
    for (int i = 0; i < 256; ++i) {
        std::int32_t used = 0;
        for (int k = 0; k < entryCount(i); ++k) {
            used |= 1 << triangleTable[i][k];
        }
        EXPECT_EQ(used, edgeFlags[i]) << "case " << i;
    }
}

TEST(CubeTables, TriangleCountsAndEntryTotals) {
    std::map<int, int> rowsWithCount;
    int triangles = 0;
    int edgeEntries = 0;
    int entrySum = 0;
    int minusOnes = 0;
    for (int i = 0; i < 256; ++i) {
        ++rowsWithCount[entryCount(i) / 3];
        triangles += entryCount(i) / 3;
        for (int k = 0; k < 16; ++k) {
            if (triangleTable[i][k] == -1) {
                ++minusOnes;
            } else {
                ++edgeEntries;
                entrySum += triangleTable[i][k];
            }
        }
    }
    const std::map<int, int> expected = {{0, 2}, {1, 16}, {2, 50}, {3, 80}, {4, 76}, {5, 32}};
    EXPECT_EQ(rowsWithCount, expected);
    EXPECT_EQ(triangles, 820);
    EXPECT_EQ(edgeEntries, 2460);
    EXPECT_EQ(entrySum, 13470);
    EXPECT_EQ(minusOnes, 1636);
    EXPECT_EQ(entryCount(0), 0);
    EXPECT_EQ(entryCount(255), 0);
}

// The normal of each triangle, its vertices at the edge midpoints, must lean toward the
// side that is not below: taken over the triangle's three edges together, since a single
// edge of a slanted triangle may run almost along the surface.
TEST(CubeTables, TrianglesFaceTheCornersNotBelow) {
    for (int i = 0; i < 256; ++i) {
        for (const Tri& t : trianglesOf(i)) {
            const Vec v0 = midpoint(t[0]);
            const Vec normal = cross(midpoint(t[1]) - v0, midpoint(t[2]) - v0);
            Vec outward;
            for (int e : t) {
                const int a = expectedEdgeCorners[e][0];
                const int b = expectedEdgeCorners[e][1];
                outward = outward +
                          (isBelow(i, a) ? cornerAt[b] - cornerAt[a] : cornerAt[a] - cornerAt[b]);
            }
            EXPECT_GT(dot(normal, outward), 0)
                << "case " << i << " triangle " << t[0] << " " << t[1] << " " << t[2];
        }
    }
}

TEST(CubeTables, TriangleSidesPairUpOrLieInAFace) {
    for (int i = 0; i < 256; ++i) {
        const auto sides = directedSides(i);
        for (const auto& [side, count] : sides) {
            const auto back = sides.find({side.second, side.first});
            const int backCount = back == sides.end() ? 0 : back->second;
            const bool paired = count == 1 && backCount == 1;
            const bool onFace =
                count == 1 && backCount == 0 && commonFace(side.first, side.second) >= 0;
            EXPECT_TRUE(paired || onFace)
                << "case " << i << " side " << side.first << "-" << side.second;
        }
    }
}

// The rim on each face must depend on that face's corners alone, or neighbouring cells
// would leave cracks: every cut edge of a face meets exactly one rim side in that face,
// and across an ambiguous face each rim side cuts off a below-iso corner by itself.
TEST(CubeTables, RimOnEachFaceFollowsItsCornersAndSeparatesBelowCorners) {
    for (int i = 0; i < 256; ++i) {
        const auto rim = rimSides(i);
        for (int face = 0; face < 6; ++face) {
            std::map<int, int> rimEnds;
            for (const auto& [a, b] : rim) {
                if (edgeInFace(a, face) && edgeInFace(b, face)) {
                    ++rimEnds[a];
                    ++rimEnds[b];
                    if (isAmbiguousFace(i, face)) {
                        const int corner = commonCorner(a, b);
                        EXPECT_TRUE(corner >= 0 && isBelow(i, corner))
                            << "case " << i << " face " << face << " joins " << a << "-" << b;
                    }
                }
            }
            for (int e = 0; e < 12; ++e) {
                if (edgeInFace(e, face)) {
                    const int expected = (edgeFlags[i] >> e & 1) != 0 ? 1 : 0;
                    EXPECT_EQ(rimEnds[e], expected)
                        << "case " << i << " face " << face << " edge " << e;
                }
            }
        }
    }
}

TEST(CubeTables, ComplementRowsReverseTheWindingExactlyWhenNoFaceIsAmbiguous) {
    int symmetric = 0;
    for (int i = 0; i < 256; ++i) {
        std::vector<Tri> reversed;
        for (const Tri& t : trianglesOf(255 - i)) {
            reversed.push_back(canonical({t[2], t[1], t[0]}));
        }
        std::vector<Tri> own;
        for (const Tri& t : trianglesOf(i)) {
            own.push_back(canonical(t));
        }
        std::sort(reversed.begin(), reversed.end());
        std::sort(own.begin(), own.end());
        const bool mirrors = own == reversed;
        EXPECT_EQ(mirrors, !hasAmbiguousFace(i)) << "case " << i;
        symmetric += mirrors ? 1 : 0;
    }
    EXPECT_EQ(symmetric, 136);
}
