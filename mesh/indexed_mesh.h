// An indexed triangle mesh: shared vertices, optional per-vertex normals, and
// faces as three vertex indices.
#pragma once

#include "mc/geometry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// A position in world coordinates, as the extraction computed it. A file holds
// either floats, each coordinate rounded once where it is written (singlePoint), or
// these doubles as they are.
struct Vertex {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// The position of a float point, exactly: every float is a double.
inline Vertex widened(const Point& p) {
    return Vertex{double(p.x), double(p.y), double(p.z)};
}

// The float point a file holds for `v`, each coordinate rounded once to nearest.
inline Point singlePoint(const Vertex& v) {
    return Point{single(v.x), single(v.y), single(v.z)};
}

// How a file holds the vertex coordinates: floats (singlePoint), or the doubles.
enum class Precision { Float, Double };

// The position a file of this precision holds for `v`.
inline Vertex asWritten(const Vertex& v, Precision precision) {
    return precision == Precision::Float ? widened(singlePoint(v)) : v;
}

// The allocator of a mesh's arrays: std::allocator's memory, but an element of a plain
// type (one copied bit for bit) that resize or a count constructor adds is left as the
// memory holds it, not set to zero first. An extraction sizes its arrays once and
// fills them on many threads; zeroing them would be one thread writing, and first
// touching, the whole mesh before the others start. Whoever resizes one writes every
// element it adds.
template <typename T> struct UnfilledAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = UnfilledAllocator<U>; };
    UnfilledAllocator() = default;
    template <typename U> UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}

    template <typename U> void construct(U* at) noexcept(std::is_nothrow_constructible_v<U>) {
        if constexpr (!std::is_trivially_copyable_v<U>) {
            ::new (static_cast<void*>(at)) U();
        }
    }
    template <typename U, typename... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
template <typename T, typename U>
bool operator==(const UnfilledAllocator<T>&, const UnfilledAllocator<U>&) {
    return true;
}
template <typename T, typename U>
bool operator!=(const UnfilledAllocator<T>&, const UnfilledAllocator<U>&) {
    return false;
}

// An array of a mesh: a std::vector whose resize leaves the new elements unset.
template <typename T> using MeshArray = std::vector<T, UnfilledAllocator<T>>;

// A pass holds at most 5 * 10^8 triangles, so every corner index fits in 32 bits.
struct IndexedMesh {
    MeshArray<Vertex> vertices;
    // Empty, or one unit normal per vertex, pointing out of the inside. Floats: they
    // are made as floats and written as floats, and every use reads them so.
    MeshArray<Point> normals;
    MeshArray<std::array<std::uint32_t, 3>> faces;
};
