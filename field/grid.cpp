// The marching pass: each grid position becomes a cell with its own eight corners,
// polygonised into a fresh record that the view state's triangle list keeps.
#include "field/grid.h"

#include "app/view_state.h"
#include "field/surface.h"
#include "mc/polygonize.h"

#include <memory>
#include <utility>

namespace {

const double isoLevel = 0.0;

} // namespace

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
    const CellBounds k = cellBounds(a, b, c, s, h);
    // Corners 0-3 are the face at y0 and 4-7 the face at y1, corner i + 4 straight
    // above corner i; each face runs (x0, z0), (x1, z0), (x1, z1), (x0, z1). The
    // edge table of the polygoniser depends on this numbering.
    Cell cell;
    cell.corner[0] = Point{k.x0, k.y0, k.z0};
    cell.corner[1] = Point{k.x1, k.y0, k.z0};
    cell.corner[2] = Point{k.x1, k.y0, k.z1};
    cell.corner[3] = Point{k.x0, k.y0, k.z1};
    cell.corner[4] = Point{k.x0, k.y1, k.z0};
    cell.corner[5] = Point{k.x1, k.y1, k.z0};
    cell.corner[6] = Point{k.x1, k.y1, k.z1};
    cell.corner[7] = Point{k.x0, k.y1, k.z1};
    for (int i = 0; i < 8; ++i) {
        cell.value[i] = fieldValue(surface, cell.corner[i]);
    }
    return cell;
}

void marchGrid(float step, float bound) {
    walkGrid(step, bound, [](float a, float b, float c) { marchCell(a, b, c); });
}

void marchCell(float a, float b, float c) {
    const Cell cell =
        makeCell(a, b, c, viewState.halfExtent, viewState.cellSize, viewState.surface);
    // Every position gets its record, empty or not, so the list follows the grid
    // order one to one.
    std::unique_ptr<Tria> tria = std::make_unique<Tria>();
    tria->count = polygonizeCell(cell, isoLevel, tria->triangle);
    viewState.triangles.append(std::move(tria));
}
