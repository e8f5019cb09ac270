// The cells of the sampling grid: each grid position's own eight corners, their
// field values and their triangles.
#include "field/grid.h"

#include "field/surface.h"
#include "mc/polygonize.h"

CellBounds cellBounds(float a, float b, float c, float s, float h) {
    // Each bound is formed from the offsets and rounded once. The far face is not
    // the near face plus h, so neighbouring cells may disagree on a shared plane by
    // one float step; that is the grid's geometry, not a fault to smooth over.
    const double inner = double(s) - double(h);
    CellBounds k;
    k.x0 = single(double(a) - double(s));
    k.x1 = single(double(a) - inner);
    k.y1 = single(double(s) - double(b));
    k.y0 = single(inner - double(b));
    k.z1 = single(double(s) - double(c));
    k.z0 = single(inner - double(c));
    return k;
}

Cell makeCell(float a, float b, float c, float s, float h, int surface) {
    Cell cell;
    cellCorners(cellBounds(a, b, c, s, h), cell.corner);
    for (int i = 0; i < 8; ++i) {
        cell.value[i] = fieldValue(surface, cell.corner[i]);
    }
    return cell;
}

int polygonizeGridCell(float a, float b, float c, float s, float h, int surface, double isoLevel,
                       Triangle (&triangles)[5]) {
    return polygonizeCell(makeCell(a, b, c, s, h, surface), isoLevel, triangles);
}
