// The display and reshape callbacks and the scene pass.
#include "app/frame.h"

#include "app/frame_math.h"
#include "app/view_state.h"
#include "field/grid.h"
#include "field/march.h"
#include "lighting/lights.h"
#include "mc/draw_triangles.h"
#include "voxel/voxel_view.h"

#include <GL/glut.h>

// The bodies between a push and its pop are indented, so the matrix stack reads
// at a glance; the formatter is kept off them.
// clang-format off
void display() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
        gluLookAt(1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
        placeLight();
        drawScene();
    glPopMatrix();
    glutSwapBuffers();
}
// clang-format on

void reshape(int width, int height) {
    viewState.winWidth = width;
    viewState.winHeight = height;
    double left = 0.0;
    double right = 0.0;
    // A drawing area with a zero side has no aspect ratio: the last valid
    // projection stays until the area has a size again.
    if (orthoSides(width, height, left, right)) {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(left, right, -3.0, 3.0, -3.0, 3.0);
    }
    glMatrixMode(GL_MODELVIEW);
    glViewport(0, 0, width, height);
    glutPostRedisplay();
}

namespace {

// rotMatrix = R(rotAngle, rotAxis) x rotMatrix, the newest increment on the left,
// computed by the driver on the modelview stack. An increment about the zero axis
// (rotation mode switched on before any drag, or two parallel ball points) or one
// that is not finite has no defined rotation and leaves the matrix as it is.
// clang-format off
void foldIncrement() {
    if (!foldIsUsable(viewState.rotAngle, viewState.rotAxis)) {
        return;
    }
    glPushMatrix();
        glLoadIdentity();
        glRotatef(viewState.rotAngle, viewState.rotAxis.x, viewState.rotAxis.y,
                  viewState.rotAxis.z);
        glMultMatrixf(viewState.rotMatrix);
        glGetFloatv(GL_MODELVIEW_MATRIX, viewState.rotMatrix);
    glPopMatrix();
}
// clang-format on

} // namespace

// clang-format off
void drawScene() {
    glPushMatrix();
        if (viewState.rotating == 1) {
            foldIncrement();
        }
        if (viewState.rotating == 1 || viewState.matrixActive == 1) {
            glMultMatrixf(viewState.rotMatrix);
        }
        glutWireSphere(1.0, 20, 20);
        const float extent = gridBound(viewState.halfExtent);
        if (viewState.drawMode == VoxelView) {
            voxelGrid(viewState.cellSize, extent);
        } else {
            // The list holds exactly one pass: the surface key empties it, and only
            // then does a frame march again. A steady frame draws the stored
            // triangles without marching or allocating.
            if (viewState.triangles.empty()) {
                marchGrid(viewState.cellSize, extent);
            }
            drawTriangles();
        }
    glPopMatrix();
}
// clang-format on
