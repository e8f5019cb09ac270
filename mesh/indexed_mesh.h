// An indexed triangle mesh: shared vertices, optional per-vertex normals, and
// faces as three vertex indices.
#pragma once

#include "mc/geometry.h"

#include <array>
#include <cstdint>
#include <vector>

// A pass holds at most 5 * 10^8 triangles, so every corner index fits in 32 bits.
struct IndexedMesh {
    std::vector<Point> vertices;
    // Empty, or one unit normal per vertex, pointing out of the inside.
    std::vector<Point> normals;
    std::vector<std::array<std::uint32_t, 3>> faces;
};
