// Projection sides and the fold guard.
#include "app/frame_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(FrameMath, OrthoSidesFollowTheAspectRatio) {
    struct Case {
        int width, height;
        double left, right;
    };
    // Each side is 3 * width / height. The 1 x 1000 case gives 0.003 and would collapse to 0 if
    // the ratio were taken in integers.
    for (const Case& c : {Case{300, 300, -3.0, 3.0}, Case{600, 300, -6.0, 6.0},
                          Case{300, 600, -1.5, 1.5}, Case{1, 1000, -0.003, 0.003}}) {
        double left = 0.0, right = 0.0;
        ASSERT_TRUE(orthoSides(c.width, c.height, left, right)) << c.width << "x" << c.height;
        EXPECT_DOUBLE_EQ(left, c.left);
        EXPECT_DOUBLE_EQ(right, c.right);
    }
}

TEST(FrameMath, ZeroSideLeavesTheOrthoSidesUntouched) {
    for (auto [w, h] : {std::pair{0, 0}, std::pair{300, 0}, std::pair{0, 300}, std::pair{-1, 5}}) {
        // Arbitrary marks that show whether a refused size still writes to the outputs.
        double left = 7.0, right = 8.0;
        EXPECT_FALSE(orthoSides(w, h, left, right)) << w << "x" << h;
        EXPECT_EQ(left, 7.0);
        EXPECT_EQ(right, 8.0);
    }
}

TEST(FrameMath, FoldIsUsableRejectsZeroAxisAndNonFiniteValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(foldIsUsable(7.665877f, Point{0.0000655f, 0.133393f, 0.000889f}));
    // A zero angle is usable as long as the axis is not zero. The tiny axis counts as nonzero
    // although its square, 1e-60, underflows to 0 in float.
    EXPECT_TRUE(foldIsUsable(0.0f, Point{0.0f, 0.0f, 1e-30f}));
    EXPECT_FALSE(foldIsUsable(0.0f, Point{}));
    // Negative zero compares equal to zero, so this is a zero axis too.
    EXPECT_FALSE(foldIsUsable(8.0f, Point{-0.0f, 0.0f, -0.0f}));
    EXPECT_FALSE(foldIsUsable(nan, Point{1.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(foldIsUsable(inf, Point{1.0f, 0.0f, 0.0f}));
    // One bad component is enough to refuse the axis, whatever the others hold.
    EXPECT_FALSE(foldIsUsable(8.0f, Point{nan, 1.0f, 0.0f}));
    EXPECT_FALSE(foldIsUsable(8.0f, Point{0.0f, inf, 0.0f}));
    EXPECT_FALSE(foldIsUsable(8.0f, Point{0.0f, 1.0f, -inf}));
}
