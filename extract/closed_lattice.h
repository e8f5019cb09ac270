// The lattice extraction closed at the border of the samples: the surface capped
// where it leaves them, with the caps in the boundary planes (--close).
#pragma once

#include "extract/lattice_pass.h"

// The lattice pass over `geometry` padded at its border with one layer of points
// outside the surface, at the border points' own coordinates (padLattice's
// AtTheBorder, outsideValue's samples): the cells of no thickness between the layer
// and the border hold the caps, whose crossings lie on the border points, so the
// mesh stays within the samples' bounds and is closed wherever no sample at the
// border is NaN or infinite (a sample at the level is outside, and gets no cap).
//
// Along the volume's edges and at its corners the cells are of no thickness in two
// or three axes: their triangles have no area and join the caps of two (or three)
// faces through vertices that share a position, one per face. Those vertices are
// merged into one, and the triangles between them left out, wherever the merge
// keeps the mesh a manifold (the vertices' common neighbours are the third corners
// of the triangles they share); elsewhere the triangles stay.
//
// Returns what extractLattice returns for the padded lattice (its cells are the
// padded ones), with the merged vertices gone, the triangles between them counted
// as collapsed, and borderTriangles the caps' triangles. Throws as extractLattice.
LatticeResult extractClosed(const LatticeGeometry& geometry, const PlaneSampler& sample,
                            const LatticeOptions& options);
