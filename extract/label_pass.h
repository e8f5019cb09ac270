// Label maps: every label's closed surface from one pass over the samples, with the
// surface between two labels made once and shared by both.
//
// The rule. Each sample is a point of the lattice, holding its label. Every cube of
// eight samples is cut into six tetrahedra around its diagonal from corner (0,0,0) to
// corner (1,1,1): tetrahedron (a, b, c), for each order of the three axes, has the
// corners 0, e_a, e_a + e_b and e_a + e_b + e_c. Every cube is cut alike, so the
// tetrahedra of neighbouring cubes meet face to face and fill space (Kuhn's
// triangulation). Two samples are joined by an edge of it when they are face
// neighbours, or diagonal neighbours whose offset has no two components of opposite
// sign: (1,1,0), (1,0,1), (0,1,1), (1,1,1) and their negatives. A label's region is
// then, up to deformation, the part of the triangulation spanned by its samples, and
// labels connect along those diagonals only.
//
// Within a tetrahedron the surfaces are:
// - one label: none;
// - two labels: the plane through the midpoints of the edges between them, a
//   triangle when one corner stands against three, a quadrilateral (two triangles)
//   when two stand against two: marching tetrahedra at the half level;
// - three or four labels: the cone from the tetrahedron's centroid over the traces on
//   its four faces. On a face of two labels the trace is the segment between the
//   midpoints of its two mixed edges; on a face of three it is the three segments from
//   the face's centroid to its edge midpoints, the face centroid being where three
//   labels meet. Junction lines run from face centroids to tetrahedron centroids,
//   and four labels meet at a tetrahedron's centroid.
// Each face is cut by its own labels alone, so the two tetrahedra sharing it cut it
// alike and every vertex (an edge midpoint, a face or tetrahedron centroid) is made
// once, at a position no other vertex has. Within a tetrahedron the pieces are
// planar polygons on disjoint traces, or triangles coned from one interior point over
// disjoint segments of its boundary, so no two triangles coincide or cross.
//
// Flat cubes. A cube whose corners on one side of an axis hold one label and on the
// other side another (a flat interface, the commonest cube of a label map) has for
// surface the square through the midpoints of its four edges along that axis; its
// tetrahedra would cut it into eight triangles round the cube's centre. It is made
// as the square alone: its four corners, and the midpoint of each side face's
// diagonal where the cube beside that face is not flat alike (that cube's triangles
// end there), so two triangles a cube inside a flat face, one more for each side on
// its rim. It is the same surface, triangulated anew: every rule below holds as for
// the tetrahedra's triangles.
//
// The border. The lattice is padded with one layer of background all round, at the
// border samples' own coordinates (padLattice's AtTheBorder, as --close pads), so
// that the cubes between the layer and the border are of no thickness and a label
// touching the border is closed in the volume's boundary planes, within its bounds.
// Cut into tetrahedra those cubes would give triangles of no area; instead the cube
// of no thickness across one axis takes for its surface the cap, the border face of
// the samples shared out among the labels of its corners as the traces above cut its
// two triangles (the faces of the tetrahedra inside). A triangle of one label is
// wholly that label's; of two, the lone corner takes the triangle up to the
// midpoints of its two edges and the others the rest; of three, each corner the
// quadrilateral up to its edges' midpoints and the triangle's centroid. Each piece
// faces out of its label into the background beyond the border, and a piece of the
// background is none. The cubes of no thickness across two axes or three (along the
// volume's edges and at its corners) have none: the caps of two or three faces meet
// there, on the samples of the volume's edges, which the caps have for corners. The
// traces the cubes inside leave on a border face are the caps' own edges, so the
// surfaces end on the caps without a gap. So the region of a label is the one the
// rule gives in the unbounded padded lattice, cut off at the volume's border and
// closed there by its share of the boundary.
//
// Why every label's surface is a closed oriented 2-manifold. Up to a homeomorphism
// that keeps each tetrahedron and each of its faces, these regions are the dual cells
// of the barycentric subdivision: the region of label L is the union of the dual
// cells of L's samples (the points of the triangulation nearer, in barycentric
// terms, to an L sample than to any other). Around any point at most four such cells
// meet, each pair of them across a shared face: at a tetrahedron's centroid four, as
// the faces of a tetrahedron tile a small sphere round it; on a junction line three,
// as slices of an orange; elsewhere two. Any set of those tiles is a disc or the
// whole sphere, so every region is a 3-manifold with boundary, and its boundary a
// closed 2-manifold, however many labels meet and whatever the pattern (a
// checkerboard too: its labels connect along the diagonals named above, without a
// pinch). At the border the same cells, cut off by the boundary planes, meet round a
// point of the boundary as the halves (on a face), quarters (on an edge) or eighths
// (at a corner) of those tiles: at most three round a point of a face (a border
// triangle's centroid), each pair across a shared side, two on an edge, one at a
// corner, so that every set of them is again a disc and the region cut off is still a
// 3-manifold with boundary. Each triangle is oriented by the sign of a determinant of
// small integers (positions in twelfths of a cell), exactly, then once more by the
// sign of the axes' determinant (or its opposite, where the coordinates descend).
//
// Euler characteristic. The region of L deforms onto K_L, the simplices of the
// triangulation whose corners are all L samples, and the boundary of a compact
// 3-manifold has twice its Euler characteristic: chi(surface of L) = 2 (V - E + F - T),
// counting the samples of L and the edges, triangles and tetrahedra of the
// triangulation among them. So a block of samples gives 2 (a sphere), a label
// around a hole of other labels 0, a shell around another label 4 (two spheres), and
// a single sample 2 (14 vertices, 36 edges, 24 triangles inside the volume). Cutting
// the regions off at the border changes none of this: their simplices are the same.
//
// Enclosed volume. In units of one tetrahedron (a sixth of a sample's cell), L holds
// in a tetrahedron of two labels 1/8 with one corner, 1/2 with two and 7/8 with three;
// in one of three or four labels a quarter of the sum, over its four faces, of L's
// share of each face (1 for a face of L alone; 3/4 and 1/4 for the label with two
// and one corners of a two-label face; 1/3 each on a face of three). The voxel volume
// would be a quarter per corner: the enclosed volume is the voxels' share plus those
// differences, which cancel on a flat interface (a single sample encloses half a
// cell; a block of samples loses 1/48 of a cell for each tetrahedron where it holds
// one corner and gains 1/48 for each where it holds three). Only the tetrahedra of
// the cubes between samples count, so the voxels' share is less than their count at
// the border, where the volume ends at the border samples: a voxel on a face has half
// its cell, one on an edge a third or a sixth (a corner of 8 tetrahedra or of 4: the
// edges the cubes' diagonals leave from, or the others), one at a corner a quarter or
// a twelfth (the diagonal's two ends, or the other six). A block filling the volume
// of n0 x n1 x n2 samples encloses (n0 - 1)(n1 - 1)(n2 - 1) cells.
//
// Threads. The cube layers are cut into slabs as the lattice pass cuts them
// (slab_runner.h). A vertex is named by the element it sits on (edge, face or
// tetrahedron of the triangulation) and the lattice position of the element's least
// corner; vertices are numbered in the order of those names, which is the order of
// lattice positions, and faces are kept in the order of their cubes. Neither depends
// on how the slabs fell, so the output is the same, byte for byte, for every
// number of threads.
#pragma once

#include "field/lattice_geometry.h"
#include "mesh/label_mesh.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// More distinct labels than this (beside the background) are refused before any
// surface is made.
constexpr std::int64_t maxLabels = 65535;

struct LabelOptions {
    std::int32_t background = 0;
    // The labels to extract, or empty for every label but the background; samples of
    // the others are taken as background.
    std::vector<std::int32_t> labels;
    // 0 for every core, 1 for the calling thread alone.
    int threads = 0;
    // When set, advanced by one for every layer of cubes finished, from any thread.
    std::atomic<std::int64_t>* planesDone = nullptr;
};

// A sample map that is no label map: a value that is not a whole number, one beyond
// 32-bit integers, or more labels than maxLabels. The message says which and where
// (no file name).
class LabelRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LabelResult {
    LabelMesh mesh;
    // Every value the samples hold, ascending, with its count, the background
    // included when it is a sample value.
    std::vector<LabelCount> census;
    // The labels extracted, ascending; and those asked for that no sample holds.
    std::vector<std::int32_t> extracted;
    std::vector<std::int32_t> missing;
    int threads = 1;
    int threadsRequested = 1;
};

// Every sample's label, checked: whole numbers within 32-bit integers, at most
// maxLabels of them beside the background. Throws LabelRefusal for the first sample
// in file order that is none, or for too many labels.
std::vector<LabelCount> takeCensus(const LatticeGeometry& geometry, const PlaneSampler& sample,
                                   std::int32_t background, int threads);

// The surfaces of the label map `sample` hands out on `geometry` (at least 2 samples
// an axis; each vertex at the mean of its element's corners' lattice coordinates), as
// options says: the joint mesh, every interface once. Throws LabelRefusal as
// takeCensus does, std::invalid_argument for fewer samples or axes that are not
// invertible, std::length_error for more vertices than 32-bit
// indices name, and passes on whatever the sampler throws.
LabelResult extractLabels(const LatticeGeometry& geometry, const PlaneSampler& sample,
                          const LabelOptions& options);
