// The label pass: a census of the samples, then every cube of the padded lattice cut
// into its six tetrahedra and each tetrahedron's interfaces made as label_pass.h
// says, slab by slab; vertices named by their element and numbered in that order.
#include "extract/label_pass.h"

#include "extract/lattice_frame.h"
#include "extract/slab_runner.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A cube's corners are numbered by their offsets as bits: x 1, y 2, z 4.
int cornerAxis(int corner, int axis) {
    return (corner >> axis) & 1;
}

// The six tetrahedra of a cube, each as the corners 0, a, a|b and 7 for one order
// (a, b, c) of the axes' bits.
constexpr int tetraCorners[6][4] = {{0, 1, 3, 7}, {0, 1, 5, 7}, {0, 2, 3, 7},
                                    {0, 2, 6, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

// The elements a vertex sits on, by the offsets of their corners from the element's
// least corner (its home): the 7 edges 0-d, the 12 triangles 0-d1-d2 with d1 inside
// d2, and the 6 tetrahedra of the cube.
constexpr int edgeTypes = 7;
constexpr int triangleTypes = 12;
constexpr int elementTypes = edgeTypes + triangleTypes + 6;

struct ElementTable {
    // triangleType[d1][d2]: the type of triangle 0-d1-d2 (from edgeTypes on), or -1.
    int triangleType[8][8] = {};
    // The sum of each type's corner offsets per axis, and its number of corners.
    int sum[elementTypes][3] = {};
    int corners[elementTypes] = {};

    ElementTable() {
        for (auto& row : triangleType) {
            for (int& t : row) {
                t = -1;
            }
        }
        auto add = [this](int type, std::initializer_list<int> offsets) {
            corners[type] = int(offsets.size());
            for (int c : offsets) {
                for (int a = 0; a < 3; ++a) {
                    sum[type][a] += cornerAxis(c, a);
                }
            }
        };
        for (int d = 1; d < 8; ++d) {
            add(d - 1, {0, d});
        }
        int next = edgeTypes;
        for (int d2 = 1; d2 < 8; ++d2) {
            for (int d1 = 1; d1 < 8; ++d1) {
                if ((d1 & d2) == d1 && d1 != d2) {
                    triangleType[d1][d2] = next;
                    add(next++, {0, d1, d2});
                }
            }
        }
        assert(next == edgeTypes + triangleTypes);
        for (int t = 0; t < 6; ++t) {
            add(next + t, {0, tetraCorners[t][1], tetraCorners[t][2], 7});
        }
    }
};

const ElementTable& elements() {
    static const ElementTable table;
    return table;
}

// The padded lattice: one layer of background around the samples.
struct Padded {
    std::int64_t n[3] = {0, 0, 0};    // samples per axis
    std::int64_t size[3] = {0, 0, 0}; // padded points per axis, n + 2
    std::int64_t planePoints = 0;     // size[0] * size[1]

    explicit Padded(const LatticeGeometry& geometry) {
        for (int a = 0; a < 3; ++a) {
            n[a] = geometry.size[a];
            size[a] = n[a] + 2;
        }
        planePoints = size[0] * size[1];
    }
    // The name of the element of `type` whose least corner is padded point (x, y, z).
    std::uint64_t key(std::int64_t x, std::int64_t y, std::int64_t z, int type) const {
        return std::uint64_t(((z * size[1] + y) * size[0] + x) * elementTypes + type);
    }
    std::int64_t layerOf(std::uint64_t key) const {
        return std::int64_t(key / std::uint64_t(elementTypes)) / planePoints;
    }
};

std::string position(std::int64_t i, std::int64_t j, std::int64_t k) {
    return "(" + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) + ")";
}

std::string shown(double v) {
    char text[40] = {};
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Why a sample is no label, or "" when it is one.
std::string labelFault(double v) {
    if (!(v == std::floor(v))) {
        return "is not a whole number, so no label";
    }
    if (v < double(std::numeric_limits<std::int32_t>::min()) ||
        v > double(std::numeric_limits<std::int32_t>::max())) {
        return "is beyond 32-bit integers, which the labels of a mesh file hold";
    }
    return "";
}

// Counts of labels, counted in runs so that the map is seldom looked into.
class Tally {
public:
    void add(std::int32_t label, std::int64_t count) {
        if (count > 0) {
            counts_[label] += count;
        }
    }
    const std::unordered_map<std::int32_t, std::int64_t>& counts() const { return counts_; }
    std::size_t size() const { return counts_.size(); }

private:
    std::unordered_map<std::int32_t, std::int64_t> counts_;
};

[[noreturn]] void tooManyLabels() {
    throw LabelRefusal("more than " + std::to_string(maxLabels) +
                       " labels beside the background: at most that many are extracted at once");
}

} // namespace

std::vector<LabelCount> takeCensus(const LatticeGeometry& geometry, const PlaneSampler& sample,
                                   std::int32_t background, int threads) {
    const std::int64_t nx = geometry.size[0];
    const std::int64_t ny = geometry.size[1];
    const std::int64_t nz = geometry.size[2];
    const std::int64_t planeSize = nx * ny;
    const SlabPlan plan = planSlabs(threads, nz, std::max<std::int64_t>(1, planeSize * 8));
    // Each slab stops at its first fault; the first slab with one has the first.
    std::vector<std::int64_t> faultAt(std::size_t(plan.slabs), -1);
    std::vector<std::string> fault(std::size_t(plan.slabs));
    std::vector<Tally> tallies(std::size_t(plan.slabs));
    const std::size_t limit = std::size_t(maxLabels) + 1;
    forEachSlab(
        plan, [&] { return std::vector<double>(std::size_t(planeSize)); },
        [&](std::int64_t s, std::vector<double>& values) {
            Tally& tally = tallies[std::size_t(s)];
            for (std::int64_t k = plan.start(s); k < plan.start(s + 1); ++k) {
                sample(k, values.data());
                std::int64_t i = 0;
                while (i < planeSize) {
                    const double v = values[std::size_t(i)];
                    const std::string why = labelFault(v);
                    if (!why.empty()) {
                        faultAt[std::size_t(s)] = k * planeSize + i;
                        fault[std::size_t(s)] =
                            "sample " + shown(v) + " at " + position(i % nx, i / nx, k) + " " + why;
                        return;
                    }
                    std::int64_t j = i + 1;
                    while (j < planeSize && values[std::size_t(j)] == v) {
                        ++j;
                    }
                    tally.add(std::int32_t(v), j - i);
                    i = j;
                }
                if (tally.size() > limit) {
                    // The slab alone has too many; the merge says so.
                    return;
                }
            }
        });
    for (std::size_t s = 0; s < fault.size(); ++s) {
        if (faultAt[s] >= 0) {
            throw LabelRefusal(fault[s]);
        }
    }
    std::unordered_map<std::int32_t, std::int64_t> all;
    for (const Tally& tally : tallies) {
        for (const auto& entry : tally.counts()) {
            all[entry.first] += entry.second;
            if (all.size() > limit) {
                tooManyLabels();
            }
        }
    }
    std::vector<LabelCount> census;
    census.reserve(all.size());
    for (const auto& entry : all) {
        census.push_back(LabelCount{entry.first, entry.second});
    }
    std::sort(census.begin(), census.end(),
              [](const LabelCount& a, const LabelCount& b) { return a.label < b.label; });
    const std::size_t others = census.size() - (all.count(background) != 0 ? 1 : 0);
    if (others > std::size_t(maxLabels)) {
        tooManyLabels();
    }
    return census;
}

namespace {

// A vertex of a tetrahedron's surfaces: its element's name, and its position
// relative to the cube's least corner in twelfths of a cell, exact.
struct Spot {
    std::uint64_t key = 0;
    int at[3] = {0, 0, 0};
};

struct SlabOutput {
    // Every vertex name the slab used, ascending; the first `owned` are homed in its
    // own layers, the rest on the next slab's first layer.
    std::vector<std::uint64_t> keys;
    std::size_t owned = 0;
    std::vector<std::array<std::uint32_t, 3>> faces; // indices into keys
    std::vector<LabelSides> sides;
};

// The triangles of one slab's cubes, from two padded planes of labels at a time.
class SlabCutter {
public:
    SlabCutter(const Padded& padded, bool reversed, SlabOutput& out)
        : padded_(padded), reversed_(reversed), out_(out) {}

    // The cubes whose least corner is in padded plane z, between planes `low` and
    // `high` (padded planes z and z + 1).
    void cutLayer(std::int64_t z, const std::int32_t* low, const std::int32_t* high) {
        const std::int64_t sx = padded_.size[0];
        for (std::int64_t y = 0; y + 1 < padded_.size[1]; ++y) {
            const std::int32_t* rows[4] = {low + y * sx, low + (y + 1) * sx, high + y * sx,
                                           high + (y + 1) * sx};
            for (std::int64_t x = 0; x + 1 < sx; ++x) {
                const std::int32_t l0 = rows[0][x];
                if (rows[0][x + 1] == l0 && rows[1][x] == l0 && rows[1][x + 1] == l0 &&
                    rows[2][x] == l0 && rows[2][x + 1] == l0 && rows[3][x] == l0 &&
                    rows[3][x + 1] == l0) {
                    continue;
                }
                std::int32_t label[8];
                for (int c = 0; c < 8; ++c) {
                    label[c] = rows[(c >> 1) & 3][x + (c & 1)];
                }
                cutCube(x, y, z, label);
            }
        }
    }

private:
    void cutCube(std::int64_t x, std::int64_t y, std::int64_t z, const std::int32_t label[8]) {
        x_ = x;
        y_ = y;
        z_ = z;
        for (int t = 0; t < 6; ++t) {
            const int* c = tetraCorners[t];
            const std::int32_t l[4] = {label[c[0]], label[c[1]], label[c[2]], label[c[3]]};
            const int kinds = distinct(l, 4);
            if (kinds == 2) {
                twoLabels(t, l);
            } else if (kinds > 2) {
                cone(t, l);
            }
        }
    }

    static int distinct(const std::int32_t* l, int n) {
        int kinds = 0;
        for (int i = 0; i < n; ++i) {
            bool seen = false;
            for (int j = 0; j < i; ++j) {
                seen = seen || l[j] == l[i];
            }
            kinds += seen ? 0 : 1;
        }
        return kinds;
    }

    // An element of the cube, by its corners (ascending, each inside the next).
    Spot spot(std::initializer_list<int> corners) const {
        const int* first = corners.begin();
        const int home = *first;
        int type = 0;
        const int n = int(corners.size());
        if (n == 2) {
            type = (first[1] ^ home) - 1;
        } else if (n == 3) {
            type = elements().triangleType[first[1] ^ home][first[2] ^ home];
        } else {
            type = edgeTypes + triangleTypes + tetra_;
        }
        Spot s;
        s.key = padded_.key(x_ + cornerAxis(home, 0), y_ + cornerAxis(home, 1),
                            z_ + cornerAxis(home, 2), type);
        for (int a = 0; a < 3; ++a) {
            int sum = 0;
            for (int c : corners) {
                sum += cornerAxis(c, a);
            }
            s.at[a] = sum * (12 / n);
        }
        return s;
    }
    Spot midpoint(int a, int b) const { return a < b ? spot({a, b}) : spot({b, a}); }

    // The triangle p q r between the label of corner `inside` and `outside`,
    // oriented out of the former.
    void emit(Spot p, Spot q, Spot r, int inside, std::int32_t in, std::int32_t out) {
        long long u[3];
        long long v[3];
        long long w[3];
        for (int a = 0; a < 3; ++a) {
            u[a] = q.at[a] - p.at[a];
            v[a] = r.at[a] - p.at[a];
            w[a] = 12 * cornerAxis(inside, a) - p.at[a];
        }
        const long long det = u[0] * (v[1] * w[2] - v[2] * w[1]) -
                              u[1] * (v[0] * w[2] - v[2] * w[0]) +
                              u[2] * (v[0] * w[1] - v[1] * w[0]);
        assert(det != 0);
        // The inside corner must lie behind the face; a mirroring frame turns it
        // round once more, and the lower label is made the back.
        if (((det > 0) != reversed_) != (in > out)) {
            std::swap(q, r);
        }
        out_.keys.push_back(p.key);
        out_.keys.push_back(q.key);
        out_.keys.push_back(r.key);
        out_.sides.push_back(in < out ? LabelSides{in, out} : LabelSides{out, in});
    }

    // Two labels: marching tetrahedra at the half level.
    void twoLabels(int t, const std::int32_t l[4]) {
        const int* c = tetraCorners[t];
        int same = 0;
        for (int i = 1; i < 4; ++i) {
            same += l[i] == l[0] ? 1 : 0;
        }
        if (same == 1) {
            // Two against two: p, q against r, s.
            int p = 0;
            int q = 0;
            int rs[2] = {0, 0};
            int nrs = 0;
            for (int i = 1; i < 4; ++i) {
                if (l[i] == l[0]) {
                    q = i;
                } else {
                    rs[nrs++] = i;
                }
            }
            const int r = rs[0];
            const int s = rs[1];
            const Spot pr = midpoint(c[p], c[r]);
            const Spot ps = midpoint(c[p], c[s]);
            const Spot qs = midpoint(c[q], c[s]);
            const Spot qr = midpoint(c[q], c[r]);
            emit(pr, ps, qs, c[p], l[p], l[r]);
            emit(pr, qs, qr, c[p], l[p], l[r]);
            return;
        }
        // One against three.
        int lone = 0;
        if (same == 2) {
            for (int i = 1; i < 4; ++i) {
                lone = l[i] != l[0] ? i : lone;
            }
        }
        int others[3];
        int n = 0;
        for (int i = 0; i < 4; ++i) {
            if (i != lone) {
                others[n++] = i;
            }
        }
        emit(midpoint(c[lone], c[others[0]]), midpoint(c[lone], c[others[1]]),
             midpoint(c[lone], c[others[2]]), c[lone], l[lone], l[others[0]]);
    }

    // Three or four labels: the cone from the centroid over the faces' traces.
    void cone(int t, const std::int32_t l[4]) {
        const int* c = tetraCorners[t];
        tetra_ = t;
        const Spot centre = spot({c[0], c[1], c[2], c[3]});
        for (int omit = 0; omit < 4; ++omit) {
            int f[3];
            int n = 0;
            for (int i = 0; i < 4; ++i) {
                if (i != omit) {
                    f[n++] = i;
                }
            }
            const std::int32_t fl[3] = {l[f[0]], l[f[1]], l[f[2]]};
            const int kinds = distinct(fl, 3);
            if (kinds == 2) {
                const int lone = fl[0] == fl[1] ? 2 : (fl[0] == fl[2] ? 1 : 0);
                const int o1 = lone == 0 ? 1 : 0;
                const int o2 = lone == 2 ? 1 : 2;
                emit(centre, midpoint(c[f[lone]], c[f[o1]]), midpoint(c[f[lone]], c[f[o2]]),
                     c[f[lone]], fl[lone], fl[o1]);
            } else if (kinds == 3) {
                const Spot middle = spot({c[f[0]], c[f[1]], c[f[2]]});
                const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
                for (const auto& e : pairs) {
                    emit(centre, midpoint(c[f[e[0]]], c[f[e[1]]]), middle, c[f[e[0]]], fl[e[0]],
                         fl[e[1]]);
                }
            }
        }
    }

    const Padded& padded_;
    bool reversed_;
    SlabOutput& out_;
    std::int64_t x_ = 0;
    std::int64_t y_ = 0;
    std::int64_t z_ = 0;
    int tetra_ = 0;
};

// Which labels a sample keeps: all, or those listed; the rest become background.
class Selection {
public:
    Selection(const std::vector<std::int32_t>& labels, std::int32_t background)
        : labels_(labels), background_(background) {
        std::sort(labels_.begin(), labels_.end());
    }
    std::int32_t operator()(std::int32_t label) const {
        if (labels_.empty() || std::binary_search(labels_.begin(), labels_.end(), label)) {
            return label;
        }
        return background_;
    }

private:
    std::vector<std::int32_t> labels_;
    std::int32_t background_;
};

// Padded plane z of labels into `out`: background round the samples.
void paddedPlane(const Padded& padded, const PlaneSampler& sample, const Selection& keep,
                 std::int32_t background, std::int64_t z, std::vector<double>& values,
                 std::int32_t* out) {
    std::fill(out, out + padded.planePoints, background);
    if (z < 1 || z > padded.n[2]) {
        return;
    }
    sample(z - 1, values.data());
    const std::int64_t nx = padded.n[0];
    double last = std::numeric_limits<double>::quiet_NaN();
    std::int32_t kept = background;
    for (std::int64_t y = 0; y < padded.n[1]; ++y) {
        std::int32_t* row = out + (y + 1) * padded.size[0] + 1;
        const double* from = values.data() + y * nx;
        for (std::int64_t x = 0; x < nx; ++x) {
            if (from[x] != last) {
                last = from[x];
                kept = keep(std::int32_t(last));
            }
            row[x] = kept;
        }
    }
}

// The vertex at the element `key` names, in world coordinates.
Vertex vertexAt(const Padded& padded, const LatticeFrame& frame, std::uint64_t key) {
    const int type = int(key % std::uint64_t(elementTypes));
    std::int64_t point = std::int64_t(key / std::uint64_t(elementTypes));
    std::int64_t home[3];
    home[0] = point % padded.size[0];
    point /= padded.size[0];
    home[1] = point % padded.size[1];
    home[2] = point / padded.size[1];
    const ElementTable& table = elements();
    const std::int64_t n = table.corners[type];
    double at[3];
    for (int a = 0; a < 3; ++a) {
        // Padded point p is sample p - 1; the mean of the corners, rounded once.
        at[a] = double(n * (home[a] - 1) + table.sum[type][a]) / double(n);
    }
    return Vertex{frame.component(0, at[0], at[1], at[2]), frame.component(1, at[0], at[1], at[2]),
                  frame.component(2, at[0], at[1], at[2])};
}

} // namespace

LabelResult extractLabels(const LatticeGeometry& geometry, const PlaneSampler& sample,
                          const LabelOptions& options) {
    for (int a = 0; a < 3; ++a) {
        if (geometry.size[a] < 1) {
            throw std::invalid_argument("label map: every axis needs a sample");
        }
    }
    const LatticeFrame frame(geometry);
    LabelResult result;
    result.census = takeCensus(geometry, sample, options.background, options.threads);
    for (const LabelCount& c : result.census) {
        const bool listed = options.labels.empty() ||
                            std::find(options.labels.begin(), options.labels.end(), c.label) !=
                                options.labels.end();
        if (c.label != options.background && listed) {
            result.extracted.push_back(c.label);
        }
    }
    for (std::int32_t wanted : options.labels) {
        if (wanted != options.background &&
            !std::binary_search(result.extracted.begin(), result.extracted.end(), wanted)) {
            result.missing.push_back(wanted);
        }
    }
    std::sort(result.missing.begin(), result.missing.end());
    result.missing.erase(std::unique(result.missing.begin(), result.missing.end()),
                         result.missing.end());

    const Padded padded(geometry);
    const Selection keep(options.labels.empty() ? std::vector<std::int32_t>{} : result.extracted,
                         options.background);
    // An explicit list none of whose labels is there keeps nothing.
    const bool none = !options.labels.empty() && result.extracted.empty();
    const bool reversed = frame.determinant() < 0.0;
    const std::int64_t layers = padded.size[2] - 1;
    const std::int64_t planeBytes =
        padded.planePoints * std::int64_t(2 * sizeof(std::int32_t)) + padded.n[0] * padded.n[1] * 8;
    const SlabPlan plan = planSlabs(options.threads, layers, planeBytes);
    result.threads = plan.threads;
    result.threadsRequested = requestedThreads(options.threads);
    std::vector<SlabOutput> slabs(std::size_t(plan.slabs));
    struct Scratch {
        std::vector<double> values;
        std::vector<std::int32_t> low;
        std::vector<std::int32_t> high;
    };
    forEachSlab(
        plan,
        [&] {
            return Scratch{std::vector<double>(std::size_t(padded.n[0] * padded.n[1])),
                           std::vector<std::int32_t>(std::size_t(padded.planePoints)),
                           std::vector<std::int32_t>(std::size_t(padded.planePoints))};
        },
        [&](std::int64_t s, Scratch& scratch) {
            SlabOutput& out = slabs[std::size_t(s)];
            const std::int64_t first = plan.start(s);
            const std::int64_t end = plan.start(s + 1);
            if (!none) {
                SlabCutter cutter(padded, reversed, out);
                paddedPlane(padded, sample, keep, options.background, first, scratch.values,
                            scratch.low.data());
                for (std::int64_t z = first; z < end; ++z) {
                    paddedPlane(padded, sample, keep, options.background, z + 1, scratch.values,
                                scratch.high.data());
                    cutter.cutLayer(z, scratch.low.data(), scratch.high.data());
                    std::swap(scratch.low, scratch.high);
                    if (options.planesDone != nullptr) {
                        options.planesDone->fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
            // Name the slab's vertices: its own first, in order, then those homed on
            // the next slab's first layer.
            std::vector<std::uint64_t> corners = std::move(out.keys);
            out.keys = corners;
            std::sort(out.keys.begin(), out.keys.end());
            out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
            const bool last = s + 1 == plan.slabs;
            out.owned = last ? out.keys.size()
                             : std::size_t(std::partition_point(out.keys.begin(), out.keys.end(),
                                                                [&](std::uint64_t k) {
                                                                    return padded.layerOf(k) < end;
                                                                }) -
                                           out.keys.begin());
            out.faces.resize(out.sides.size());
            for (std::size_t f = 0; f < out.faces.size(); ++f) {
                for (std::size_t j = 0; j < 3; ++j) {
                    const std::uint64_t k = corners[3 * f + j];
                    out.faces[f][j] = std::uint32_t(
                        std::lower_bound(out.keys.begin(), out.keys.end(), k) - out.keys.begin());
                }
            }
        });

    // Number the vertices: each slab's own, in slab order.
    std::vector<std::uint64_t> offset(slabs.size() + 1, 0);
    std::size_t faces = 0;
    for (std::size_t s = 0; s < slabs.size(); ++s) {
        offset[s + 1] = offset[s] + slabs[s].owned;
        faces += slabs[s].faces.size();
    }
    if (offset.back() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("label map: more vertices than 32-bit indices name");
    }
    LabelMesh& mesh = result.mesh;
    mesh.vertices.resize(std::size_t(offset.back()));
    mesh.faces.resize(faces);
    mesh.sides.resize(faces);
    std::vector<std::size_t> faceStart(slabs.size() + 1, 0);
    for (std::size_t s = 0; s < slabs.size(); ++s) {
        faceStart[s + 1] = faceStart[s] + slabs[s].faces.size();
    }
    forEachSlab(plan, [&](std::int64_t si) {
        const std::size_t s = std::size_t(si);
        SlabOutput& out = slabs[s];
        for (std::size_t i = 0; i < out.owned; ++i) {
            mesh.vertices[offset[s] + i] = vertexAt(padded, frame, out.keys[i]);
        }
        // The global index of each of the slab's names.
        std::vector<std::uint32_t> global(out.keys.size());
        for (std::size_t i = 0; i < out.keys.size(); ++i) {
            if (i < out.owned) {
                global[i] = std::uint32_t(offset[s] + i);
                continue;
            }
            const SlabOutput& next = slabs[s + 1];
            const auto end = next.keys.begin() + std::ptrdiff_t(next.owned);
            const auto at = std::lower_bound(next.keys.begin(), end, out.keys[i]);
            if (at == end || *at != out.keys[i]) {
                throw std::logic_error("label pass: a vertex on a slab's edge has no owner");
            }
            global[i] = std::uint32_t(offset[s + 1] + std::uint64_t(at - next.keys.begin()));
        }
        for (std::size_t f = 0; f < out.faces.size(); ++f) {
            auto& face = mesh.faces[faceStart[s] + f];
            for (std::size_t j = 0; j < 3; ++j) {
                face[j] = global[out.faces[f][j]];
            }
            mesh.sides[faceStart[s] + f] = out.sides[f];
        }
    });
    return result;
}
