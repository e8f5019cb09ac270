// The voxel view's per-cell sample of the field.
#include "voxel/voxel_sample.h"

#include "field/surface.h"

float voxelCheck(int surface, const CellBounds& bounds) {
    // The sample is stored as a float; at the grid points that rounding never
    // moves a value across zero.
    return single(fieldValue(surface, Point{bounds.x0, bounds.y1, bounds.z1}));
}
