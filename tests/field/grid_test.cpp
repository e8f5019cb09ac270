// The grid walk, the corners of a cell and one marching pass into the view state's list.
#include "field/grid.h"

#include "app/view_state.h"
#include "field/march.h"
#include "field/surface.h"
#include "mc/polygonize.h"
#include "voxel/voxel_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const float step = 0.05f;
const float bound = 2.0f;
const float s = 1.0f;
const float h = 0.05f;

std::vector<float> offsets() {
    std::vector<float> seen;
    walkGrid(step, bound, [&seen](float a, float b, float c) {
        if (b == 0.0f && c == 0.0f) {
            seen.push_back(a);
        }
    });
    return seen;
}

bool sameBits(Point p, Point q) {
    return std::memcmp(&p, &q, sizeof p) == 0;
}

::testing::AssertionResult pointIs(Point p, Point expected) {
    if (sameBits(p, expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << std::hexfloat << "(" << p.x << ", " << p.y << ", " << p.z << ") is not ("
           << expected.x << ", " << expected.y << ", " << expected.z << ")";
}

} // namespace

TEST(Grid, WalkHasFortyOnePositionsPerAxisInNestedOrder) {
    const std::vector<float> axis = offsets();
    ASSERT_EQ(axis.size(), 41u);
    // Accumulated in float, the 41st offset stays just below the bound.
    const std::pair<std::size_t, float> known[] = {
        {0, 0.0f},        {1, 0.050000001f}, {3, 0.15000001f}, {7, 0.35000002f},
        {8, 0.40000004f}, {20, 1.0000001f},  {39, 1.9499992f}, {40, 1.9999992f}};
    for (auto [i, value] : known) {
        EXPECT_EQ(axis[i], value) << "offset " << i;
    }

    // Visit t is the cell (i, j, k) with t = (i * 41 + j) * 41 + k: a outermost.
    std::size_t t = 0;
    bool inOrder = true;
    walkGrid(step, bound, [&](float a, float b, float c) {
        const std::size_t n = axis.size();
        inOrder = inOrder && t < n * n * n && a == axis[t / (n * n)] && b == axis[(t / n) % n] &&
                  c == axis[t % n];
        ++t;
    });
    EXPECT_EQ(t, 68921u);
    EXPECT_TRUE(inOrder);
}

TEST(Grid, WalkStopsStrictlyBelowTheBound) {
    // 0.5 is exact in float, so the offset 2.0 is reached exactly and must not be visited.
    int visits = 0;
    float largest = -1.0f;
    walkGrid(0.5f, 2.0f, [&](float a, float, float) {
        ++visits;
        largest = std::fmax(largest, a);
    });
    EXPECT_EQ(visits, 64);
    EXPECT_EQ(largest, 1.5f);
}

TEST(Grid, CornersOfTheFirstAndTheLastCell) {
    // Corners 0-3 lie at y0, 4-7 straight above at y1; each face runs
    // (x0, z0), (x1, z0), (x1, z1), (x0, z1).
    const float x0 = -1.0f, x1 = -0.95f, y0 = 0.95f, y1 = 1.0f, z0 = 0.95f, z1 = 1.0f;
    const Point first[8] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1},
                            {x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}, {x0, y1, z1}};
    const Cell cell = makeCell(0.0f, 0.0f, 0.0f, s, h, Torus);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(pointIs(cell.corner[i], first[i])) << "corner " << i;
        EXPECT_EQ(cell.value[i], fieldValue(Torus, first[i])) << "corner " << i;
    }

    const float end = 1.9999992f;
    const Cell last = makeCell(end, end, end, s, h, Sphere);
    EXPECT_TRUE(pointIs(last.corner[0], Point{0.99999917f, -1.0499991f, -1.0499991f}));
    EXPECT_TRUE(pointIs(last.corner[6], Point{1.0499991f, -0.99999917f, -0.99999917f}));
}

TEST(Grid, NeighboursDisagreeOnTwentySixInnerPlanesPerAxis) {
    // The far face of a cell is a - (s - h), the near face of the next is
    // (a + h) - s: they differ by at most one float step, on 26 of the 40 planes.
    const std::vector<float> axis = offsets();
    const double limit = std::ldexp(1.0, -24);
    int differ[3] = {0, 0, 0};
    double widest[3] = {0.0, 0.0, 0.0};
    for (std::size_t i = 0; i + 1 < axis.size(); ++i) {
        const float here = axis[i];
        const float next = axis[i + 1];
        // Corner 1 is at x1, corner 0 of the next cell along x at x0; along y the next
        // cell's corner 4 (at y1) meets this cell's corner 0 (at y0); along z the next
        // cell's corner 3 (at z1) meets this cell's corner 0 (at z0).
        const double gaps[3] = {double(makeCell(next, 0.0f, 0.0f, s, h, Sphere).corner[0].x) -
                                    double(makeCell(here, 0.0f, 0.0f, s, h, Sphere).corner[1].x),
                                double(makeCell(0.0f, next, 0.0f, s, h, Sphere).corner[4].y) -
                                    double(makeCell(0.0f, here, 0.0f, s, h, Sphere).corner[0].y),
                                double(makeCell(0.0f, 0.0f, next, s, h, Sphere).corner[3].z) -
                                    double(makeCell(0.0f, 0.0f, here, s, h, Sphere).corner[0].z)};
        for (int axisIndex = 0; axisIndex < 3; ++axisIndex) {
            differ[axisIndex] += gaps[axisIndex] != 0.0 ? 1 : 0;
            widest[axisIndex] = std::fmax(widest[axisIndex], std::fabs(gaps[axisIndex]));
        }
    }
    for (int axisIndex = 0; axisIndex < 3; ++axisIndex) {
        EXPECT_EQ(differ[axisIndex], 26) << "axis " << axisIndex;
        EXPECT_LE(widest[axisIndex], limit) << "axis " << axisIndex;
    }
}

TEST(Grid, CornerSevenIsTheVoxelSample) {
    // The voxel view samples (a - s, s - b, s - c) of the same offsets and keeps a float.
    bool same = true;
    walkGrid(step, bound, [&](float a, float b, float c) {
        const Cell cell = makeCell(a, b, c, s, h, Spindle);
        const Point sample{single(double(a) - double(s)), single(double(s) - double(b)),
                           single(double(s) - double(c))};
        const float check = voxelCheck(Spindle, cellBounds(a, b, c, s, h));
        same = same && sameBits(cell.corner[7], sample) && single(cell.value[7]) == check;
    });
    EXPECT_TRUE(same);
}

TEST(Grid, PassAppendsOneRecordPerCellInWalkOrder) {
    setStartValues(viewState);
    viewState.triangles.clear();
    viewState.surface = Torus;
    marchGrid(viewState.cellSize, gridBound(viewState.halfExtent));
    ASSERT_EQ(viewState.triangles.size(), 68921u);

    // Each record is its cell's triangulation, cells with no crossing included.
    std::size_t t = 0;
    std::size_t empty = 0;
    bool same = true;
    walkGrid(step, bound, [&](float a, float b, float c) {
        const Cell cell = makeCell(a, b, c, s, h, Torus);
        Triangle expected[5];
        const int n = polygonizeCell(cell, 0.0, expected);
        const Tria& record = viewState.triangles[t++];
        same = same && record.count == n &&
               std::memcmp(record.triangle, expected, sizeof(Triangle) * std::size_t(n)) == 0;
        empty += record.count == 0 ? 1 : 0;
    });
    EXPECT_TRUE(same);
    EXPECT_GT(empty, 60000u);
    EXPECT_LT(empty, 68921u);

    viewState.triangles.clear();
    setStartValues(viewState);
}
