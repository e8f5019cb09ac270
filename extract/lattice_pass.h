// A scalar field sampled once on a lattice of points, and the extraction of its
// iso-surface with every lattice value and every crossing point shared by the
// cells around it, so the mesh is welded by construction.
#pragma once

#include "field/lattice_geometry.h"
#include "mc/polygonize.h"
#include "mesh/indexed_mesh.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct LatticeOptions {
    double isoLevel = 0.0;
    // The crossing-point rule's threshold: a corner within it of the iso level takes
    // the crossing (the first end of the edge when both are); ends within it of each
    // other give the first end. A sample exactly at the level is outside.
    double snap = snapDistance;
    // Values above the iso level are the inside (bright objects in a scan); by
    // default the values below it are, as for the built-in fields.
    bool insideAbove = false;
    // Per-vertex normals from the gradient of the samples.
    bool normals = false;
    // Threads to run on; 0 for every core, 1 for the calling thread alone. Every thread
    // holds a few planes of samples, so on planes too large for the machine fewer
    // threads run, to keep those planes within planeMemoryLimit() together (an eighth of
    // the memory: with 16 GB, 16 threads up to about 2600 x 2600 points a plane, 1900
    // with normals); and where fewer threads can start, the run goes on with those.
    int threads = 0;
    // The bytes the threads' planes may take together, when positive, in place of
    // planeMemoryLimit(): a run held to a memory budget runs fewer threads on planes
    // too large for it.
    std::int64_t planeMemory = 0;
    // When set, advanced by one for every plane of cells finished, from any thread.
    std::atomic<std::int64_t>* planesDone = nullptr;
};

// The figures of a lattice pass, whichever way its mesh is handed out.
struct LatticeFigures {
    std::int64_t cells = 0;
    // Cells left without triangles because one of their samples is not a finite
    // number: NaN, or infinite.
    std::int64_t nanCells = 0;
    // Triangles left out because they collapsed.
    std::int64_t collapsedTriangles = 0;
    // Of the triangles, those of the cells on the lattice's faces: on a lattice padded
    // at its border (padLattice), the caps that close the surface there.
    std::int64_t borderTriangles = 0;
    // The threads the extraction ran on: the request (every core for 0), fewer when
    // their planes would take more than planeMemoryLimit() together (threadsPlanned),
    // and fewer again when no more threads could be started (a limit on processes or
    // on address space). Whatever it is, the output is the same.
    int threads = 1;
    int threadsPlanned = 1;
    // The threads the options asked for: options.threads, or every core for 0.
    int threadsRequested = 1;
};

struct LatticeResult : LatticeFigures {
    // Shared vertices in world coordinates; the triangles that collapse to a segment
    // or a point (crossings snapped onto a corner that share its vertex) are left out,
    // and so is a vertex that only such triangles used. The crossings snapped onto a
    // corner share a vertex only where the mesh stays a manifold (corner_snap.h): at
    // a corner that separate pieces of surface touch, each has a vertex of its own
    // there, so the mesh is closed, with one fan round every vertex, wherever the
    // surface stays inside the lattice.
    IndexedMesh mesh;
};

// The shared-vertex lattice pass: the iso-surface of the samples `sample` hands out
// for the lattice `geometry`, as options says.
//   geometry: at least 2 points per axis, one coordinate per point, each axis's
//     coordinates strictly monotonic (but for a first and a last step of no length,
//     a border layer of no thickness, on an axis of 4 points or more), invertible axes and a finite
//     origin; rows of at most 2^20 points and planes of fewer than 2^31.
//   sample: fills a plane of size[0] * size[1] values, from several threads at once.
// Returns the mesh (vertices in world coordinates, faces as index triples, normals
// with options.normals, one per vertex), the cell count (size[0] - 1) * (size[1] - 1)
// * (size[2] - 1), the cells left out for a sample that is not finite, the
// collapsed triangles, and the threads it ran on and those asked for. The output is
// the same, byte for byte, whatever the number of threads. Throws
// std::invalid_argument for a geometry it cannot map (an axis with fewer than 2
// points or a coordinate per point missing, coordinates not strictly monotonic,
// singular axes, an origin that is not finite), std::length_error for a row of more
// than 2^20 points, a plane of 2^31 points or more, or more vertices than 32-bit
// indices name, and passes on whatever the sampler throws.
LatticeResult extractLattice(const LatticeGeometry& geometry, const PlaneSampler& sample,
                             const LatticeOptions& options);

// The same mesh as the parts the slabs made it in, each already as the whole mesh
// holds it, without the copy into one: a writer formats them in order and the mesh
// is held once. Part after part, the vertices are extractLattice's, and each part's
// faces name the vertices by their numbers in the whole mesh: its own, and those of
// the next part (never further), so the corners of every face are in the part or the
// one after it. A part may be empty. The figures are extractLattice's, and it throws
// as extractLattice does.
struct LatticeParts : LatticeFigures {
    std::vector<IndexedMesh> parts;
};
LatticeParts extractLatticeParts(const LatticeGeometry& geometry, const PlaneSampler& sample,
                                 const LatticeOptions& options);
