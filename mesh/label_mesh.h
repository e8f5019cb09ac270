// The surfaces of a label map: every interface between two different labels once,
// each triangle carrying the two labels it separates, and each label's own closed
// surface taken out of it.
#pragma once

#include "mesh/indexed_mesh.h"

#include <array>
#include <cstdint>
#include <vector>

// The two labels a triangle separates. The triangle's corners run counter-clockwise
// seen from the front: its normal points out of `back` and into `front`. The lower
// label is always the back.
struct LabelSides {
    std::int32_t back = 0;
    std::int32_t front = 0;
};

struct LabelMesh {
    std::vector<Vertex> vertices;
    std::vector<std::array<std::uint32_t, 3>> faces;
    // One per face.
    std::vector<LabelSides> sides;
};

// A label and the number of samples that hold it.
struct LabelCount {
    std::int32_t label = 0;
    std::int64_t voxels = 0;
};

// Each label's closed surface, one at a time: the interface triangles that touch it,
// turned where needed so that every one points out of it, on the joint mesh's vertices
// (the same positions, numbered anew in the joint mesh's order). Made once for the
// joint mesh and the labels; memory grows with the faces, not with the labels.
class LabelSurfaces {
public:
    // `labels`: the labels whose surfaces are taken, each at most once.
    LabelSurfaces(const LabelMesh& mesh, const std::vector<std::int32_t>& labels);

    std::size_t size() const { return labels_.size(); }
    std::int32_t label(std::size_t i) const { return labels_[i]; }
    // The surface of label(i), with per-vertex normals when asked (the area-weighted
    // mean of its faces' normals at each vertex, so the label's own side). Not to be
    // called from two threads at once: it marks the vertices in a table of its own.
    IndexedMesh surface(std::size_t i, bool normals) const;

private:
    const LabelMesh& mesh_;
    std::vector<std::int32_t> labels_;
    // The faces of label i are faceOf_[start_[i] .. start_[i + 1]), in joint order;
    // those whose front is the label are marked by the high bit.
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> faceOf_;
    // Per joint vertex: unmarked, or its number in the surface being made.
    static constexpr std::uint32_t unmarked = 0xffffffffu;
    mutable std::vector<std::uint32_t> local_;
};

// The face of label `label` that `face` is in its surface: as it is when the label is
// the back, reversed when it is the front.
inline std::array<std::uint32_t, 3> facingOutOf(const std::array<std::uint32_t, 3>& face,
                                                bool front) {
    return front ? std::array<std::uint32_t, 3>{face[0], face[2], face[1]} : face;
}
