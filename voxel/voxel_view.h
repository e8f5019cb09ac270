// The voxel view: every cell whose sampled corner lies inside, drawn as a cube.
#pragma once

// Walks the grid as the marching pass does and calls drawVoxel at every offset.
void voxelGrid(float step, float bound);
// Samples the cell at grid offsets (a, b, c) and draws its cube when inside.
void drawVoxel(float a, float b, float c);
