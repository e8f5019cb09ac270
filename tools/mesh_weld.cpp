// Welding on a hash grid of buckets one tolerance wide: every vertex within the
// tolerance of a corner lies in the corner's bucket or one of its 26 neighbours.
#include "tools/mesh_weld.h"

#include <cmath>
#include <cstddef>
#include <unordered_map>

namespace {

struct BucketKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    bool operator==(const BucketKey& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct BucketHash {
    std::size_t operator()(const BucketKey& k) const {
        const std::uint64_t h = std::uint64_t(k.x) * 0x9E3779B97F4A7C15ull ^
                                std::uint64_t(k.y) * 0xC2B2AE3D27D4EB4Full ^
                                std::uint64_t(k.z) * 0x165667B19E3779F9ull;
        return std::size_t(h ^ (h >> 29));
    }
};

// Far coordinates share the outermost buckets rather than overflow the index; the
// distance test below still decides every merge. Not-a-number lands there too and
// then matches nothing, because every comparison with it is false.
std::int64_t bucketIndex(float v, double tolerance) {
    const double limit = 4.0e18;
    const double k = std::floor(double(v) / tolerance);
    if (!(k > -limit)) {
        return std::int64_t(-limit);
    }
    if (!(k < limit)) {
        return std::int64_t(limit);
    }
    return std::int64_t(k);
}

bool within(const Point& p, const Point& q, double tolerance) {
    return std::fabs(double(p.x) - double(q.x)) <= tolerance &&
           std::fabs(double(p.y) - double(q.y)) <= tolerance &&
           std::fabs(double(p.z) - double(q.z)) <= tolerance;
}

} // namespace

IndexedMesh indexTriangles(const std::vector<Triangle>& triangles) {
    IndexedMesh mesh;
    mesh.vertices.reserve(triangles.size() * 3);
    mesh.faces.reserve(triangles.size());
    for (const Triangle& t : triangles) {
        const std::uint32_t first = std::uint32_t(mesh.vertices.size());
        mesh.vertices.insert(mesh.vertices.end(), t.vertex, t.vertex + 3);
        mesh.faces.push_back({first, first + 1, first + 2});
    }
    return mesh;
}

IndexedMesh weldVertices(const std::vector<Triangle>& triangles, double tolerance) {
    IndexedMesh mesh;
    mesh.faces.reserve(triangles.size());
    // Bucket heads and a chain through the vertices: one allocation per bucket only.
    std::unordered_map<BucketKey, std::uint32_t, BucketHash> heads;
    std::vector<std::uint32_t> next;
    const std::uint32_t none = UINT32_MAX;

    auto vertexFor = [&](const Point& p) {
        const BucketKey home{bucketIndex(p.x, tolerance), bucketIndex(p.y, tolerance),
                             bucketIndex(p.z, tolerance)};
        std::uint32_t best = none;
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const auto head = heads.find(BucketKey{home.x + dx, home.y + dy, home.z + dz});
                    if (head == heads.end()) {
                        continue;
                    }
                    for (std::uint32_t v = head->second; v != none; v = next[v]) {
                        if (v < best && within(p, mesh.vertices[v], tolerance)) {
                            best = v;
                        }
                    }
                }
            }
        }
        if (best != none) {
            return best;
        }
        const std::uint32_t added = std::uint32_t(mesh.vertices.size());
        mesh.vertices.push_back(p);
        auto [slot, fresh] = heads.try_emplace(home, added);
        next.push_back(fresh ? none : slot->second);
        slot->second = added;
        return added;
    };

    for (const Triangle& t : triangles) {
        const std::uint32_t a = vertexFor(t.vertex[0]);
        const std::uint32_t b = vertexFor(t.vertex[1]);
        const std::uint32_t c = vertexFor(t.vertex[2]);
        mesh.faces.push_back({a, b, c});
    }
    return mesh;
}

bool isCollapsed(const std::array<std::uint32_t, 3>& face) {
    return face[0] == face[1] || face[1] == face[2] || face[2] == face[0];
}
