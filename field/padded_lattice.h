// A lattice with one more layer of points on each of its six sides, all of them
// outside the surface: marching cubes over it closes every surface that reaches the
// border of the samples, as if the samples were set in empty space.
#pragma once

#include "field/lattice_geometry.h"

// Where the added layer lies along each axis.
enum class PaddingPlace {
    // At the coordinates of the border points themselves: cells of no thickness
    // between the added layer and the border, whose crossings lie exactly on the
    // border points, so the surface is capped in the border planes and stays within
    // the lattice's bounds (--close).
    AtTheBorder,
    // One step further out, the first and last step of each axis repeated: a surface
    // closed between the border and the added layer, half a step outside when the
    // crossings are the edges' midpoints.
    OneStepOut,
};

// The padded lattice of `inner`: size + 2 points per axis, the coordinates of `inner`
// with one added before and one after as `place` says, the same origin and axes. At
// the border the added coordinates equal their neighbours', so the coordinates are
// strictly monotonic but for the first and the last step, of zero length; the lattice
// pass takes such steps as a border of no thickness.
LatticeGeometry padLattice(const LatticeGeometry& inner, PaddingPlace place);

// The sampler of the padded lattice: inner's samples at padded point (i + 1, j + 1,
// k + 1), and `outside` at every added point. Safe to call from several threads at
// once, as `inner` is; it keeps `inner` (and so the samples it holds) alive.
PlaneSampler padSampler(PlaneSampler inner, const LatticeGeometry& innerGeometry, double outside);

// A value for the added points that is outside at every iso level:
// finite, so that the cells it bounds are cut and not skipped, on the outside side of
// the level (the lowest double when the values above the level are the inside, the
// highest when those below are) and so, for any level but that very double, farther
// from it than any snap distance. A sample at the level is outside too, so a level of
// the lowest (or highest) double still leaves the added points outside, then within
// the snap distance, which moves no crossing: the snapped crossing and the one it
// replaces lie both on the border point.
double outsideValue(bool insideAbove);
