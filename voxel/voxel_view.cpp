#include "voxel/voxel_view.h"
void voxelGrid(float, float) {}
void drawVoxel(float, float, float) {}
