// The voxel view's sample: corner 7 of the marching cell, kept as a float, and the
// strict test on its sign.
#include "voxel/voxel_sample.h"

#include "app/view_state.h"
#include "field/grid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// Over the whole default grid the sample is, bit for bit, the marching cell's value
// at corner 7 rounded to float, and the rounding never flips the inside test. The
// grid holds cells where corner 7 alone decides against the other seven corners.
TEST(VoxelSample, IsCornerSevenOfTheMarchingCell) {
    const float s = 1.0f;
    const float h = 0.05f;
    const int expected[4] = {4169, 2988, 17766, 1404};
    int loneInside = 0;  // corner 7 inside, the other seven outside
    int loneOutside = 0; // corner 7 outside, the other seven inside
    for (int surface = Sphere; surface <= Spindle; ++surface) {
        int drawn = 0;
        int mismatches = 0;
        walkGrid(h, gridBound(s), [&](float a, float b, float c) {
            const CellBounds bounds = cellBounds(a, b, c, s, h);
            const Cell cell = makeCell(a, b, c, s, h, surface);
            const float check = voxelCheck(surface, bounds);
            const bool inside = voxelDrawn(check);
            mismatches +=
                !sameBits(bounds.x0, cell.corner[7].x) || !sameBits(bounds.y1, cell.corner[7].y) ||
                !sameBits(bounds.z1, cell.corner[7].z) || !sameBits(check, single(cell.value[7])) ||
                inside != (cell.value[7] < 0.0);
            drawn += inside ? 1 : 0;
            int othersInside = 0;
            for (int i = 0; i < 7; ++i) {
                othersInside += cell.value[i] < 0.0 ? 1 : 0;
            }
            loneInside += inside && othersInside == 0 ? 1 : 0;
            loneOutside += !inside && othersInside == 7 ? 1 : 0;
        });
        EXPECT_EQ(mismatches, 0) << "surface " << surface;
        EXPECT_EQ(drawn, expected[surface]) << "surface " << surface;
    }
    EXPECT_GT(loneInside, 0);
    EXPECT_GT(loneOutside, 0);
}

// Points on a surface give zero, of either sign, and draw nothing; so does a value
// that is not a number. The smallest negative float is still inside.
TEST(VoxelSample, ZeroAndNotANumberDrawNothing) {
    struct Case {
        int surface;
        float a, b, c; // offsets whose corner 7, with s = 1, is (a - 1, 1 - b, 1 - c)
        float check;
        bool drawn;
    };
    const Case cases[] = {
        {Sphere, 1.0f, 1.0f, 1.0f, -0.25f, true},  // the centre
        {Sphere, 1.5f, 1.0f, 1.0f, 0.0f, false},   // (0.5, 0, 0) on the sphere
        {Cone, 1.0f, 1.0f, 1.0f, 0.0f, false},     // the apex
        {Cone, 1.0f, 1.0f, 0.5f, -1.0f, true},     // (0, 0, 0.5)
        {Spindle, 1.0f, 1.0f, 0.5f, -0.0f, false}, // the pinch point, a negative zero
        {Spindle, 1.0f, 1.0f, 0.0f, -0.5625f, true},
    };
    for (const Case& k : cases) {
        const float check = voxelCheck(k.surface, cellBounds(k.a, k.b, k.c, 1.0f, 0.05f));
        EXPECT_EQ(check, k.check) << k.surface;
        EXPECT_EQ(voxelDrawn(check), k.drawn) << k.surface << ": " << check;
    }
    EXPECT_FALSE(voxelDrawn(-0.0f));
    EXPECT_FALSE(voxelDrawn(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(voxelDrawn(std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(voxelDrawn(-std::numeric_limits<float>::denorm_min()));
    EXPECT_TRUE(voxelDrawn(-std::numeric_limits<float>::infinity()));
}
