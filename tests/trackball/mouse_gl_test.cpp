// The mouse callbacks in the real GLUT window: what they hand to the trackball,
// which of them redraw, and the drag's turn of the stored rotation.
#include "trackball/mouse.h"

#include "app/view_state.h"
#include "tests/support/gl_probe.h"

#include <GL/glut.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// Lets the events the test's calls caused through and returns how many frames
// they drew.
int framesAfterEvents() {
    resetDisplayCount();
    settleWindow();
    return displayCount();
}

void startRotationMode() {
    viewState.rotating = 1;
    viewState.matrixActive = 1;
}

} // namespace

using Mouse = ViewerTest;

TEST_F(Mouse, ButtonsDrawNothingAndEveryDragRedraws) {
    countDisplays();
    ASSERT_TRUE(windowShown(800, 50));
    startRotationMode();
    ASSERT_EQ(framesAfterEvents(), 0) << "the window is still being redrawn without input";

    mouse(0, 0, 150, 150);
    EXPECT_EQ(viewState.lastPos.z, 0.999955535f) << "the press went to the trackball";
    mouse(0, 1, 150, 150);
    mouse(2, 0, 10, 10);
    EXPECT_EQ(framesAfterEvents(), 0);

    motion(160, 150);
    EXPECT_EQ(viewState.lastPos.x, 0.140000001f) << "the drag went to the trackball";
    EXPECT_EQ(framesAfterEvents(), 1);

    viewState.rotating = 0;
    motion(170, 150);
    EXPECT_EQ(framesAfterEvents(), 1) << "outside rotation mode too";
}

// The redisplay a drag asks for folds its increment into the stored matrix: its
// trace gives the angle turned, once per frame drawn.
TEST_F(Mouse, DragTurnsTheSceneByItsAngle) {
    countDisplays(true);
    ASSERT_TRUE(windowShown(450, 450));
    startRotationMode();
    mouse(0, 0, 150, 150);
    motion(160, 150);
    const int frames = framesAfterEvents();
    ASSERT_GE(frames, 1);

    const float* m = viewState.rotMatrix;
    const double trace = double(m[0]) + double(m[5]) + double(m[10]);
    const double degrees = std::acos((trace - 1.0) / 2.0) * 180.0 / 3.14159265358979323846;
    EXPECT_NEAR(degrees, frames * 7.665877, 1e-3);
}
