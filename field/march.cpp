// The viewer's marching pass: each grid position is polygonised into a fresh
// record that the view state's triangle list keeps. The only part of the grid
// that reads the view state.
#include "field/march.h"

#include "app/view_state.h"
#include "field/grid.h"

#include <memory>
#include <utility>

namespace {

const double isoLevel = 0.0;

} // namespace

void marchGrid(float step, float bound) {
    walkGrid(step, bound, [](float a, float b, float c) { marchCell(a, b, c); });
}

void marchCell(float a, float b, float c) {
    // Every position gets its record, empty or not, so the list follows the grid
    // order one to one.
    std::unique_ptr<Tria> tria = std::make_unique<Tria>();
    tria->count = polygonizeGridCell(a, b, c, viewState.halfExtent, viewState.cellSize,
                                     viewState.surface, isoLevel, tria->triangle);
    viewState.triangles.append(std::move(tria));
}
