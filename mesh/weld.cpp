// Welding on a grid of buckets much wider than the tolerance, kept in a flat
// open-addressed table: a corner looks in its own bucket, and in a neighbour only
// where the tolerance reaches across the bucket's side, so most corners probe one
// bucket and few more than two.
#include "mesh/weld.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// Buckets this many tolerances wide: a corner is within reach (two tolerances) of
// a side on an axis for 4 / 256 of the positions, and a bucket is still far
// narrower than a cell, so it rarely holds more than one vertex.
constexpr double bucketWidths = 256.0;

// Far coordinates share the outermost buckets rather than overflow the index; the
// distance test still decides every merge. Not-a-number lands there too and then
// matches nothing, because every comparison with it is false. The index never
// decreases as v grows, so the buckets from v - reach to v + reach hold every
// coordinate within reach of v.
std::int64_t bucketIndex(double v, double perWidth) {
    const double limit = 4.0e18;
    const double k = std::floor(v * perWidth);
    if (!(k > -limit)) {
        return std::int64_t(-limit);
    }
    if (!(k < limit)) {
        return std::int64_t(limit);
    }
    return std::int64_t(k);
}

bool within(const Point& p, const Vertex& q, double tolerance) {
    return std::fabs(double(p.x) - q.x) <= tolerance && std::fabs(double(p.y) - q.y) <= tolerance &&
           std::fabs(double(p.z) - q.z) <= tolerance;
}

const std::uint32_t none = UINT32_MAX;

// Bucket key to the newest vertex in the bucket; each vertex links to the one
// before it in its bucket.
class BucketTable {
public:
    explicit BucketTable(std::size_t expected) {
        std::size_t size = 1024;
        while (size < 2 * expected) {
            size *= 2;
        }
        slots_.assign(size, Slot{});
    }
    // Asks the processor to fetch the bucket's slot ahead of its look-up.
    void prefetch(std::int64_t x, std::int64_t y, std::int64_t z) const {
        __builtin_prefetch(&slots_[hash(x, y, z)]);
    }
    std::uint32_t head(std::int64_t x, std::int64_t y, std::int64_t z) const {
        for (std::size_t i = hash(x, y, z);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[i];
            if (s.vertex == none) {
                return none;
            }
            if (s.x == x && s.y == y && s.z == z) {
                return s.vertex;
            }
        }
    }
    // Makes `vertex` the bucket's head and returns the head it replaces.
    std::uint32_t push(std::int64_t x, std::int64_t y, std::int64_t z, std::uint32_t vertex) {
        if (2 * (used_ + 1) > slots_.size()) {
            grow();
        }
        for (std::size_t i = hash(x, y, z);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (s.vertex == none) {
                s = Slot{x, y, z, vertex};
                ++used_;
                return none;
            }
            if (s.x == x && s.y == y && s.z == z) {
                const std::uint32_t before = s.vertex;
                s.vertex = vertex;
                return before;
            }
        }
    }

private:
    struct Slot {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t z = 0;
        std::uint32_t vertex = none;
    };
    std::size_t hash(std::int64_t x, std::int64_t y, std::int64_t z) const {
        const std::uint64_t h = std::uint64_t(x) * 0x9E3779B97F4A7C15ull ^
                                std::uint64_t(y) * 0xC2B2AE3D27D4EB4Full ^
                                std::uint64_t(z) * 0x165667B19E3779F9ull;
        return std::size_t(h ^ (h >> 29)) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{});
        used_ = 0;
        for (const Slot& s : old) {
            if (s.vertex != none) {
                for (std::size_t i = hash(s.x, s.y, s.z);; i = (i + 1) & (slots_.size() - 1)) {
                    if (slots_[i].vertex == none) {
                        slots_[i] = s;
                        ++used_;
                        break;
                    }
                }
            }
        }
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

} // namespace

IndexedMesh weldVertices(const std::vector<Triangle>& triangles, double tolerance) {
    IndexedMesh mesh;
    mesh.faces.reserve(triangles.size());
    // A closed marching-cubes mesh has about half a vertex per triangle.
    BucketTable table(triangles.size() / 2);
    std::vector<std::uint32_t> next;
    const double perWidth = 1.0 / (tolerance * bucketWidths);
    // The corners met last, with their vertices: the triangles of a cell share
    // crossing points, and a corner equal bit for bit to an earlier one joins the
    // same vertex (any vertex made since has a larger index).
    struct Recent {
        Point p;
        std::uint32_t vertex = none;
    };
    Recent recent[8];
    std::size_t recentAt = 0;
    // Twice the tolerance: the bucket range must hold every coordinate that the
    // distance test can accept, whatever the rounding of v +- reach.
    const double reach = 2.0 * tolerance;

    auto resolve = [&](const Point& p) {
        const double c[3] = {double(p.x), double(p.y), double(p.z)};
        std::int64_t lo[3];
        std::int64_t hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = bucketIndex(c[a] - reach, perWidth);
            hi[a] = bucketIndex(c[a] + reach, perWidth);
        }
        std::uint32_t best = none;
        for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
            for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
                for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
                    for (std::uint32_t v = table.head(x, y, z); v != none; v = next[v]) {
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
        mesh.vertices.push_back(widened(p));
        next.push_back(table.push(bucketIndex(c[0], perWidth), bucketIndex(c[1], perWidth),
                                  bucketIndex(c[2], perWidth), added));
        return added;
    };

    auto vertexFor = [&](const Point& p) {
        for (const Recent& r : recent) {
            if (r.vertex != none && sameBits(r.p, p)) {
                return r.vertex;
            }
        }
        const std::uint32_t v = resolve(p);
        recent[recentAt] = Recent{p, v};
        recentAt = (recentAt + 1) % 8;
        return v;
    };

    // The table is far larger than the cache and a look-up rarely meets the line
    // of the one before: each triangle's home buckets are fetched a few triangles
    // ahead.
    const std::size_t ahead = 8;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (i + ahead < triangles.size()) {
            for (const Point& p : triangles[i + ahead].vertex) {
                table.prefetch(bucketIndex(double(p.x), perWidth),
                               bucketIndex(double(p.y), perWidth),
                               bucketIndex(double(p.z), perWidth));
            }
        }
        const Triangle& t = triangles[i];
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
