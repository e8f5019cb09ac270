// Which of the crossings that snap onto a lattice point share one vertex there: the
// rule that keeps a lattice mesh a closed manifold where samples lie at the level, or
// within the snap distance of it.
#pragma once

#include <cstdint>

// The class of a lattice point, one byte a point as the lattice pass keeps it.
namespace pointClass {
// On the inside of the level (strictly above or below it, as the options say): a
// sample at the level is outside, on every edge and in every cell.
constexpr std::uint8_t inside = 1;
// Within the snap distance of the level: the crossings of its cut edges are placed on
// the point itself.
constexpr std::uint8_t near = 2;
// NaN or infinite, and so neither of the others: the cells around it are skipped.
constexpr std::uint8_t notFinite = 4;
constexpr std::uint8_t all = inside | near | notFinite;
} // namespace pointClass

// The six edges at a lattice point, one bit each: bit 2a + 1 for the edge towards +axis
// a, bit 2a for the edge towards -axis a.
constexpr int edgeBit(int axis, bool towardsPlus) {
    return 1 << (2 * axis + (towardsPlus ? 1 : 0));
}

struct CornerSnap {
    // The cut edges, in a cell that is not skipped, whose crossing snaps onto the
    // point: the point is near, and the edge's other end is not, or comes after it
    // along the axis (the first end takes the crossing).
    std::uint8_t snapped = 0;
    // The vertices at the point, and for each snapped edge (by bit number) the one its
    // crossing is, counted from 0: the vertices in the order of their first edge.
    std::uint8_t vertices = 0;
    std::uint8_t vertexOf[6] = {};
};

// The crossings of a near lattice point's edges and the vertices they make there.
// neighbourhood[(c * 3 + b) * 3 + a] is the class of the point at offset (a - 1, b - 1,
// c - 1) along the lattice axes 0, 1, 2, the point itself at 13; a point outside the
// lattice counts as not finite.
//
// Snapping moves a crossing onto the corner, and crossings that share a vertex there
// contract the piece of surface between them. Only that contraction can break the
// surface: with every crossing a vertex of its own the mesh is the marching-cubes
// surface of the points' sides, closed, with one fan of faces round every vertex. One
// vertex for all of them breaks it wherever the surface is not a single disc round the
// corner: two pieces that both reach it (a saddle at the level, inside on two opposite
// sides) meet in one vertex, a ring of crossings round the corner pinches the tube
// through it, and two neighbouring corners joined by two strips of surface (an edge at
// the level with the inside on both sides) share an edge of four faces.
//
// So the crossings are grouped into caps, those joined by edges of the surface, and a
// cap is one vertex when contracting it is sound: the faces round the cap make one fan
// (a cycle, or a path where the surface is open), the cap meets the fan round every
// other vertex in one run, and in the fan round the cap the crossings that snap onto
// any one other corner form one run, not the whole fan. That run lies in a single cap
// of the other corner (neighbours in a fan share a face), so whichever caps of the
// two corners contract, each meets the other's fan once: every vertex keeps one fan,
// and the choice of each corner follows from its own 27 points. A cap that fails
// leaves each of its crossings a vertex of its own, at the corner's position.
CornerSnap snapOntoCorner(const std::uint8_t (&neighbourhood)[27]);
