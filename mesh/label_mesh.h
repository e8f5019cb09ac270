// The surfaces of a label map: every interface between two different labels once,
// each triangle carrying the two labels it separates, and each label's own closed
// surface taken out of it.
#pragma once

#include "mesh/indexed_mesh.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

// The two labels a triangle separates. The triangle's corners run counter-clockwise
// seen from the front: its normal points out of `back` and into `front`. The lower
// label is always the back.
// (No default values: the mesh's arrays are made to be filled, see FillLater.)
struct LabelSides {
    std::int32_t back;
    std::int32_t front;
};

// An allocator whose arrays, grown by resize(), leave their new elements unset
// instead of zeroing them: the label pass sizes the joint mesh's arrays once and
// fills them from every thread, which then also touches their pages first, each its
// own part. For plain data only: a type with default member values (a Vertex) is
// left for its filler to make in place.
template <class T> struct FillLater : std::allocator<T> {
    template <class U> struct rebind { using other = FillLater<U>; };
    FillLater() = default;
    template <class U> FillLater(const FillLater<U>&) noexcept {}
    template <class U> void construct(U* at) noexcept {
        static_assert(std::is_trivially_copyable<U>::value &&
                          std::is_trivially_destructible<U>::value,
                      "for plain data");
        if (std::is_trivially_default_constructible<U>::value) {
            ::new (static_cast<void*>(at)) U;
        }
    }
    template <class U, class... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using LabelFaces =
    std::vector<std::array<std::uint32_t, 3>, FillLater<std::array<std::uint32_t, 3>>>;

struct LabelMesh {
    std::vector<Vertex, FillLater<Vertex>> vertices;
    LabelFaces faces;
    // One per face.
    std::vector<LabelSides, FillLater<LabelSides>> sides;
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
    // Runs body(i) for every i in [0, n), several at once where it can; the caller's
    // threads.
    using ParallelFor =
        std::function<void(std::size_t n, const std::function<void(std::size_t)>& body)>;
    // `labels`: the labels whose surfaces are taken, each at most once. The faces are
    // filed on `parallel`'s threads when it is given, the same whichever ran them.
    LabelSurfaces(const LabelMesh& mesh, const std::vector<std::int32_t>& labels,
                  const ParallelFor& parallel = {});

    std::size_t size() const { return labels_.size(); }
    std::int32_t label(std::size_t i) const { return labels_[i]; }
    // The surface of label(i), with per-vertex normals when asked (the area-weighted
    // mean of its faces' normals at each vertex, so the label's own side). Several
    // threads may make surfaces at once.
    IndexedMesh surface(std::size_t i, bool normals) const;

private:
    const LabelMesh& mesh_;
    std::vector<std::int32_t> labels_;
    // The faces of label i are faceOf_[start_[i] .. start_[i + 1]), in joint order;
    // those whose front is the label are marked by the high bit.
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> faceOf_;
};

// The face of label `label` that `face` is in its surface: as it is when the label is
// the back, reversed when it is the front.
inline std::array<std::uint32_t, 3> facingOutOf(const std::array<std::uint32_t, 3>& face,
                                                bool front) {
    return front ? std::array<std::uint32_t, 3>{face[0], face[2], face[1]} : face;
}
