// The tool's marching pass: the viewer's walk, cells and polygonisation, kept in
// one flat array instead of one record per cell.
#include "tools/mesh_build.h"

#include "field/grid.h"

#include <cmath>

std::int64_t walkPositions(float step, float bound, std::int64_t limit) {
    // The same accumulation as walkGrid's loops, one axis only.
    std::int64_t n = 0;
    for (float a = 0.0f; a < bound && n < limit; a = single(double(a) + double(step))) {
        ++n;
    }
    return n;
}

MeshPass buildMesh(int surface, float cellSize, double isoLevel) {
    MeshPass pass;
    marchCells(cellSize, meshBound, meshHalfExtent, cellSize, surface, isoLevel,
               [&pass](const Triangle* triangles, int n) {
                   pass.triangles.insert(pass.triangles.end(), triangles, triangles + n);
                   ++pass.cells;
                   if (n > 0) {
                       ++pass.nonEmptyCells;
                   }
               });
    return pass;
}

bool allFinite(const std::vector<Triangle>& triangles) {
    for (const Triangle& t : triangles) {
        for (const Point& p : t.vertex) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                return false;
            }
        }
    }
    return true;
}
