// An indexed triangle mesh: shared vertices, optional per-vertex normals, and
// faces as three vertex indices.
#pragma once

#include "mc/geometry.h"

#include <array>
#include <cstdint>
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

// A pass holds at most 5 * 10^8 triangles, so every corner index fits in 32 bits.
struct IndexedMesh {
    std::vector<Vertex> vertices;
    // Empty, or one unit normal per vertex, pointing out of the inside. Floats: they
    // are made as floats and written as floats, and every use reads them so.
    std::vector<Point> normals;
    std::vector<std::array<std::uint32_t, 3>> faces;
};
