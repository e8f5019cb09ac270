// The marching pass: the walk over the sampling grid and the cells it visits.
#pragma once

#include "mc/geometry.h"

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

// The cell at offsets (a, b, c): corner positions and field values of `surface`.
Cell makeCell(float a, float b, float c, float s, float h, int surface);

// Calls visit(a, b, c) for every grid position, a outermost and c innermost, each
// offset a float accumulator advanced by one float addition of step.
template <typename Visit> void walkGrid(float step, float bound, Visit&& visit) {
    for (float a = 0.0f; a < bound; a = single(double(a) + double(step))) {
        for (float b = 0.0f; b < bound; b = single(double(b) + double(step))) {
            for (float c = 0.0f; c < bound; c = single(double(c) + double(step))) {
                visit(a, b, c);
            }
        }
    }
}

// One marching pass over the view state's surface, appending one record per cell.
void marchGrid(float step, float bound);
void marchCell(float a, float b, float c);
