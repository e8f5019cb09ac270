// The figures of a mesh made from its faces in order, a block at a time, so that a mesh
// that is never held whole (a streamed run, or one shared out among ranks) gets the
// very figures computeStats gives the whole mesh.
//
// The topology is a sum over the vertices, each settled from the faces round it alone:
// the directed edges leaving it (each with the third corner of its face, the step of
// its link that the face makes), and the edges entering it, which are those steps'
// other ends. Closed holds when every vertex's edges are met once each way and its
// link is one cycle; the Euler characteristic is the vertices used, less the edges,
// plus the faces. Area and volume are sums over the faces in their order, as the
// doubles round them.
#pragma once

#include "mesh/indexed_mesh.h"

#include <array>
#include <cstdint>
#include <vector>

using Face = std::array<std::uint32_t, 3>;

// What the vertices settled so far add to the topology.
struct TopologyTally {
    std::int64_t usedVertices = 0;
    std::int64_t edges = 0;
    std::int64_t faces = 0;
    std::int64_t collapsedFaces = 0;
    // Every settled vertex has its edges met once each way and one fan.
    bool manifold = true;

    void add(const TopologyTally& other);
    // Closed: faces, and every vertex manifold.
    bool closed() const { return faces > 0 && manifold; }
    std::int64_t euler() const { return usedVertices - edges + faces; }
};

// The topology of faces handed over in order. A vertex is settled once settleBelow
// says that every face naming it has been added; faces are kept only until every
// vertex they name is settled.
class StreamedTopology {
public:
    // Settles the vertices from `first` on: those below belong to someone else.
    explicit StreamedTopology(std::uint32_t first = 0) : settled_(first) {}
    // Faces with the mesh's own vertex numbers; faces that name a vertex twice are
    // counted as collapsed and take no part. A neighbour's faces (`counted` false)
    // only settle the vertices here that they name: they are counted where they
    // belong.
    void add(const Face* faces, std::size_t count, bool counted = true);
    // Every face naming a vertex below `v` has been added: settles the vertices from
    // the last bound up to v.
    void settleBelow(std::uint32_t v);
    // Settles every vertex named so far.
    void settleAll();
    const TopologyTally& tally() const { return tally_; }
    // Faces that name a vertex at `v` or above, among those added: what a neighbour
    // that settles those vertices needs (a rank's faces in its last layer).
    std::vector<Face> facesFrom(std::uint32_t v) const;

private:
    std::vector<Face> pending_;
    std::uint32_t settled_ = 0;
    TopologyTally tally_;
};

// The topology of a whole mesh's faces (computeStats's).
TopologyTally meshTopology(const IndexedMesh& mesh);

// Where the sums of the volume's cones are taken from, and the power of two a mesh
// is measured at: from the positions as the file holds them.
struct PositionBounds {
    bool any = false;
    double low[3] = {0.0, 0.0, 0.0};
    double high[3] = {0.0, 0.0, 0.0};
    // The largest magnitude of a coordinate.
    double largest = 0.0;

    void add(const Vertex* vertices, std::size_t count, Precision precision);
    void add(const PositionBounds& other);
};

// The sums of area and enclosed volume over faces handed over in order, their corners
// as positions. The apex of the volume's cones is the origin, unless the mesh is closed
// and lies farther from it than its own size: then the middle of its bounds, which
// gives the same volume without the loss of digits. A mesh of coordinates beyond 2^200
// or within 2^-200 is measured scaled by a power of two, exactly, and the sums scaled
// back.
class SurfaceSums {
public:
    SurfaceSums(const PositionBounds& bounds, bool closed, Precision precision);
    // The faces' corners, three a face, as the extraction made them.
    void add(const Vertex* corners, std::size_t faces);
    // The faces named by their vertices' numbers.
    void add(const Vertex* vertices, const Face* faces, std::size_t count);
    // Goes on from sums made before (by the faces in front of these).
    void resume(double area, double volume);
    double runningArea() const { return area_; }
    double runningVolume() const { return volume_; }
    // The sums scaled back.
    double area() const;
    double volume() const;

private:
    template <typename Corner> void sum(std::size_t faces, Corner corner);
    Precision precision_;
    int exponent_ = 0;
    double apex_[3] = {0.0, 0.0, 0.0};
    double area_ = 0.0;
    double volume_ = 0.0;
};
