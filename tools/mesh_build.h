// One marching pass over the viewer's sampled box as a plain triangle array, for
// any cell size and iso level, with the same cells and crossing points the viewer draws.
#pragma once

#include "field/grid.h"
#include "mc/geometry.h"

#include <cstdint>
#include <vector>

// The viewer's box: corners built with half extent 1, offsets walked while below 2.
constexpr float meshHalfExtent = 1.0f;
constexpr float meshBound = gridBound(meshHalfExtent);

struct MeshPass {
    // Every triangle of the pass, in grid order and, within a cell, in table order.
    std::vector<Triangle> triangles;
    std::int64_t cells = 0;
    std::int64_t nonEmptyCells = 0;
};

// Grid positions along one axis for this step and bound, counted no further than
// limit: a step too small to move the float accumulator would never end the walk.
std::int64_t walkPositions(float step, float bound, std::int64_t limit);

// Marches the box with `cellSize` as both the walk's step and the cells' side.
MeshPass buildMesh(int surface, float cellSize, double isoLevel);

// Whether every vertex coordinate is a finite number.
bool allFinite(const std::vector<Triangle>& triangles);
