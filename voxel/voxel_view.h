// The voxel view: every cell whose sampled corner lies inside, drawn as a cube.
#pragma once

void voxelGrid(float step, float bound);
void drawVoxel(float a, float b, float c);
