// The voxel view: every cell whose sampled corner lies inside, drawn on the spot as
// a cube with red, green and blue faces.
#include "voxel/voxel_view.h"

#include "app/view_state.h"
#include "field/grid.h"
#include "voxel/voxel_cube.h"
#include "voxel/voxel_sample.h"

#include <GL/gl.h>

namespace {

// One polygon per face of the table, its colour first, then its four corners. No
// normal is sent: under lighting every face takes the normal the state already holds.
void drawCube(const CellBounds& k) {
    Point corner[8];
    cellCorners(k, corner);
    // clang-format off
    for (const CubeFace& face : cubeFaces) {
        glBegin(GL_POLYGON);
            glColor3f(face.red, face.green, face.blue);
            for (const int i : face.corner) {
                glVertex3f(corner[i].x, corner[i].y, corner[i].z);
            }
        glEnd();
    }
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
