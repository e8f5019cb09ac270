// Each label's surface out of the joint mesh: its faces found through one table
// sorted by label, its vertices renumbered in the joint mesh's order.
#include "mesh/label_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t frontBit = std::uint32_t(1) << 31;

} // namespace

LabelSurfaces::LabelSurfaces(const LabelMesh& mesh, const std::vector<std::int32_t>& labels,
                             const ParallelFor& parallel)
    : mesh_(mesh), labels_(labels), start_(labels.size() + 1, 0) {
    // Where each label stands in labels_, found by sorted search.
    std::vector<std::pair<std::int32_t, std::uint32_t>> order;
    order.reserve(labels_.size());
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        order.emplace_back(labels_[i], std::uint32_t(i));
    }
    std::sort(order.begin(), order.end());
    // The slot of a label, or -1. Neighbouring faces mostly separate the same labels:
    // the last two found are tried first (a face's back, then its front).
    struct Finder {
        const std::vector<std::pair<std::int32_t, std::uint32_t>>& order;
        std::int32_t lastLabel[2] = {0, 0};
        std::int64_t lastSlot[2] = {-2, -2};
        std::int64_t operator()(std::int32_t label) {
            for (int k = 0; k < 2; ++k) {
                if (lastSlot[k] != -2 && label == lastLabel[k]) {
                    return lastSlot[k];
                }
            }
            const auto at = std::lower_bound(order.begin(), order.end(),
                                             std::make_pair(label, std::uint32_t(0)));
            lastLabel[1] = lastLabel[0];
            lastSlot[1] = lastSlot[0];
            lastLabel[0] = label;
            lastSlot[0] = at != order.end() && at->first == label ? std::int64_t(at->second) : -1;
            return lastSlot[0];
        }
    };
    // Counted, then placed, each face in the surfaces of both its labels, in pieces of
    // the faces: every piece's count of each label, then each label's faces of piece p
    // placed after those of the pieces before it, so that each label's faces keep the
    // joint mesh's order however the pieces were shared out.
    const std::size_t faces = mesh.sides.size();
    const std::size_t pieces =
        labels_.empty() ? 1 : std::max<std::size_t>(1, std::min<std::size_t>(64, faces / 4096));
    auto pieceStart = [&](std::size_t p) { return faces * p / pieces; };
    std::vector<std::uint32_t> count(pieces * labels_.size(), 0);
    auto each = [&](std::size_t p, auto&& take) {
        Finder find{order};
        for (std::size_t f = pieceStart(p); f < pieceStart(p + 1); ++f) {
            const std::int64_t back = find(mesh.sides[f].back);
            if (back >= 0) {
                take(std::size_t(back), std::uint32_t(f));
            }
            const std::int64_t front = find(mesh.sides[f].front);
            if (front >= 0) {
                take(std::size_t(front), std::uint32_t(f) | frontBit);
            }
        }
    };
    auto run = [&](const std::function<void(std::size_t)>& body) {
        if (parallel) {
            parallel(pieces, body);
        } else {
            for (std::size_t p = 0; p < pieces; ++p) {
                body(p);
            }
        }
    };
    run([&](std::size_t p) {
        std::uint32_t* mine = count.data() + p * labels_.size();
        each(p, [&](std::size_t label, std::uint32_t) { ++mine[label]; });
    });
    // Then each piece's count becomes where its faces of the label go.
    std::uint32_t at = 0;
    for (std::size_t label = 0; label < labels_.size(); ++label) {
        start_[label] = at;
        for (std::size_t p = 0; p < pieces; ++p) {
            const std::uint32_t n = count[p * labels_.size() + label];
            count[p * labels_.size() + label] = at;
            at += n;
        }
    }
    start_[labels_.size()] = at;
    faceOf_.resize(at);
    run([&](std::size_t p) {
        std::uint32_t* fill = count.data() + p * labels_.size();
        each(p, [&](std::size_t label, std::uint32_t face) { faceOf_[fill[label]++] = face; });
    });
}

namespace {

// The numbers of one surface's vertices among the joint mesh's, by open addressing
// in a table with more slots than the surface has corners (about six for each of its
// vertices, which a closed surface has half as many as faces): its memory follows the
// surface, not the joint mesh, so that surfaces can be made on several threads.
class VertexNumbers {
public:
    explicit VertexNumbers(std::size_t corners) {
        std::size_t size = 16;
        while (size <= corners) {
            size *= 2;
        }
        slots_.assign(size, Slot{empty, 0});
        mask_ = size - 1;
    }
    // The slot of joint vertex v, taken when new (`fresh` then says so).
    std::uint32_t slotOf(std::uint32_t v, bool& fresh) {
        std::size_t i = std::size_t(v) & mask_;
        while (slots_[i].vertex != v && slots_[i].vertex != empty) {
            i = (i + 1) & mask_;
        }
        fresh = slots_[i].vertex == empty;
        slots_[i].vertex = v;
        return std::uint32_t(i);
    }
    std::uint32_t& number(std::uint32_t slot) { return slots_[slot].number; }

private:
    static constexpr std::uint32_t empty = 0xffffffffu;
    struct Slot {
        std::uint32_t vertex;
        std::uint32_t number;
    };
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

} // namespace

IndexedMesh LabelSurfaces::surface(std::size_t i, bool normals) const {
    IndexedMesh out;
    // The joint mesh's vertices this label uses, in the joint mesh's order, each
    // numbered here.
    const std::size_t faces = start_[i + 1] - start_[i];
    VertexNumbers numbers(3 * faces);
    // Each corner's slot, and each vertex with its slot as first met.
    std::vector<std::uint32_t> corners;
    corners.reserve(3 * faces);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> used;
    for (std::uint32_t e = start_[i]; e < start_[i + 1]; ++e) {
        for (std::uint32_t v : mesh_.faces[faceOf_[e] & ~frontBit]) {
            bool fresh = false;
            corners.push_back(numbers.slotOf(v, fresh));
            if (fresh) {
                used.emplace_back(v, corners.back());
            }
        }
    }
    std::sort(used.begin(), used.end());
    out.vertices.reserve(used.size());
    for (std::size_t k = 0; k < used.size(); ++k) {
        numbers.number(used[k].second) = std::uint32_t(k);
        out.vertices.push_back(mesh_.vertices[used[k].first]);
    }
    out.faces.reserve(faces);
    for (std::size_t f = 0; f < faces; ++f) {
        const std::array<std::uint32_t, 3> mine{numbers.number(corners[3 * f]),
                                                numbers.number(corners[3 * f + 1]),
                                                numbers.number(corners[3 * f + 2])};
        out.faces.push_back(facingOutOf(mine, (faceOf_[start_[i] + f] & frontBit) != 0));
    }
    if (normals) {
        // Each face's cross product, which is twice its area along its normal, summed
        // at its corners, then made unit.
        std::vector<double> sum(3 * out.vertices.size(), 0.0);
        for (const auto& f : out.faces) {
            const Vertex& a = out.vertices[f[0]];
            const Vertex& b = out.vertices[f[1]];
            const Vertex& c = out.vertices[f[2]];
            const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
            const double v[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
            const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                 u[0] * v[1] - u[1] * v[0]};
            for (std::uint32_t corner : f) {
                for (int a3 = 0; a3 < 3; ++a3) {
                    sum[3 * corner + std::size_t(a3)] += n[a3];
                }
            }
        }
        out.normals.resize(out.vertices.size());
        for (std::size_t v = 0; v < out.vertices.size(); ++v) {
            const double* n = &sum[3 * v];
            const double length = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
            out.normals[v] = length > 0.0 ? Point{single(n[0] / length), single(n[1] / length),
                                                  single(n[2] / length)}
                                          : Point{0.0f, 0.0f, 0.0f};
        }
    }
    return out;
}
