// The voxel view: every cell whose sampled corner lies inside, drawn on the spot as
// a cube with red, green and blue faces.
#include "voxel/voxel_view.h"

#include "app/view_state.h"
#include "field/grid.h"
#include "voxel/voxel_sample.h"

#include <GL/gl.h>

namespace {

// Faces normal to z are red, to x blue, to y green. No normal is sent: under
// lighting every face takes the normal the state already holds. The last face is
// green, and that colour stays current after the pass.
void drawCube(const CellBounds& k) {
    // clang-format off
    glBegin(GL_POLYGON); // z = z1: corners 7, 6, 2, 3
        glColor3f(1.0f, 0.0f, 0.0f);
        glVertex3f(k.x0, k.y1, k.z1);
        glVertex3f(k.x1, k.y1, k.z1);
        glVertex3f(k.x1, k.y0, k.z1);
        glVertex3f(k.x0, k.y0, k.z1);
    glEnd();
    glBegin(GL_POLYGON); // z = z0: corners 0, 1, 5, 4
        glColor3f(1.0f, 0.0f, 0.0f);
        glVertex3f(k.x0, k.y0, k.z0);
        glVertex3f(k.x1, k.y0, k.z0);
        glVertex3f(k.x1, k.y1, k.z0);
        glVertex3f(k.x0, k.y1, k.z0);
    glEnd();
    glBegin(GL_POLYGON); // x = x0: corners 0, 4, 7, 3
        glColor3f(0.0f, 0.0f, 1.0f);
        glVertex3f(k.x0, k.y0, k.z0);
        glVertex3f(k.x0, k.y1, k.z0);
        glVertex3f(k.x0, k.y1, k.z1);
        glVertex3f(k.x0, k.y0, k.z1);
    glEnd();
    glBegin(GL_POLYGON); // y = y1: corners 4, 5, 6, 7
        glColor3f(0.0f, 1.0f, 0.0f);
        glVertex3f(k.x0, k.y1, k.z0);
        glVertex3f(k.x1, k.y1, k.z0);
        glVertex3f(k.x1, k.y1, k.z1);
        glVertex3f(k.x0, k.y1, k.z1);
    glEnd();
    glBegin(GL_POLYGON); // x = x1: corners 5, 1, 2, 6
        glColor3f(0.0f, 0.0f, 1.0f);
        glVertex3f(k.x1, k.y1, k.z0);
        glVertex3f(k.x1, k.y0, k.z0);
        glVertex3f(k.x1, k.y0, k.z1);
        glVertex3f(k.x1, k.y1, k.z1);
    glEnd();
    glBegin(GL_POLYGON); // y = y0: corners 0, 1, 2, 3
        glColor3f(0.0f, 1.0f, 0.0f);
        glVertex3f(k.x0, k.y0, k.z0);
        glVertex3f(k.x1, k.y0, k.z0);
        glVertex3f(k.x1, k.y0, k.z1);
        glVertex3f(k.x0, k.y0, k.z1);
    glEnd();
    // clang-format on
}

} // namespace

void voxelGrid(float step, float bound) {
    walkGrid(step, bound, [](float a, float b, float c) { drawVoxel(a, b, c); });
}

void drawVoxel(float a, float b, float c) {
    // The bounds are the corners marchCell would build for the same offsets, each
    // formed afresh from the offsets, not carried over from the neighbouring cell.
    const CellBounds bounds = cellBounds(a, b, c, viewState.halfExtent, viewState.cellSize);
    if (voxelDrawn(voxelCheck(viewState.surface, bounds))) {
        drawCube(bounds);
    }
}
