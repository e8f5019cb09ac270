// The lattice pass over a range of cell layers, and the stitching of neighbouring
// ranges into the one mesh extractLattice gives: for a lattice walked a window of
// planes at a time, or shared out among processes, each taking a range.
//
// The vertices are numbered by the lattice alone (extractLattice's order), so ranges
// cut anywhere give the same mesh once stitched. Two things of a range depend on its
// neighbours. Its faces in the last layer name vertices of the next range's first
// plane, whose numbers come from that range's place in the output. And a vertex of the
// range's first plane may be used by no face at all (every triangle round it collapsed
// onto a corner), which is known only from the faces on both sides of that plane: such
// a vertex is left out of the output, and the numbers after it move down. So a range
// keeps its first plane's vertices for now, and says which of them, and which of the
// next plane's, its own faces use; the stitch settles both once the neighbours have
// said the same.
#pragma once

#include "extract/lattice_pass.h"

#include <cstdint>
#include <vector>

struct LatticeRange : LatticeFigures {
    // The cell layers [first, end) of the lattice (0 <= first <= end <= size[2] - 1).
    std::int64_t first = 0;
    std::int64_t end = 0;
    // The range's mesh, as the parts its slabs made, in order (none for a range
    // without layers). Their vertices, taken together: those of the point planes
    // first .. end - 1, and of the last plane too when end is the lattice's last layer,
    // in the output's order, with their normals when asked for. Of those of plane
    // `first` all are here, in the first part; of the others only those a face uses.
    // The faces of every part name the vertices of all parts together from 0 on, then
    // the vertices of plane `end` (the next range's first plane) from vertices() on, in
    // that range's order; a part's faces name only its own vertices and those of the
    // parts after it.
    std::vector<IndexedMesh> parts;
    // The leading vertices, those of plane `first`.
    std::int64_t firstPlaneVertices = 0;
    // For each vertex of plane `first`, 1 when a face of this range names it; and for
    // each of plane `end` that its faces may name, the same.
    std::vector<std::uint8_t> firstUsed;
    std::vector<std::uint8_t> seamUsed;

    // The vertices and faces of all parts together.
    std::int64_t vertices() const;
    std::int64_t faces() const;
};

// The lattice pass over the cell layers [first, end) of `geometry`, as extractLattice
// makes them: the samples it reads are those of planes first - 1 .. end + 1 (to end + 2
// with normals), the planes the cells and their vertices depend on. Throws as
// extractLattice, and std::invalid_argument for a range outside the lattice.
LatticeRange extractLatticeRange(const LatticeGeometry& geometry, const PlaneSampler& sample,
                                 const LatticeOptions& options, std::int64_t first,
                                 std::int64_t end);

// The output's numbers of one range's vertices, from what its neighbours said:
//   firstPlaneVertices, ownVertices, firstUsed, seamUsed: the range's own (LatticeRange)
//   before: the seamUsed of the range that ends where this one starts (empty when this
//     one starts at layer 0, or when that range is empty of planes)
//   after: the firstUsed of the range that starts where this one ends (empty for the
//     range that ends at the lattice's last layer)
//   offset: the output's number of the first vertex this range keeps
// A vertex of the first plane is kept when a face on either side uses it; so is one of
// the seam plane, whose numbers then follow this range's kept vertices.
class RangeStitch {
public:
    RangeStitch(std::int64_t firstPlaneVertices, std::int64_t ownVertices,
                const std::vector<std::uint8_t>& firstUsed,
                const std::vector<std::uint8_t>& seamUsed, const std::vector<std::uint8_t>& before,
                const std::vector<std::uint8_t>& after, std::uint32_t offset);
    RangeStitch(const LatticeRange& range, const std::vector<std::uint8_t>& before,
                const std::vector<std::uint8_t>& after, std::uint32_t offset);

    // The range's vertices in the output.
    std::int64_t keptVertices() const { return ownVertices_ - dropped_; }
    // The output's number of the next range's first vertex.
    std::uint32_t nextOffset() const { return std::uint32_t(offset_ + keptVertices()); }
    // Whether own vertex v is in the output.
    bool kept(std::int64_t v) const {
        return v >= firstPlaneVertices_ || firstNumber_[std::size_t(v)] != dropped;
    }
    // The output's number of the vertex a face of the range names as v.
    std::uint32_t number(std::uint32_t v) const {
        if (v < firstPlaneVertices_) {
            return offset_ + firstNumber_[v];
        }
        if (v < ownVertices_) {
            return std::uint32_t(offset_ + v - dropped_);
        }
        return nextOffset() + seamNumber_[v - std::size_t(ownVertices_)];
    }

private:
    static constexpr std::uint32_t dropped = ~std::uint32_t(0);
    std::int64_t firstPlaneVertices_;
    std::int64_t ownVertices_;
    std::int64_t dropped_ = 0;
    std::uint32_t offset_;
    std::vector<std::uint32_t> firstNumber_;
    std::vector<std::uint32_t> seamNumber_;
};

// The range's parts as the output holds them, in place: the dropped vertices of its
// first plane gone and every face numbered as the output numbers it, on `threads`
// threads.
void stitchRange(LatticeRange& range, const RangeStitch& stitch, int threads);
