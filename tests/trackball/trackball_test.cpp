// The trackball mapping, the increment of a drag and the exact diagnostic text,
// on the view state alone.
#include "trackball/trackball.h"

#include "app/view_state.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Drives presses, releases and drags through the trackball and compares the view state and the
// printed lines with exact expected values. A press in rotation mode maps the pixel onto the ball
// and stores it in lastPos; a drag maps the new pixel to curPos, takes the angle and axis from
// lastPos to it, and then moves lastPos there, so successive drags chain. All of this goes through
// the global viewState, which the fixture resets for each test. Diagnostics go to a memory stream,
// and printed() must be called to drop earlier lines before a later check.
constexpr int left = 0, right = 2, middle = 1; // GLUT button numbers
constexpr int down = 0, up = 1;

// The floats must match exactly, with no tolerance. Since -0.0f equals 0.0f, the sign of a zero is
// not checked here.
void expectPoint(const Point& p, float x, float y, float z) {
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
    EXPECT_EQ(p.z, z);
}

} // namespace

// A fresh view state in rotation mode in a 300 x 300 window, with the diagnostic
// lines captured in memory.
class Trackball : public testing::Test {
protected:
    void SetUp() override {
        viewState = ViewState{};
        setStartValues(viewState);
        viewState.rotating = 1;
        viewState.matrixActive = 1;
        // The stream allocates the buffer and may move it as it grows; buffer_ and size_ are
        // current only after a flush or close.
        sink_ = open_memstream(&buffer_, &size_);
        ASSERT_NE(sink_, nullptr);
        diagnosticsOut = sink_;
    }
    void TearDown() override {
        // Pointed back to stdout before the sink closes, so the global does not keep a closed
        // stream.
        diagnosticsOut = stdout;
        std::fclose(sink_);
        // The buffer belongs to the caller and is freed after fclose, which may still write to it.
        std::free(buffer_);
    }
    void window(int width, int height) {
        viewState.winWidth = width;
        viewState.winHeight = height;
    }
    // The text printed since the last call.
    std::string printed() {
        // Without the flush, buffer_ and size_ would not yet cover the latest lines.
        std::fflush(sink_);
        std::string text(buffer_ + read_, size_ - read_);
        read_ = size_;
        return text;
    }

private:
    std::FILE* sink_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    // How far printed() has read, kept as an offset because the buffer's address can change.
    std::size_t read_ = 0;
};

TEST_F(Trackball, MapsWindowPositionsOntoTheBallPlane) {
    struct Case {
        int width, height, x, y;
        float ballX, ballY;
    };
    // Inside the window the expected x is (2x - W + 1) / (W / 2) times the integer W / H, and y is
    // the same with H and the sign turned. At 300 x 300, x 0 gives -299 / 150 = -1.99333; at 600 x
    // 300 it gives -599 / 300 * 2 = -3.99333. At 450 x 300 the factor is cut from 1.5 to 1.
    const Case cases[] = {
        {300, 300, 0, 0, -1.99333334f, 1.99333334f},
        {300, 300, 149, 299, -0.00666666683f, -1.99333334f},
        {300, 300, 150, 150, 0.00666666683f, -0.00666666683f},
        {300, 300, 299, 149, 1.99333334f, 0.00666666683f},
        // Integer aspect factor: twice as wide spans about -4 .. 4, taller than wide gives 0.
        {600, 300, 0, 0, -3.99333334f, 3.98666668f},
        {600, 300, 599, 299, 3.99333334f, -3.98666668f},
        {450, 300, 0, 0, -1.99555552f, 1.99333334f},
        {300, 600, 0, 0, -0.0f, 0.0f},
        {300, 600, 299, 599, 0.0f, -0.0f},
        // Far outside the window: 2x - W would overflow an int.
        {300, 300, INT_MAX, INT_MIN, 28633114.0f, 28633116.0f},
        {300, 300, INT_MIN, INT_MAX, -28633118.0f, -28633114.0f},
    };
    for (const Case& c : cases) {
        window(c.width, c.height);
        const float x = ballX(c.x);
        const float y = ballY(c.y);
        EXPECT_EQ(x, c.ballX) << c.width << "x" << c.height << " at " << c.x;
        // EXPECT_EQ takes -0.0f and 0.0f as equal, so the sign is compared apart; the 300 x 600
        // rows depend on it.
        EXPECT_EQ(std::signbit(x), std::signbit(c.ballX)) << c.width << "x" << c.height;
        EXPECT_EQ(y, c.ballY) << c.width << "x" << c.height << " at " << c.y;
        EXPECT_EQ(std::signbit(y), std::signbit(c.ballY)) << c.width << "x" << c.height;
    }
}

TEST_F(Trackball, PressAndDragsInASquareWindow) {
    trackballButton(left, down, 150, 150);
    EXPECT_EQ(printed(), "mouse clicked at 150 150\n"
                         "l: 0.009428\n");
    // On the ball, z is sqrt(1 - l * l): l is 0.009428 here, which leaves 0.999956.
    expectPoint(viewState.lastPos, 0.00666666683f, -0.00666666683f, 0.999955535f);
    EXPECT_EQ(viewState.rotAngle, 0.0f) << "a press sets no increment";

    trackballMotion(160, 150);
    EXPECT_EQ(printed(), "mouse moved at 160 150\n"
                         "x, y, z, x1, y1, z1: 0.006667 -0.006667 0.999956 0.140000 -0.006667 "
                         "0.990129\n"
                         "dot: 0.991063 0.133795\n"
                         "angle: 7.665877\n");
    // The angle is the arc cosine of the two points' dot product in degrees: 0.133795 radians is
    // 7.665877.
    EXPECT_EQ(viewState.rotAngle, 7.66587734f);
    // The axis is the cross product of the old point and the new one, left at its own length, the
    // sine of the angle (about 0.1334), rather than scaled to 1.
    expectPoint(viewState.rotAxis, 6.55098775e-05f, 0.133392915f, 0.000888888899f);
    expectPoint(viewState.curPos, 0.140000001f, -0.00666666683f, 0.990129054f);
    // lastPos has caught up with curPos, so the next drag's operand line begins with 0.140000.
    expectPoint(viewState.lastPos, 0.140000001f, -0.00666666683f, 0.990129054f);

    // About 44.6 degrees: replaced by 8, not capped at 25.
    trackballMotion(200, 120);
    EXPECT_EQ(printed(), "mouse moved at 200 120\n"
                         "x, y, z, x1, y1, z1: 0.140000 -0.006667 0.990129 0.673333 0.393333 "
                         "0.626028\n"
                         "dot: 0.711493 0.779176\n"
                         "angle: 8.000000\n");
    EXPECT_EQ(viewState.rotAngle, 8.0f);
    // Only the angle is replaced: the axis keeps the length of the real turn, about 0.703, the
    // sine of 44.6 degrees.
    expectPoint(viewState.rotAxis, -0.393624306f, 0.579042971f, 0.0595555566f);
    expectPoint(viewState.lastPos, 0.673333347f, 0.393333346f, 0.626028001f);
}

// The increment on both sides of 25 degrees: below it the angle passes unchanged,
// from it on the angle becomes 8 (the dot line's arc cosine is the angle turned,
// in radians: 0.426779 is 24.45 degrees, 0.441522 is 25.30).
TEST_F(Trackball, IncrementsOfTwentyFiveDegreesOrMoreBecomeEight) {
    struct Case {
        int x;
        const char* lines; // after the operand line
        float angle;
    };
    // One pixel apart: 181 maps to 63 / 150 = 0.42 and 182 to 65 / 150 = 0.4333.
    const Case cases[] = {
        {181, "dot: 0.910304 0.426779\nangle: 24.452644\n", 24.4526443f},
        {182, "dot: 0.904102 0.441522\nangle: 8.000000\n", 8.0f},
    };
    for (const Case& c : cases) {
        // A new press in each round puts lastPos back at the same start, whatever the round before
        // left there.
        trackballButton(left, down, 150, 150);
        trackballMotion(c.x, 150);
        const std::string text = printed();
        // The press lines and the operand line come first; the comparison runs from "dot: " to the
        // end of the text.
        const std::size_t dot = text.find("dot: ");
        ASSERT_NE(dot, std::string::npos) << text;
        EXPECT_EQ(text.substr(dot), c.lines) << "drag to x " << c.x;
        EXPECT_EQ(viewState.rotAngle, c.angle) << "drag to x " << c.x;
    }
}

TEST_F(Trackball, PressOutsideTheBallLandsOnTheRim) {
    trackballButton(left, down, 0, 0);
    EXPECT_EQ(printed(), "mouse clicked at 0 0\n"
                         "l: 2.818999\n");
    // The corner maps to (-1.99333, 1.99333), of length 2.819. Beyond length 1 the point is
    // divided by its length and z is 0, which gives 0.7071 on both axes.
    expectPoint(viewState.lastPos, -0.707106769f, 0.707106769f, 0.0f);
}

TEST_F(Trackball, WindowShapeScalesTheBall) {
    // Taller than wide: every position maps to the pole, so a drag does not turn.
    window(300, 600);
    trackballButton(left, down, 0, 0);
    trackballMotion(299, 599);
    EXPECT_EQ(printed(), "mouse clicked at 0 0\n"
                         "l: 0.000000\n"
                         "mouse moved at 299 599\n"
                         "x, y, z, x1, y1, z1: -0.000000 0.000000 1.000000 0.000000 -0.000000 "
                         "1.000000\n"
                         "dot: 1.000000 0.000000\n"
                         "angle: 0.000000\n");
    EXPECT_EQ(viewState.rotAngle, 0.0f);
    // Both points are (0, 0, 1), and the cross product of equal vectors is zero.
    expectPoint(viewState.rotAxis, 0.0f, 0.0f, 0.0f);

    // Twice as wide: the ball covers only the middle quarter, x 225 is on it, 224 past it.
    window(600, 300);
    // With the factor 2, x 225 maps to -149 / 300 * 2 = -0.99333, and l is 0.993423, still below
    // 1. One pixel to the left gives -1.00667, which is scaled back onto the rim with z 0.
    trackballButton(left, down, 225, 150);
    trackballMotion(224, 150);
    EXPECT_EQ(printed(), "mouse clicked at 225 150\n"
                         "l: 0.993423\n"
                         "mouse moved at 224 150\n"
                         "x, y, z, x1, y1, z1: -0.993333 -0.013333 0.114504 -0.999912 -0.013244 "
                         "0.000000\n"
                         "dot: 0.993423 0.114756\n"
                         "angle: 6.575008\n");
    expectPoint(viewState.curPos, -0.999912262f, -0.0132438717f, 0.0f);
    expectPoint(viewState.rotAxis, 0.00151647115f, -0.114493571f, -0.000176584464f);
}

TEST_F(Trackball, OtherButtonsSetNothingButTheirDragsTurn) {
    trackballButton(left, down, 150, 150);
    trackballMotion(160, 150);
    printed();
    // These positions are far from the last drag, so a stored point would show in lastPos below.
    trackballButton(right, down, 10, 10);
    trackballButton(middle, down, 20, 20);
    trackballButton(right, up, 10, 10);
    EXPECT_EQ(printed(), "");
    expectPoint(viewState.lastPos, 0.140000001f, -0.00666666683f, 0.990129054f);

    // A drag is given no button, only a position: it turns from 0.14, where the left drag ended,
    // to 41 / 150 = 0.27333.
    trackballMotion(170, 150);
    EXPECT_EQ(printed(), "mouse moved at 170 150\n"
                         "x, y, z, x1, y1, z1: 0.140000 -0.006667 0.990129 0.273333 -0.006667 "
                         "0.961896\n"
                         "dot: 0.990713 0.136395\n"
                         "angle: 7.814871\n");
}

TEST_F(Trackball, LeftReleaseClearsOnlyTheCurrentPoint) {
    trackballButton(left, down, 150, 150);
    trackballMotion(160, 150);
    printed();
    // The release zeroes curPos alone; the last increment and lastPos stay as the drag left them.
    trackballButton(left, up, 160, 150);
    EXPECT_EQ(printed(), "");
    expectPoint(viewState.curPos, 0.0f, 0.0f, 0.0f);
    expectPoint(viewState.lastPos, 0.140000001f, -0.00666666683f, 0.990129054f);
    EXPECT_EQ(viewState.rotAngle, 7.66587734f);
    expectPoint(viewState.rotAxis, 6.55098775e-05f, 0.133392915f, 0.000888888899f);
}

TEST_F(Trackball, OutsideRotationModeOnlyPrintsAndCarriesThePoint) {
    viewState.rotating = 0;
    // Distinct values in every field, so that an unwanted write or a mix-up of the two points
    // shows.
    viewState.curPos = Point{0.1f, 0.2f, 0.3f};
    viewState.lastPos = Point{0.4f, 0.5f, 0.6f};
    viewState.rotAngle = 3.0f;
    viewState.rotAxis = Point{1.0f, 2.0f, 3.0f};
    trackballButton(left, down, 150, 150);
    trackballButton(left, up, 150, 150);
    // No "l: " line: the press stops before the mapping, and the release prints nothing.
    EXPECT_EQ(printed(), "mouse clicked at 150 150\n");
    expectPoint(viewState.lastPos, 0.4f, 0.5f, 0.6f);
    expectPoint(viewState.curPos, 0.1f, 0.2f, 0.3f);

    trackballMotion(160, 150);
    EXPECT_EQ(printed(), "mouse moved at 160 150\n");
    // The drag still copies curPos into lastPos, although it computed no new point.
    expectPoint(viewState.lastPos, 0.1f, 0.2f, 0.3f);
    expectPoint(viewState.curPos, 0.1f, 0.2f, 0.3f);
    EXPECT_EQ(viewState.rotAngle, 3.0f);
    expectPoint(viewState.rotAxis, 1.0f, 2.0f, 3.0f);
}

// A minimised window has a zero side: the mapping would divide by it (an integer
// division by zero ends the process), so such events skip the ball entirely.
TEST_F(Trackball, WindowWithoutAreaSkipsTheMapping) {
    // Each side is zero alone, then both. The state is filled again in each round because the drag
    // below overwrites lastPos.
    for (auto [w, h] : {std::pair{0, 300}, std::pair{300, 0}, std::pair{0, 0}}) {
        window(w, h);
        viewState.curPos = Point{0.1f, 0.2f, 0.3f};
        viewState.lastPos = Point{0.4f, 0.5f, 0.6f};
        viewState.rotAngle = 3.0f;
        viewState.rotAxis = Point{1.0f, 2.0f, 3.0f};
        // Without an area, both mappings return 0 instead of dividing.
        EXPECT_EQ(ballX(10), 0.0f);
        EXPECT_EQ(ballY(10), 0.0f);

        trackballButton(left, down, 150, 150);
        // Rotation mode is still on from SetUp, yet the output is the same as outside it.
        EXPECT_EQ(printed(), "mouse clicked at 150 150\n") << w << "x" << h;
        expectPoint(viewState.lastPos, 0.4f, 0.5f, 0.6f);

        trackballMotion(160, 150);
        EXPECT_EQ(printed(), "mouse moved at 160 150\n") << w << "x" << h;
        EXPECT_EQ(viewState.rotAngle, 3.0f);
        expectPoint(viewState.rotAxis, 1.0f, 2.0f, 3.0f);
        expectPoint(viewState.lastPos, 0.1f, 0.2f, 0.3f);
    }
}

// Nearly opposite rim points round to a dot product just below -1; its arc cosine
// is no number, and the increment must stay a number all the same.
TEST_F(Trackball, DragAcrossTheRimKeepsTheAngleANumber) {
    // The two pixels map to about (-1.98, 1.953) and (1.953, -1.927), so both land on the rim,
    // almost opposite each other.
    trackballButton(left, down, 1, 3);
    printed();
    trackballMotion(296, 294);
    const std::string head = "mouse moved at 296 294\n"
                             "x, y, z, x1, y1, z1: -0.711884 0.702297 0.000000 0.711950 -0.702230 "
                             "0.000000\n";
    const std::string tail = "angle: 8.000000\n";
    const std::string text = printed();
    // Whether a NaN prints with a minus sign depends on its sign bit and the C library, so both
    // spellings pass.
    EXPECT_TRUE(text == head + "dot: -1.000000 nan\n" + tail ||
                text == head + "dot: -1.000000 -nan\n" + tail)
        << text;
    EXPECT_EQ(viewState.rotAngle, 8.0f);
    // Both points have z 0, so the axis lies along z; it is nearly zero because the points are
    // almost opposite.
    expectPoint(viewState.rotAxis, 0.0f, 0.0f, -9.3188828e-05f);
}

TEST_F(Trackball, DragsFarOutsideTheWindowLandOnTheRim) {
    trackballButton(left, down, 150, 150);
    // From near the pole to the rim is a quarter turn, 1.570796 radians; the next drag crosses to
    // the opposite rim, 3.141593. Both are past 25 degrees and become 8.
    trackballMotion(INT_MAX, INT_MIN);
    trackballMotion(INT_MIN, INT_MAX);
    EXPECT_EQ(printed(), "mouse clicked at 150 150\n"
                         "l: 0.009428\n"
                         "mouse moved at 2147483647 -2147483648\n"
                         "x, y, z, x1, y1, z1: 0.006667 -0.006667 0.999956 0.707107 0.707107 "
                         "0.000000\n"
                         "dot: -0.000000 1.570796\n"
                         "angle: 8.000000\n"
                         "mouse moved at -2147483648 2147483647\n"
                         "x, y, z, x1, y1, z1: 0.707107 0.707107 0.000000 -0.707107 -0.707107 "
                         "0.000000\n"
                         "dot: -1.000000 3.141593\n"
                         "angle: 8.000000\n");

    // Half of a 1-pixel side is 0.5, which integer division would make 0. INT_MAX then maps to
    // about 4294967294 / 0.5 = 8.59e9, and the printed length is that times the square root of 2.
    window(1, 1);
    trackballButton(left, down, INT_MAX, INT_MIN);
    trackballMotion(INT_MIN, INT_MAX);
    // The arc cosine is 3.141247 here and not 3.141593: the dot product rounds to just above -1,
    // though it prints the same in six decimals.
    EXPECT_EQ(printed(), "mouse clicked at 2147483647 -2147483648\n"
                         "l: 12148001792.000000\n"
                         "mouse moved at -2147483648 2147483647\n"
                         "x, y, z, x1, y1, z1: 0.707107 0.707107 0.000000 -0.707107 -0.707107 "
                         "0.000000\n"
                         "dot: -1.000000 3.141247\n"
                         "angle: 8.000000\n");
}
