// Tests of the triangulation of one cell: case numbers, edge crossings with their snapping
// and tie rules, and the triangles written out in table order.
#include "mc/polygonize.h"

#include "mc/cube_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <vector>

namespace {

const float cornerOffset[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1},
                                  {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};

// A cell with corner 0 at the origin and side 1.
Cell unitCell(const std::array<double, 8>& values) {
    Cell cell;
    for (int i = 0; i < 8; ++i) {
        cell.corner[i] = {cornerOffset[i][0], cornerOffset[i][1], cornerOffset[i][2]};
        cell.value[i] = values[i];
    }
    return cell;
}

// Slots the polygoniser must not touch keep this marker.
constexpr float untouched = 99.0f;

Tria markedTria() {
    Tria tria;
    for (Triangle& t : tria.triangle) {
        for (Point& p : t.vertex) {
            p = {untouched, untouched, untouched};
        }
    }
    return tria;
}

bool isMarked(const Triangle& t) {
    for (const Point& p : t.vertex) {
        if (p.x != untouched || p.y != untouched || p.z != untouched) {
            return false;
        }
    }
    return true;
}

bool same(Point a, Point b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

::testing::AssertionResult samePoint(Point actual, Point expected) {
    if (same(actual, expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "(" << actual.x << ", " << actual.y << ", " << actual.z << ") instead of ("
           << expected.x << ", " << expected.y << ", " << expected.z << ")";
}

Point midpoint(const Cell& cell, int edge) {
    const Point a = cell.corner[edgeCorners[edge][0]];
    const Point b = cell.corner[edgeCorners[edge][1]];
    return {(a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f, (a.z + b.z) / 2.0f};
}

} // namespace

TEST(Polygonize, CaseOneGivesEdgeMidpointsInTableOrder) {
    const Cell cell = unitCell({-1, 1, 1, 1, 1, 1, 1, 1});
    Tria tria = markedTria();
    ASSERT_EQ(polygonizeCell(cell, 0.0, tria.triangle), 1);
    EXPECT_TRUE(samePoint(tria.triangle[0].vertex[0], {0.5f, 0.0f, 0.0f}));
    EXPECT_TRUE(samePoint(tria.triangle[0].vertex[1], {0.0f, 0.5f, 0.0f}));
    EXPECT_TRUE(samePoint(tria.triangle[0].vertex[2], {0.0f, 0.0f, 0.5f}));
    for (int n = 1; n < 5; ++n) {
        EXPECT_TRUE(isMarked(tria.triangle[n])) << "slot " << n;
    }
}

TEST(Polygonize, UncutCellsGiveNoTriangleAndWriteNothing) {
    struct Case {
        double value;
        double isoLevel;
    };
    const Case cases[] = {{0.0, 0.0}, {-0.0, 0.0},  {-1.0, 0.0},
                          {1.0, 0.0}, {0.25, 0.25}, {0.2, 0.25}};
    for (const Case& c : cases) {
        const Cell cell =
            unitCell({c.value, c.value, c.value, c.value, c.value, c.value, c.value, c.value});
        Tria tria = markedTria();
        EXPECT_EQ(polygonizeCell(cell, c.isoLevel, tria.triangle), 0)
            << c.value << " at " << c.isoLevel;
        for (const Triangle& t : tria.triangle) {
            EXPECT_TRUE(isMarked(t)) << c.value << " at " << c.isoLevel;
        }
    }
}

TEST(Polygonize, CubeIndexCountsOnlyCornersStrictlyBelow) {
    for (int i = 0; i < 8; ++i) {
        std::array<double, 8> values = {1, 1, 1, 1, 1, 1, 1, 1};
        values[i] = -1.0;
        EXPECT_EQ(cubeIndex(unitCell(values), 0.0), 1 << i) << "corner " << i;
        values[i] = 0.0;
        EXPECT_EQ(cubeIndex(unitCell(values), 0.0), 0) << "corner " << i;
        values[i] = -0.0;
        EXPECT_EQ(cubeIndex(unitCell(values), 0.0), 0) << "corner " << i;
        values[i] = -1e-300;
        EXPECT_EQ(cubeIndex(unitCell(values), 0.0), 1 << i) << "corner " << i;
        values[i] = 0.5;
        EXPECT_EQ(cubeIndex(unitCell(values), 0.5), 0) << "corner " << i;
        values[i] = 0.4999;
        EXPECT_EQ(cubeIndex(unitCell(values), 0.5), 1 << i) << "corner " << i;
    }
    EXPECT_EQ(cubeIndex(unitCell({-1, 1, -1, 1, 1, -1, 1, -1}), 0.0), 165);
    EXPECT_EQ(cubeIndex(unitCell({-1, -1, -1, -1, -1, -1, -1, -1}), 0.0), 255);
}

TEST(Polygonize, InterpolateEdgeTakesAnEndInTheOrderOfItsTests) {
    enum End { First, Second };
    struct Case {
        double isoLevel;
        double f1;
        double f2;
        End expected;
    };
    const Case cases[] = {
        {0.0, 0.5e-5, -1.0, First},        // first end near the iso level
        {0.0, 1.0, -0.5e-5, Second},       // second end near the iso level
        {0.0, -0.5e-5, 0.5e-5, First},     // both near: the first end wins the tie
        {0.0, 0.5e-5, -0.5e-5, First},     //
        {0.0, 1.2e-5, 0.5e-5, Second},     // near the iso level beats nearly equal values
        {0.0, 1.0, 1.0 + 0.5e-5, First},   // nearly equal values, neither near
        {0.0, 1.0 + 0.5e-5, 1.0, First},   //
        {0.0, -0.5, 0.0, Second},          // an end exactly at the iso level
        {0.0, 0.0, -0.5, First},           //
        {2.0, 2.0 + 0.9e-5, 5.0, First},   // the nearness is to the iso level, not to 0
        {2.0, -3.0, 2.0 - 0.9e-5, Second}, //
    };
    const Point p1 = {0.25f, -0.5f, 0.75f};
    const Point p2 = {0.3f, -0.55f, 0.8f};
    for (const Case& c : cases) {
        const Point result = interpolateEdge(c.isoLevel, p1, p2, c.f1, c.f2);
        EXPECT_TRUE(samePoint(result, c.expected == First ? p1 : p2))
            << "iso " << c.isoLevel << " values " << c.f1 << " " << c.f2;
    }
}

TEST(Polygonize, InterpolateEdgeSnapsOnlyStrictlyWithinTheThreshold) {
    const Point p1 = {0.0f, 0.0f, 0.0f};
    const Point p2 = {1.0f, 0.0f, 0.0f};
    const Point atFirst = interpolateEdge(0.0, p1, p2, -1e-5, 1.0);
    EXPECT_GT(atFirst.x, 0.0f);
    EXPECT_LT(atFirst.x, 2e-5f);
    const Point atSecond = interpolateEdge(0.0, p1, p2, -1.0, 1e-5);
    EXPECT_LT(atSecond.x, 1.0f);
    EXPECT_GT(atSecond.x, 0.9999f);
}

// The crossing is computed in double and rounded to single once; doing any step in single
// precision, or rounding mu first, gives 0.234752059f here instead.
TEST(Polygonize, InterpolateEdgeRoundsEachCoordinateOnce) {
    const Point p1 = {0.2f, -1.0f, 3.0f};
    const Point p2 = {0.25f, -1.0f, 3.0f};
    const Point result = interpolateEdge(0.0, p1, p2, -0.841, 0.369);
    EXPECT_EQ(result.x, 0.23475207388401031f);
    EXPECT_EQ(result.y, -1.0f);
    EXPECT_EQ(result.z, 3.0f);
    const Point midway = interpolateEdge(0.0, {-1.0f, 0.0f, 2.0f}, {1.0f, 4.0f, 0.0f}, -1.0, 1.0);
    EXPECT_TRUE(samePoint(midway, {0.0f, 2.0f, 1.0f}));
}

TEST(Polygonize, CornersNearTheIsoLevelPullCrossingsOntoThemselves) {
    {
        // Corner 0 just below: all three crossings land on it; the flat triangle still counts.
        const Cell cell = unitCell({-0.5e-5, 1, 1, 1, 1, 1, 1, 1});
        Tria tria = markedTria();
        ASSERT_EQ(polygonizeCell(cell, 0.0, tria.triangle), 1);
        for (const Point& p : tria.triangle[0].vertex) {
            EXPECT_TRUE(samePoint(p, cell.corner[0]));
        }
    }
    {
        // Corner 1 just above: only the crossing on edge 0 moves onto it.
        const Cell cell = unitCell({-1, 0.5e-5, 1, 1, 1, 1, 1, 1});
        Tria tria = markedTria();
        ASSERT_EQ(polygonizeCell(cell, 0.0, tria.triangle), 1);
        EXPECT_TRUE(samePoint(tria.triangle[0].vertex[0], cell.corner[1]));
        EXPECT_TRUE(samePoint(tria.triangle[0].vertex[1], midpoint(cell, 8)));
        EXPECT_TRUE(samePoint(tria.triangle[0].vertex[2], midpoint(cell, 3)));
    }
}

// When both ends are near the iso level the edge's first corner wins, and on edges 3 and 7
// that is the higher-numbered corner, whichever end is the one below.
TEST(Polygonize, TieOnAnEdgeGoesToItsFirstCorner) {
    struct Case {
        int belowCorner;
        int otherCorner;
        int vertex; // position of the edge in the case's single triangle
        int expectedCorner;
    };
    const Case cases[] = {
        {3, 0, 0, 3}, // case 8: 3, 11, 2
        {0, 3, 2, 3}, // case 1: 0, 8, 3
        {7, 4, 0, 7}, // case 128: 7, 6, 11
        {4, 7, 1, 7}, // case 16: 4, 7, 8
        {0, 1, 0, 0}, // case 1: edge 0 runs from corner 0
        {1, 0, 0, 0}, // case 2: 0, 1, 9
    };
    for (const Case& c : cases) {
        std::array<double, 8> values = {1, 1, 1, 1, 1, 1, 1, 1};
        values[c.belowCorner] = -0.5e-5;
        values[c.otherCorner] = 0.5e-5;
        const Cell cell = unitCell(values);
        Tria tria = markedTria();
        ASSERT_EQ(polygonizeCell(cell, 0.0, tria.triangle), 1) << "below " << c.belowCorner;
        EXPECT_TRUE(samePoint(tria.triangle[0].vertex[c.vertex], cell.corner[c.expectedCorner]))
            << "below " << c.belowCorner << ", near " << c.otherCorner;
    }
}

TEST(Polygonize, EndExactlyAtTheIsoLevelIsCutAndTakesTheCrossing) {
    struct Case {
        int belowCorner;
        int zeroCorner;
    };
    const Case cases[] = {{0, 1}, {1, 0}}; // edge 0 from either side
    for (const Case& c : cases) {
        std::array<double, 8> values = {1, 1, 1, 1, 1, 1, 1, 1};
        values[c.belowCorner] = -0.5;
        values[c.zeroCorner] = 0.0;
        const Cell cell = unitCell(values);
        Tria tria = markedTria();
        ASSERT_EQ(polygonizeCell(cell, 0.0, tria.triangle), 1);
        // Edge 0 is the first entry of both rows (0, 8, 3 and 0, 1, 9).
        EXPECT_TRUE(samePoint(tria.triangle[0].vertex[0], cell.corner[c.zeroCorner]))
            << "zero at corner " << c.zeroCorner;
    }
}

TEST(Polygonize, Case165GivesOneTriangleAroundEachBelowCorner) {
    const Cell cell = unitCell({-1, 1, -1, 1, 1, -1, 1, -1});
    Tria tria = markedTria();
    ASSERT_EQ(polygonizeCell(cell, 0.0, tria.triangle), 4);
    EXPECT_TRUE(isMarked(tria.triangle[4]));
    std::set<int> cornersSeen;
    for (int n = 0; n < 4; ++n) {
        // The triangle's corner is the one all three of its edges meet at.
        int around = -1;
        for (int corner : {0, 2, 5, 7}) {
            std::vector<Point> expected;
            for (int e = 0; e < 12; ++e) {
                if (edgeCorners[e][0] == corner || edgeCorners[e][1] == corner) {
                    expected.push_back(midpoint(cell, e));
                }
            }
            const bool all =
                std::all_of(tria.triangle[n].vertex, tria.triangle[n].vertex + 3, [&](Point p) {
                    return std::any_of(expected.begin(), expected.end(),
                                       [p](Point q) { return same(p, q); });
                });
            if (all) {
                around = corner;
            }
        }
        EXPECT_NE(around, -1) << "triangle " << n;
        cornersSeen.insert(around);
    }
    EXPECT_EQ(cornersSeen, (std::set<int>{0, 2, 5, 7}));
}

// Random cells of random size and place, with values that are often exactly at or close
// to the iso level: every triangle of the case is written, each vertex on its own edge.
TEST(Polygonize, RandomCellsGiveTheirRowWithEveryVertexOnItsEdge) {
    std::mt19937 random(20240611u);
    std::uniform_real_distribution<float> place(-1.0f, 1.0f);
    std::uniform_real_distribution<float> size(0.01f, 0.2f);
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 7);
    std::set<int> casesSeen;
    for (int cellNumber = 0; cellNumber < 20000; ++cellNumber) {
        const double isoLevel = cellNumber % 2 == 0 ? 0.0 : 0.3;
        const float origin[3] = {place(random), place(random), place(random)};
        const float side = size(random);
        Cell cell;
        int expectedIndex = 0;
        for (int i = 0; i < 8; ++i) {
            float at[3] = {};
            for (int axis = 0; axis < 3; ++axis) {
                at[axis] = cornerOffset[i][axis] == 0 ? origin[axis]
                                                      : single(double(origin[axis]) + double(side));
            }
            cell.corner[i] = {at[0], at[1], at[2]};
            const int k = kind(random);
            cell.value[i] = k == 0   ? isoLevel
                            : k == 1 ? isoLevel + spread(random) * 1e-5
                                     : isoLevel + spread(random);
            expectedIndex |= cell.value[i] < isoLevel ? 1 << i : 0;
        }
        casesSeen.insert(expectedIndex);
        ASSERT_EQ(cubeIndex(cell, isoLevel), expectedIndex);

        Tria tria = markedTria();
        const int count = polygonizeCell(cell, isoLevel, tria.triangle);
        int entries = 0;
        while (triangleTable[expectedIndex][entries] != -1) {
            ++entries;
        }
        ASSERT_EQ(count, entries / 3) << "case " << expectedIndex;
        for (int n = 0; n < 5; ++n) {
            if (n >= count) {
                EXPECT_TRUE(isMarked(tria.triangle[n]))
                    << "case " << expectedIndex << " slot " << n;
                continue;
            }
            for (int j = 0; j < 3; ++j) {
                const int edge = triangleTable[expectedIndex][3 * n + j];
                const Point a = cell.corner[edgeCorners[edge][0]];
                const Point b = cell.corner[edgeCorners[edge][1]];
                const Point v = tria.triangle[n].vertex[j];
                const float va[3] = {v.x, v.y, v.z};
                const float aa[3] = {a.x, a.y, a.z};
                const float ba[3] = {b.x, b.y, b.z};
                for (int axis = 0; axis < 3; ++axis) {
                    EXPECT_GE(va[axis], std::min(aa[axis], ba[axis]))
                        << "case " << expectedIndex << " edge " << edge << " axis " << axis;
                    EXPECT_LE(va[axis], std::max(aa[axis], ba[axis]))
                        << "case " << expectedIndex << " edge " << edge << " axis " << axis;
                }
            }
        }
    }
    EXPECT_EQ(casesSeen.size(), 256u);
}
