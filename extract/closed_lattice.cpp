// The closed extraction: the padded lattice through the lattice pass, then the
// vertices the edge and corner cells leave at one position merged, each merge an edge
// contraction taken only where the link condition holds.
#include "extract/closed_lattice.h"

#include "extract/lattice_frame.h"
#include "field/padded_lattice.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// A position as a key: its three doubles' bits, with -0 taken as +0 (the two compare
// equal, and the crossings on edges of no length may have either).
struct PositionKey {
    std::uint64_t bits[3] = {0, 0, 0};
    explicit PositionKey(const Vertex& v) {
        // Under the default rounding, adding +0.0 turns -0 into +0 and leaves other numbers as
        // they are. After that, equal coordinates have equal bits, so comparing and hashing can
        // both work on the bits alone.
        const double c[3] = {v.x + 0.0, v.y + 0.0, v.z + 0.0};
        std::memcpy(bits, c, sizeof bits);
    }
    bool operator==(const PositionKey& other) const {
        return bits[0] == other.bits[0] && bits[1] == other.bits[1] && bits[2] == other.bits[2];
    }
};

struct PositionHash {
    // Mixes whole 64-bit words in the FNV manner. The shift is needed because a multiplication
    // carries only upwards: short coordinates such as 1.0 or 2.5 differ only in their high bits,
    // and without it those differences would never reach the low bits of the hash.
    std::size_t operator()(const PositionKey& k) const {
        std::uint64_t h = 1469598103934665603ull;
        for (const std::uint64_t b : k.bits) {
            h = (h ^ b) * 1099511628211ull;
            h ^= h >> 29;
        }
        return std::size_t(h);
    }
};

// The world positions of the sample points on the volume's twelve edges, as the
// lattice pass computes the positions of the crossings that lie on them.
std::unordered_set<PositionKey, PositionHash> edgePositions(const LatticeGeometry& g) {
    const LatticeFrame frame(g);
    std::unordered_set<PositionKey, PositionHash> edges;
    // Three axes times two ends of each of the other two axes give the twelve edges. A volume
    // corner is reached once from each axis, and the set keeps it once.
    for (int along = 0; along < 3; ++along) {
        const int a = (along + 1) % 3;
        const int b = (along + 2) % 3;
        for (const double u : {g.coordinate[a].front(), g.coordinate[a].back()}) {
            for (const double v : {g.coordinate[b].front(), g.coordinate[b].back()}) {
                for (const double t : g.coordinate[along]) {
                    double at[3];
                    at[along] = t;
                    at[a] = u;
                    at[b] = v;
                    // The lookup is bit for bit, with no tolerance, so these positions have to
                    // come from the same frame arithmetic as the mesh's vertices; another order of
                    // operations could miss by one rounding.
                    edges.insert(PositionKey(frame.world(at[0], at[1], at[2])));
                }
            }
        }
    }
    return edges;
}

// Contracts the edges between vertices at one edge position, in face order, where the
// link condition holds. Returns the faces that collapsed (marked in `dead`).
std::int64_t mergeEdgeVertices(IndexedMesh& mesh, const LatticeGeometry& inner,
                               std::vector<bool>& dead) {
    const auto edges = edgePositions(inner);
    std::vector<bool> candidate(mesh.vertices.size(), false);
    bool any = false;
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
        candidate[v] = edges.count(PositionKey(mesh.vertices[v])) != 0;
        any = any || candidate[v];
    }
    // Sized before the early return, so the caller gets one flag per face even when nothing can
    // merge.
    dead.assign(mesh.faces.size(), false);
    if (!any) {
        return 0;
    }
    // The faces round every candidate vertex.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> faces;
    // Only candidates get a list. The lists may keep dead faces, so each reader checks `dead`
    // first.
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        for (const std::uint32_t v : mesh.faces[f]) {
            if (candidate[v]) {
                faces[v].push_back(std::uint32_t(f));
            }
        }
    }
    // Collects the distinct vertices that share a live face with v, in ascending order, as
    // set_intersection and the comparison with `link` both require.
    auto neighbours = [&](std::uint32_t v, std::vector<std::uint32_t>& out) {
        out.clear();
        for (const std::uint32_t f : faces[v]) {
            if (!dead[f]) {
                for (const std::uint32_t w : mesh.faces[f]) {
                    if (w != v) {
                        out.push_back(w);
                    }
                }
            }
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    };
    std::vector<std::uint32_t> nk;
    std::vector<std::uint32_t> nd;
    std::vector<std::uint32_t> common;
    std::vector<std::uint32_t> link;
    // Contracts drop into keep when sound.
    auto contract = [&](std::uint32_t keep, std::uint32_t drop) {
        link.clear();
        std::vector<std::uint32_t> shared;
        for (const std::uint32_t f : faces[drop]) {
            if (dead[f]) {
                continue;
            }
            const auto& t = mesh.faces[f];
            if (t[0] == keep || t[1] == keep || t[2] == keep) {
                shared.push_back(f);
                for (const std::uint32_t w : t) {
                    if (w != keep && w != drop) {
                        link.push_back(w);
                    }
                }
            }
        }
        std::sort(link.begin(), link.end());
        link.erase(std::unique(link.begin(), link.end()), link.end());
        neighbours(keep, nk);
        neighbours(drop, nd);
        common.clear();
        std::set_intersection(nk.begin(), nk.end(), nd.begin(), nd.end(),
                              std::back_inserter(common));
        // The link condition: exactly two live faces on the edge, with two different third
        // corners, and no other common neighbour. For keep 4 and drop 9 with faces (4, 9, 2) and
        // (9, 4, 7), `link` is {2, 7}. If vertex 5 also neighbours both, `common` is {2, 5, 7} and
        // the merge is refused, since edges 4-5 and 9-5 would fall together. An edge with a single
        // face is refused too.
        if (shared.size() != 2 || link.size() != 2 || common != link) {
            return std::int64_t(0);
        }
        // Marked before the faces of `drop` are moved, so that these two are neither rewritten
        // with `keep` twice nor added to its list.
        for (const std::uint32_t f : shared) {
            dead[f] = true;
        }
        std::vector<std::uint32_t>& kept = faces[keep];
        for (const std::uint32_t f : faces[drop]) {
            if (!dead[f]) {
                for (std::uint32_t& w : mesh.faces[f]) {
                    w = w == drop ? keep : w;
                }
                kept.push_back(f);
            }
        }
        faces[drop].clear();
        return std::int64_t(shared.size());
    };
    std::int64_t collapsed = 0;
    // A contraction changes the neighbours around it and may let an edge refused earlier pass, so
    // the passes repeat until one changes nothing. Each success kills two faces, which bounds the
    // loop.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            // `dead[f]` is tested again for each edge because contracting one edge of this face
            // kills the face itself.
            for (int e = 0; e < 3 && !dead[f]; ++e) {
                const std::uint32_t a = mesh.faces[f][std::size_t(e)];
                const std::uint32_t b = mesh.faces[f][std::size_t((e + 1) % 3)];
                if (a != b && candidate[a] && candidate[b] &&
                    PositionKey(mesh.vertices[a]) == PositionKey(mesh.vertices[b])) {
                    // The lower number survives, whichever way round the face names the edge.
                    const std::int64_t n = contract(std::min(a, b), std::max(a, b));
                    collapsed += n;
                    changed = changed || n > 0;
                }
            }
        }
    }
    return collapsed;
}

// The mesh without its dead faces and the vertices only they used, renumbered in order.
void compact(IndexedMesh& mesh, const std::vector<bool>& dead) {
    std::vector<std::uint32_t> renumber(mesh.vertices.size(), 0);
    std::vector<bool> used(mesh.vertices.size(), false);
    std::size_t kept = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        if (!dead[f]) {
            for (const std::uint32_t v : mesh.faces[f]) {
                used[v] = true;
            }
            // Moving in place is sound because `kept` never passes f; the vertices below rely on
            // the same with `next` and v.
            mesh.faces[kept++] = mesh.faces[f];
        }
    }
    mesh.faces.resize(kept);
    std::uint32_t next = 0;
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
        if (used[v]) {
            mesh.vertices[next] = mesh.vertices[v];
            if (!mesh.normals.empty()) {
                mesh.normals[next] = mesh.normals[v];
            }
            // With vertex 2 of five unused, 3 becomes 2 and 4 becomes 3. An unused vertex keeps
            // the entry 0, which no remaining face reads.
            renumber[v] = next++;
        }
    }
    mesh.vertices.resize(next);
    if (!mesh.normals.empty()) {
        mesh.normals.resize(next);
    }
    for (auto& face : mesh.faces) {
        face = {renumber[face[0]], renumber[face[1]], renumber[face[2]]};
    }
}

} // namespace

LatticeResult extractClosed(const LatticeGeometry& geometry, const PlaneSampler& sample,
                            const LatticeOptions& options) {
    const LatticeGeometry padded = padLattice(geometry, PaddingPlace::AtTheBorder);
    LatticeResult result = extractLattice(
        padded, padSampler(sample, geometry, outsideValue(options.insideAbove)), options);
    std::vector<bool> dead;
    // Takes the unpadded geometry: the padding repeats the border's coordinates, so the volume's
    // edges lie at the same positions in both.
    const std::int64_t collapsed = mergeEdgeVertices(result.mesh, geometry, dead);
    // Every merge collapses faces, so a count of zero means the mesh is untouched and needs no
    // renumbering.
    if (collapsed > 0) {
        compact(result.mesh, dead);
        result.collapsedTriangles += collapsed;
        result.borderTriangles -= collapsed;
    }
    return result;
}
