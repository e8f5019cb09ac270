// The flat face normal and its one-rounding determinant.
#include "mc/face_normal.h"

#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(FaceNormal, Det2RoundsOnceFromDouble) {
    // a * b = 1 + 2^-11 + 2^-24 needs 25 bits: rounding it to float first loses the 2^-24.
    const float a = 1.0f + 0x1p-12f;
    const float c = 1.0f;
    const float inFloat = a * a - c * c;
    ASSERT_EQ(inFloat, 0x1p-11f);
    EXPECT_EQ(det2(a, a, c, c), 0x1p-11f + 0x1p-24f);
    // Cancellation to exactly zero and a plain case, signs included.
    EXPECT_EQ(det2(0.1f, 0.3f, 0.3f, 0.1f), 0.0f);
    EXPECT_EQ(det2(2.0f, 3.0f, 4.0f, 5.0f), -14.0f);
}

TEST(FaceNormal, FollowsTheWinding) {
    const Point a{0.5f, 0.0f, 0.0f};
    const Point b{0.0f, 0.5f, 0.0f};
    const Point c{0.0f, 0.0f, 0.5f};
    const float third = 0x1.279a74p-1f; // 1 / sqrt(3) rounded to float
    Point n;
    ASSERT_TRUE(flatNormal(triangle(a, b, c), n));
    EXPECT_EQ(n.x, third);
    EXPECT_EQ(n.y, third);
    EXPECT_EQ(n.z, third);
    // The other winding turns the normal round.
    ASSERT_TRUE(flatNormal(triangle(c, b, a), n));
    EXPECT_EQ(n.x, -third);
    EXPECT_EQ(n.y, -third);
    EXPECT_EQ(n.z, -third);
    // An axis-aligned right triangle in the plane z = 1 faces +z exactly.
    ASSERT_TRUE(
        flatNormal(triangle({0.0f, 0.0f, 1.0f}, {0.05f, 0.0f, 1.0f}, {0.0f, 0.05f, 1.0f}), n));
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 1.0f);
}

TEST(FaceNormal, RoundsAtEveryStoredStep) {
    // Worked out independently: each of these shortcuts gives a different last bit
    // on some component - the squared length or the length left in double, the
    // determinants taken in float, the edge vectors left in double.
    const Triangle t = triangle({0x1.4d4ccp-6f, -0x1.1f671ep-5f, -0x1.85783p-3f},
                                {0x1.530f0ep-5f, 0x1.1944d0p-7f, -0x1.5b67b4p-3f},
                                {0x1.203e12p-6f, 0x1.6c3246p-7f, -0x1.a822f2p-3f});
    Point n;
    ASSERT_TRUE(flatNormal(t, n));
    EXPECT_EQ(n.x, -0x1.a925dcp-1f);
    EXPECT_EQ(n.y, 0x1.2dff54p-3f);
    EXPECT_EQ(n.z, 0x1.131fb0p-1f);
}

TEST(FaceNormal, NoNormalWithoutADirection) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Point p{0.25f, -0.5f, 0.75f};
    struct Case {
        const char* what;
        Triangle t;
    };
    const Case cases[] = {
        {"one point", triangle(p, p, p)},
        {"two vertices snapped together", triangle(p, p, {0.3f, -0.5f, 0.75f})},
        {"collinear", triangle({0.0f, 0.0f, 0.0f}, {0.1f, 0.2f, 0.3f}, {0.2f, 0.4f, 0.6f})},
        {"squared length underflows",
         triangle({0.0f, 0.0f, 0.0f}, {0x1p-40f, 0.0f, 0.0f}, {0.0f, 0x1p-40f, 0.0f})},
        {"squared length overflows",
         triangle({0.0f, 0.0f, 0.0f}, {0x1p64f, 0.0f, 0.0f}, {0.0f, 0x1p64f, 0.0f})},
        {"infinite vertex", triangle({0.0f, 0.0f, 0.0f}, {inf, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f})},
        {"vertex not a number",
         triangle({0.0f, 0.0f, 0.0f}, {nan, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f})},
    };
    for (const Case& c : cases) {
        Point n{7.0f, 8.0f, 9.0f};
        EXPECT_FALSE(flatNormal(c.t, n)) << c.what;
        EXPECT_EQ(n.x, 7.0f) << c.what;
        EXPECT_EQ(n.y, 8.0f) << c.what;
        EXPECT_EQ(n.z, 9.0f) << c.what;
    }
}
