// The built-in fields as a source: the viewer's box, its walk, and its lattice of
// face positions with a sampler of the fields at them.
#pragma once

#include "field/grid.h"
#include "field/lattice_geometry.h"

#include <cstdint>

// The viewer's box: corners built with half extent 1, offsets walked while below 2.
constexpr float meshHalfExtent = 1.0f;
constexpr float meshBound = gridBound(meshHalfExtent);

// Grid positions along one axis for this step and bound, counted no further than
// limit: a step too small to move the float accumulator would never end the walk.
std::int64_t walkPositions(float step, float bound, std::int64_t limit);

// The viewer's box as a lattice for this cell size: along each axis point i is the
// face that cell i computes from its offset alone (x0, y1 and z1 of its bounds),
// and the last point is the last cell's opposite face.
LatticeGeometry builtinLattice(float cellSize);

// Samples a built-in field at the lattice points of `geometry`.
PlaneSampler builtinSampler(int surface, const LatticeGeometry& geometry);
