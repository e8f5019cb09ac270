// The voxel view's sample of one cell: the field at the cell's corner 7, kept as a
// float, and the test that decides whether the cell's cube is drawn.
#pragma once

#include "field/grid.h"

// fieldValue of surface at (x0, y1, z1), the cell's corner 7, rounded to float.
float voxelCheck(int surface, const CellBounds& bounds);

// Only a strictly negative sample is inside: zero lies on the surface, and a value
// that is not a number has no side at all.
inline bool voxelDrawn(float check) {
    return check < 0.0f;
}
