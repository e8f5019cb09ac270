// The viewer-exact pass: one marching pass over the viewer's sampled box as a plain
// triangle array, for any cell size and iso level, with the same cells and crossing
// points the viewer draws.
#pragma once

#include "field/builtin_lattice.h"
#include "mc/geometry.h"

#include <cstdint>
#include <vector>

struct TriangleSoup {
    // Every triangle of the pass, in grid order and, within a cell, in table order.
    std::vector<Triangle> triangles;
    std::int64_t cells = 0;
    std::int64_t nonEmptyCells = 0;
    // Whether every corner value was a finite number, whatever the iso level: cells
    // so large that the squared distances overflow give infinite values.
    bool finiteField = true;
};

// Marches the box with `cellSize` as both the walk's step and the cells' side, on
// `threads` threads (0 for every core, 1 for the calling thread alone), cut into
// slabs as planSlabs in extract/slab_runner.h says. The
// triangles are the viewer's, bit for bit and in the viewer's order, for every
// number of threads.
TriangleSoup viewerTriangles(int surface, float cellSize, double isoLevel, int threads = 0);

// Whether every vertex coordinate is a finite number.
bool allFinite(const std::vector<Triangle>& triangles);
