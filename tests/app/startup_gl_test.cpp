// The state the viewer's start-up leaves: view state and fixed GL state (light 0
// and the material are the lighting tests').
#include "app/startup.h"

#include "app/view_state.h"
#include "tests/support/gl_probe.h"

#include <GL/glut.h>
#include <gtest/gtest.h>

using Startup = ViewerTest;

TEST_F(Startup, ViewStateHoldsItsStartValues) {
    const ViewState& s = viewState;
    // The reshape that GLUT delivers before the first frame reports the real size.
    EXPECT_EQ(s.winWidth, 300);
    EXPECT_EQ(s.winHeight, 300);
    // With these values 2 * 1.0 / 0.05 = 40 steps span the full extent, and 41 cubed is 68921, the
    // record count the steady-frame test expects.
    EXPECT_EQ(s.halfExtent, 1.0f);
    EXPECT_EQ(s.cellSize, 0.05f);
    EXPECT_EQ(s.surface, Sphere);
    EXPECT_EQ(s.drawMode, SurfaceView);
    EXPECT_EQ(s.wireframe, 0);
    EXPECT_EQ(s.smoothShading, 0);
    EXPECT_EQ(s.lightingFlag, 1);
    // Starting at 1 makes the first press of c reach 2, which selects matte.
    EXPECT_EQ(s.materialCount, 1);
    EXPECT_EQ(s.rotating, 0);
    EXPECT_EQ(s.matrixActive, 0);
    EXPECT_EQ(s.rotAngle, 0.0f);
    for (const Point& p : {s.rotAxis, s.curPos, s.lastPos}) {
        EXPECT_EQ(p.x, 0.0f);
        EXPECT_EQ(p.y, 0.0f);
        EXPECT_EQ(p.z, 0.0f);
    }
    for (int i = 0; i < 16; ++i) {
        // Indices 0, 5, 10 and 15 are the diagonal of a 4 x 4 matrix, so this is the identity in
        // row or column order.
        EXPECT_EQ(s.rotMatrix[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
    }
}

TEST_F(Startup, FixedGlStateIsSet) {
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    EXPECT_TRUE(glIsEnabled(GL_LIGHT0));
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsEnabled(GL_LIGHT1));
    // While this is off, glColor has no effect on lit faces, so the lit voxel view shows no face
    // colours.
    EXPECT_FALSE(glIsEnabled(GL_COLOR_MATERIAL));
    // GL does not rescale normals in this state, so they need unit length when they are sent.
    EXPECT_FALSE(glIsEnabled(GL_NORMALIZE));

    GLfloat clear[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    for (float channel : clear) {
        EXPECT_EQ(channel, 1.0f);
    }
    GLint shadeModel = 0;
    glGetIntegerv(GL_SHADE_MODEL, &shadeModel);
    // Agrees with smoothShading being 0 at the start.
    EXPECT_EQ(shadeModel, GL_FLAT);

    GLint doubleBuffered = 0, depthBits = 0;
    glGetIntegerv(GL_DOUBLEBUFFER, &doubleBuffered);
    glGetIntegerv(GL_DEPTH_BITS, &depthBits);
    EXPECT_TRUE(doubleBuffered);
    EXPECT_GT(depthBits, 0);
    EXPECT_EQ(glutGet(GLUT_WINDOW_WIDTH), 300);
    EXPECT_EQ(glutGet(GLUT_WINDOW_HEIGHT), 300);
}
