// The sampling grid: the walk over its positions, the cell at each one, and the
// triangles of that cell. Nothing here reads the view state.
#pragma once

#include "mc/geometry.h"

#include <cstdint>
#include <limits>

// The six bounds of the cell at grid offsets (a, b, c), with s the half extent and
// h the cell size, each formed in double and rounded once to float.
struct CellBounds {
    float x0 = 0.0f;
    float x1 = 0.0f;
    float y0 = 0.0f;
    float y1 = 0.0f;
    float z0 = 0.0f;
    float z1 = 0.0f;
};
CellBounds cellBounds(float a, float b, float c, float s, float h);

// The eight corners of the cell with these bounds. Corners 0-3 are the face at y0
// and 4-7 the face at y1, corner i + 4 straight above corner i; each face runs
// (x0, z0), (x1, z0), (x1, z1), (x0, z1). The polygoniser's edge table and the
// voxel cube's faces depend on this numbering.
constexpr void cellCorners(const CellBounds& k, Point (&corner)[8]) {
    corner[0] = Point{k.x0, k.y0, k.z0};
    corner[1] = Point{k.x1, k.y0, k.z0};
    corner[2] = Point{k.x1, k.y0, k.z1};
    corner[3] = Point{k.x0, k.y0, k.z1};
    corner[4] = Point{k.x0, k.y1, k.z0};
    corner[5] = Point{k.x1, k.y1, k.z0};
    corner[6] = Point{k.x1, k.y1, k.z1};
    corner[7] = Point{k.x0, k.y1, k.z1};
}

// The numbering of cellCorners as sides: side[n][0] is 0 when corner n lies on x0
// and 1 when on x1, side[n][1] the same for y and side[n][2] for z. Read off a unit
// cell, so it cannot differ from the corners themselves.
struct CornerSides {
    int side[8][3] = {};
};
constexpr CornerSides unitCornerSides() {
    Point corner[8] = {};
    cellCorners(CellBounds{0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f}, corner);
    CornerSides sides;
    for (int n = 0; n < 8; ++n) {
        sides.side[n][0] = int(corner[n].x);
        sides.side[n][1] = int(corner[n].y);
        sides.side[n][2] = int(corner[n].z);
    }
    return sides;
}
inline constexpr CornerSides cornerSides = unitCornerSides();

// The cell at offsets (a, b, c): corner positions and field values of `surface`.
Cell makeCell(float a, float b, float c, float s, float h, int surface);

// The bound of the walk over a box of this half extent: the box's full width,
// rounded to float as the walk compares its offsets in float.
constexpr float gridBound(float halfExtent) {
    return single(double(halfExtent) + double(halfExtent));
}

// The one walk of every pass. Calls visit(a) for the offsets along one axis, at most
// `limit` of them, and returns how many it visited: from 0 while below bound, each a
// float accumulator advanced by one float addition of step. A step too small to move
// the accumulator never reaches the bound; the limit ends such a walk.
template <typename Visit>
std::int64_t walkAxis(float step, float bound, std::int64_t limit, Visit&& visit) {
    std::int64_t n = 0;
    // Float counters on purpose: the offsets are the accumulated sums, not i * step.
    // NOLINTBEGIN(clang-analyzer-security.FloatLoopCounter)
    for (float a = 0.0f; a < bound && n < limit; a = single(double(a) + double(step))) {
        visit(a);
        ++n;
    }
    // NOLINTEND(clang-analyzer-security.FloatLoopCounter)
    return n;
}

// The same walk with no limit, as the viewer walks.
template <typename Visit> std::int64_t walkAxis(float step, float bound, Visit&& visit) {
    return walkAxis(step, bound, std::numeric_limits<std::int64_t>::max(), visit);
}

// Calls visit(a, b, c) for every grid position, a outermost and c innermost, each
// offset walked by walkAxis.
template <typename Visit> void walkGrid(float step, float bound, Visit&& visit) {
    walkAxis(step, bound, [&](float a) {
        walkAxis(step, bound,
                 [&](float b) { walkAxis(step, bound, [&](float c) { visit(a, b, c); }); });
    });
}

// The triangles of the cell at offsets (a, b, c) at `isoLevel`, written into
// `triangles`; returns how many, 0 to 5. The viewer's pass polygonises each grid
// position with it, and so does the tests' reference pass. The viewer-exact pass in
// extract/ does not call it but replicates it: the same walkAxis, cellBounds,
// cellCorners and polygonizeCell, with each distinct corner value computed once and
// the rows wholly on one side of the level found with SSE2 and skipped, so that its
// triangles are these, bit for bit.
int polygonizeGridCell(float a, float b, float c, float s, float h, int surface, double isoLevel,
                       Triangle (&triangles)[5]);
