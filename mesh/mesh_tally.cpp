// The per-vertex topology, and the sums of area and volume, shared by the figures of a
// whole mesh and those of a mesh handed over a block at a time.
#include "mesh/mesh_tally.h"

#include "mesh/weld.h"

#include <algorithm>
#include <cassert>
#include <cmath>

void TopologyTally::add(const TopologyTally& other) {
    usedVertices += other.usedVertices;
    edges += other.edges;
    faces += other.faces;
    collapsedFaces += other.collapsedFaces;
    manifold = manifold && other.manifold;
}

namespace {

// A face round vertex `from`, (from, to, next): the edge from -> to leaving it, the
// step to -> next of its link, and the edge next -> from entering it.
struct Step {
    std::uint32_t to = 0;
    std::uint32_t next = 0;
    bool operator<(const Step& other) const { return to < other.to; }
};

// Settles vertex `from` from the steps of every face round it.
void settle(std::uint32_t from, Step* first, Step* last, TopologyTally& tally) {
    if (first == last) {
        return;
    }
    ++tally.usedVertices;
    std::sort(first, last);
    bool edgesOnce = true;
    for (Step* e = first; e != last; ++e) {
        if (e != first && e->to == (e - 1)->to) {
            edgesOnce = false;
            continue;
        }
        // The edges to -> from: the faces whose step ends at `to`.
        int reverse = 0;
        for (const Step* s = first; s != last; ++s) {
            reverse += s->next == e->to ? 1 : 0;
        }
        if (reverse != 1 || (e + 1 != last && (e + 1)->to == e->to)) {
            edgesOnce = false;
        }
        // An edge met only one way is counted here; one met both ways once, from its
        // lower end.
        if (reverse == 0 || from < e->to) {
            ++tally.edges;
        }
    }
    if (!edgesOnce) {
        tally.manifold = false;
        return;
    }
    // Every edge met once each way: the link's steps go from every neighbour to exactly
    // one other. One fan is one cycle through all of them.
    std::uint32_t at = first->next;
    std::ptrdiff_t length = 1;
    while (at != first->to) {
        at = std::lower_bound(first, last, Step{at, 0})->next;
        ++length;
    }
    if (length != last - first) {
        tally.manifold = false;
    }
}

// The steps of `faces` round the vertices [low, high), grouped by vertex: start[v - low]
// is where vertex v's begin.
void gatherSteps(const Face* faces, std::size_t count, std::uint32_t low, std::uint32_t high,
                 std::vector<std::uint32_t>& start, std::vector<Step>& steps) {
    const std::size_t n = std::size_t(high - low);
    start.assign(n + 1, 0);
    for (std::size_t f = 0; f < count; ++f) {
        for (const std::uint32_t v : faces[f]) {
            if (v >= low && v < high) {
                ++start[v - low + 1];
            }
        }
    }
    for (std::size_t v = 0; v < n; ++v) {
        start[v + 1] += start[v];
    }
    steps.resize(start[n]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t f = 0; f < count; ++f) {
        const Face& face = faces[f];
        for (int j = 0; j < 3; ++j) {
            const std::uint32_t v = face[std::size_t(j)];
            if (v >= low && v < high) {
                steps[fill[v - low]++] =
                    Step{face[std::size_t((j + 1) % 3)], face[std::size_t((j + 2) % 3)]};
            }
        }
    }
}

void settleRange(const Face* faces, std::size_t count, std::uint32_t low, std::uint32_t high,
                 TopologyTally& tally) {
    std::vector<std::uint32_t> start;
    std::vector<Step> steps;
    gatherSteps(faces, count, low, high, start, steps);
    for (std::uint32_t v = low; v < high; ++v) {
        settle(v, steps.data() + start[v - low], steps.data() + start[v - low + 1], tally);
    }
}

} // namespace

void StreamedTopology::add(const Face* faces, std::size_t count, bool counted) {
    for (std::size_t f = 0; f < count; ++f) {
        if (isCollapsed(faces[f])) {
            tally_.collapsedFaces += counted ? 1 : 0;
            continue;
        }
        if (std::max({faces[f][0], faces[f][1], faces[f][2]}) < settled_) {
            continue;
        }
        tally_.faces += counted ? 1 : 0;
        pending_.push_back(faces[f]);
    }
}

void StreamedTopology::settleBelow(std::uint32_t v) {
    if (v <= settled_) {
        return;
    }
    settleRange(pending_.data(), pending_.size(), settled_, v, tally_);
    settled_ = v;
    // Only the faces that name a vertex still to be settled are kept.
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [v](const Face& f) {
                                      return std::max({f[0], f[1], f[2]}) < v;
                                  }),
                   pending_.end());
}

void StreamedTopology::settleAll() {
    std::uint32_t high = settled_;
    for (const Face& f : pending_) {
        high = std::max(high, std::max({f[0], f[1], f[2]}) + 1);
    }
    settleBelow(high);
}

std::vector<Face> StreamedTopology::facesFrom(std::uint32_t v) const {
    std::vector<Face> from;
    for (const Face& f : pending_) {
        if (std::max({f[0], f[1], f[2]}) >= v) {
            from.push_back(f);
        }
    }
    return from;
}

TopologyTally meshTopology(const IndexedMesh& mesh) {
    TopologyTally tally;
    std::vector<Face> faces;
    faces.reserve(mesh.faces.size());
    for (const Face& f : mesh.faces) {
        if (isCollapsed(f)) {
            ++tally.collapsedFaces;
        } else {
            ++tally.faces;
            faces.push_back(f);
        }
    }
    settleRange(faces.data(), faces.size(), 0, std::uint32_t(mesh.vertices.size()), tally);
    return tally;
}

void PositionBounds::add(const Vertex* vertices, std::size_t count, Precision precision) {
    for (std::size_t i = 0; i < count; ++i) {
        const Vertex w = asWritten(vertices[i], precision);
        const double v[3] = {w.x, w.y, w.z};
        if (!any) {
            std::copy(v, v + 3, low);
            std::copy(v, v + 3, high);
            any = true;
        }
        for (int c = 0; c < 3; ++c) {
            low[c] = std::min(low[c], v[c]);
            high[c] = std::max(high[c], v[c]);
        }
        largest = std::max({largest, std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
    }
}

void PositionBounds::add(const PositionBounds& other) {
    if (!other.any) {
        return;
    }
    for (int c = 0; c < 3; ++c) {
        low[c] = any ? std::min(low[c], other.low[c]) : other.low[c];
        high[c] = any ? std::max(high[c], other.high[c]) : other.high[c];
    }
    largest = std::max(largest, other.largest);
    any = true;
}

SurfaceSums::SurfaceSums(const PositionBounds& bounds, bool closed, Precision precision)
    : precision_(precision) {
    // (A mesh with a coordinate beyond double, a float file's infinity, is measured as
    // it is: its figures are not numbers, and the file is refused.)
    const double largest = bounds.largest;
    const bool scale =
        std::isfinite(largest) && (largest > 0x1p200 || (largest > 0.0 && largest < 0x1p-200));
    exponent_ = scale ? std::ilogb(largest) : 0;
    if (!closed || !bounds.any) {
        return;
    }
    const double* low = bounds.low;
    const double* high = bounds.high;
    const double size = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    bool near = true;
    for (int c = 0; c < 3; ++c) {
        near = near && low[c] - size <= 0.0 && 0.0 <= high[c] + size;
    }
    if (near) {
        return;
    }
    for (int c = 0; c < 3; ++c) {
        apex_[c] = std::ldexp(0.5 * low[c] + 0.5 * high[c], -exponent_);
    }
}

namespace {

using Vec3 = std::array<double, 3>;

Vec3 minus(const Vec3& a, const Vec3& b) {
    return Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 cross(const Vec3& a, const Vec3& b) {
    return Vec3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

} // namespace

template <typename Corner> void SurfaceSums::sum(std::size_t faces, Corner corner) {
    const auto scaled = [this](const Vertex& v) {
        const Vertex w = asWritten(v, precision_);
        return Vec3{std::ldexp(w.x, -exponent_), std::ldexp(w.y, -exponent_),
                    std::ldexp(w.z, -exponent_)};
    };
    const Vec3 origin{apex_[0], apex_[1], apex_[2]};
    for (std::size_t f = 0; f < faces; ++f) {
        const Vec3 a = scaled(corner(f, 0));
        const Vec3 b = scaled(corner(f, 1));
        const Vec3 c = scaled(corner(f, 2));
        const Vec3 n = cross(minus(b, a), minus(c, a));
        area_ += 0.5 * std::sqrt(dot(n, n));
        const Vec3 ra = minus(a, origin);
        volume_ += dot(ra, cross(minus(b, origin), minus(c, origin))) / 6.0;
    }
}

void SurfaceSums::add(const Vertex* corners, std::size_t faces) {
    sum(faces, [corners](std::size_t f, int j) { return corners[3 * f + std::size_t(j)]; });
}

void SurfaceSums::add(const Vertex* vertices, const Face* faces, std::size_t count) {
    sum(count,
        [vertices, faces](std::size_t f, int j) { return vertices[faces[f][std::size_t(j)]]; });
}

void SurfaceSums::resume(double area, double volume) {
    area_ = area;
    volume_ = volume;
}

double SurfaceSums::area() const {
    return std::ldexp(area_, 2 * exponent_);
}

double SurfaceSums::volume() const {
    return std::ldexp(volume_, 3 * exponent_);
}
