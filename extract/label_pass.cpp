// The label pass: a census of the samples, then every cube of the padded lattice cut
// into its six tetrahedra and each tetrahedron's interfaces made as label_pass.h
// says, slab by slab; vertices named by their element and numbered in that order.
#include "extract/label_pass.h"

#include "extract/lattice_frame.h"
#include "extract/slab_runner.h"
#include "field/padded_lattice.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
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
// d2, the 6 tetrahedra of the cube, and the lattice point itself (the corners of the
// caps in the volume's boundary planes).
constexpr int edgeTypes = 7;
constexpr int triangleTypes = 12;
constexpr int pointType = edgeTypes + triangleTypes + 6;
constexpr int elementTypes = pointType + 1;

struct ElementTable {
    // triangleType[d1][d2]: the type of triangle 0-d1-d2 (from edgeTypes on), or -1.
    int triangleType[8][8] = {};
    // Each type's corner offsets (as bits) and its number of corners.
    int offset[elementTypes][4] = {};
    int corners[elementTypes] = {};

    ElementTable() {
        for (auto& row : triangleType) {
            for (int& t : row) {
                t = -1;
            }
        }
        auto add = [this](int type, std::initializer_list<int> offsets) {
            for (int c : offsets) {
                offset[type][corners[type]++] = c;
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
        add(pointType, {0});
    }
};

const ElementTable& elements() {
    static const ElementTable table;
    return table;
}

// A label's rank among the map's labels and the background: at most maxLabels + 1
// of them.
using Rank = std::uint16_t;
static_assert(maxLabels + 1 <= 65536, "a rank holds every label and the background");

// The padded lattice (padLattice's, at the border): one layer of background around
// the samples, at the border samples' own coordinates, so that the cubes between the
// layer and the border are of no thickness.
struct Padded {
    LatticeGeometry lattice;
    std::int64_t n[3] = {0, 0, 0};    // samples per axis
    std::int64_t size[3] = {0, 0, 0}; // padded points per axis, n + 2
    std::int64_t planePoints = 0;     // size[0] * size[1]

    explicit Padded(const LatticeGeometry& geometry)
        : lattice(padLattice(geometry, PaddingPlace::AtTheBorder)) {
        for (int a = 0; a < 3; ++a) {
            n[a] = geometry.size[a];
            size[a] = lattice.size[a];
        }
        planePoints = size[0] * size[1];
    }
    // Whether the cubes from padded point i to i + 1 along an axis of n samples are of
    // no thickness: between the added layer and the border.
    static bool border(std::int64_t i, std::int64_t n) { return i == 0 || i == n; }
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

// Counts of labels, counted in runs so that the map is seldom looked into. Past
// `limit` labels no new one is taken, only noted: the map stays bounded.
class Tally {
public:
    explicit Tally(std::size_t limit) : limit_(limit) {}
    void add(std::int32_t label, std::int64_t count) {
        const auto at = counts_.find(label);
        if (at != counts_.end()) {
            at->second += count;
        } else if (counts_.size() < limit_) {
            counts_.emplace(label, count);
        } else {
            overflow_ = true;
        }
    }
    const std::unordered_map<std::int32_t, std::int64_t>& counts() const { return counts_; }
    bool overflow() const { return overflow_; }

private:
    std::size_t limit_;
    bool overflow_ = false;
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
    // One tally a thread, not a slab, each of the labels beside the background and the
    // background itself at most.
    const std::size_t limit = std::size_t(maxLabels) + 1;
    std::deque<Tally> tallies;
    std::mutex tallying;
    struct Scratch {
        std::vector<double> values;
        Tally* tally = nullptr;
    };
    forEachSlab(
        plan,
        [&] {
            const std::lock_guard<std::mutex> hold(tallying);
            tallies.emplace_back(limit);
            return Scratch{std::vector<double>(std::size_t(planeSize)), &tallies.back()};
        },
        [&](std::int64_t s, Scratch& scratch) {
            std::vector<double>& values = scratch.values;
            Tally& tally = *scratch.tally;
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
            }
        });
    for (std::size_t s = 0; s < fault.size(); ++s) {
        if (faultAt[s] >= 0) {
            throw LabelRefusal(fault[s]);
        }
    }
    std::unordered_map<std::int32_t, std::int64_t> all;
    for (const Tally& tally : tallies) {
        if (tally.overflow()) {
            tooManyLabels();
        }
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

// The elements of one cube that its surfaces use: the 19 edges, 18 triangles and 6
// tetrahedra of its tetrahedra, and its 8 corners for the caps, each with its home
// (the offset bits of its least corner), its type, and its position relative to the
// cube's least corner in twelfths of a cell.
struct CubeElement {
    int home = 0;
    int type = 0;
    int at[3] = {0, 0, 0};
};

constexpr int cubeElements = 43 + 8;

struct CubeTable {
    std::vector<CubeElement> element;
    // Per tetrahedron: the element of the edge between its corners i < j, of the
    // face without corner i, and of itself.
    int edge[6][4][4] = {};
    int face[6][4] = {};
    int tetra[6] = {};
    // The element of each home and type, or -1 where the cube's tetrahedra have none.
    int of[8][elementTypes] = {};

    CubeTable() {
        const ElementTable& types = elements();
        // The element of corners c (ascending, each inside the next), made once.
        auto find = [&](std::initializer_list<int> corners, int tetraType) {
            const int* c = corners.begin();
            const int n = int(corners.size());
            CubeElement e;
            e.home = c[0];
            e.type = n == 1   ? pointType
                     : n == 2 ? (c[1] ^ c[0]) - 1
                              : (n == 3 ? types.triangleType[c[1] ^ c[0]][c[2] ^ c[0]]
                                        : edgeTypes + triangleTypes + tetraType);
            for (int a = 0; a < 3; ++a) {
                int sum = 0;
                for (int corner : corners) {
                    sum += cornerAxis(corner, a);
                }
                e.at[a] = sum * (12 / n);
            }
            for (std::size_t i = 0; i < element.size(); ++i) {
                if (element[i].home == e.home && element[i].type == e.type) {
                    return int(i);
                }
            }
            element.push_back(e);
            return int(element.size() - 1);
        };
        for (int t = 0; t < 6; ++t) {
            const int* c = tetraCorners[t];
            for (int i = 0; i < 4; ++i) {
                for (int j = i + 1; j < 4; ++j) {
                    edge[t][i][j] = edge[t][j][i] = find({c[i], c[j]}, 0);
                }
            }
            for (int omit = 0; omit < 4; ++omit) {
                int f[3];
                int n = 0;
                for (int i = 0; i < 4; ++i) {
                    if (i != omit) {
                        f[n++] = c[i];
                    }
                }
                face[t][omit] = find({f[0], f[1], f[2]}, 0);
            }
            tetra[t] = find({c[0], c[1], c[2], c[3]}, t);
        }
        assert(element.size() == 43);
        for (int corner = 0; corner < 8; ++corner) {
            find({corner}, 0);
        }
        assert(element.size() == std::size_t(cubeElements));
        for (auto& row : of) {
            std::fill(std::begin(row), std::end(row), -1);
        }
        for (std::size_t i = 0; i < element.size(); ++i) {
            of[element[i].home][element[i].type] = int(i);
        }
    }
};

const CubeTable& cubeTable() {
    static const CubeTable table;
    return table;
}

// The equality pattern of a tetrahedron's four labels: which corners hold the same
// label, as the classes of its corners numbered in order of first appearance
// (0, a, b, c), one of 15; pattern 0 is one label alone.
template <typename Label> int patternOf(const Label l[4]) {
    int cls[4] = {0, 0, 0, 0};
    int classes = 1;
    for (int i = 1; i < 4; ++i) {
        cls[i] = -1;
        for (int j = 0; j < i && cls[i] < 0; ++j) {
            cls[i] = l[j] == l[i] ? cls[j] : -1;
        }
        cls[i] = cls[i] < 0 ? classes++ : cls[i];
    }
    static const auto index = [] {
        std::array<int, 64> codes{};
        codes.fill(-1);
        int next = 0;
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b <= a + 1; ++b) {
                for (int c = 0; c <= std::max(a, b) + 1; ++c) {
                    codes[std::size_t(a * 16 + b * 4 + c)] = next++;
                }
            }
        }
        return codes;
    }();
    return index[std::size_t(cls[1] * 16 + cls[2] * 4 + cls[3])];
}

// One face of a tetrahedron's surfaces for a pattern: three cube elements, facing out
// of the label of corner `inside` (0 to 3) into that of corner `outside`.
struct CaseFace {
    int element[3] = {0, 0, 0};
    int inside = 0;
    int outside = 0;
};

// Every tetrahedron's faces for each of the 15 patterns, made once by the rule of
// label_pass.h from labels 0 to 3 standing for the classes, each face oriented by the
// sign of a determinant of positions in twelfths of a cell.
struct TetraCases {
    std::vector<CaseFace> faces[6][15];

    TetraCases() {
        for (int t = 0; t < 6; ++t) {
            for (int a = 0; a < 2; ++a) {
                for (int b = 0; b <= a + 1; ++b) {
                    for (int c = 0; c <= std::max(a, b) + 1; ++c) {
                        const std::int32_t l[4] = {0, a, b, c};
                        build(t, l, faces[t][patternOf(l)]);
                    }
                }
            }
        }
    }

private:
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

    // Face p q r between corners `inside` and `outside` of tetrahedron t, turned so
    // that the inside corner lies behind it.
    static void emit(int t, int p, int q, int r, int inside, int outside,
                     std::vector<CaseFace>& out) {
        const auto& element = cubeTable().element;
        const int* a = element[std::size_t(p)].at;
        const int* b = element[std::size_t(q)].at;
        const int* c = element[std::size_t(r)].at;
        const int corner = tetraCorners[t][inside];
        long long u[3];
        long long v[3];
        long long w[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = b[k] - a[k];
            v[k] = c[k] - a[k];
            w[k] = 12 * cornerAxis(corner, k) - a[k];
        }
        const long long det = u[0] * (v[1] * w[2] - v[2] * w[1]) -
                              u[1] * (v[0] * w[2] - v[2] * w[0]) +
                              u[2] * (v[0] * w[1] - v[1] * w[0]);
        assert(det != 0);
        CaseFace face;
        face.element[0] = p;
        face.element[1] = det > 0 ? r : q;
        face.element[2] = det > 0 ? q : r;
        face.inside = inside;
        face.outside = outside;
        out.push_back(face);
    }

    static void build(int t, const std::int32_t l[4], std::vector<CaseFace>& out) {
        const int kinds = distinct(l, 4);
        if (kinds == 2) {
            twoLabels(t, l, out);
        } else if (kinds > 2) {
            cone(t, l, out);
        }
    }

    // Two labels: marching tetrahedra at the half level.
    static void twoLabels(int t, const std::int32_t l[4], std::vector<CaseFace>& out) {
        const auto& edge = cubeTable().edge[t];
        int same = 0;
        for (int i = 1; i < 4; ++i) {
            same += l[i] == l[0] ? 1 : 0;
        }
        if (same == 1) {
            // Two against two: p, q against r, s.
            const int p = 0;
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
            emit(t, edge[p][r], edge[p][s], edge[q][s], p, r, out);
            emit(t, edge[p][r], edge[q][s], edge[q][r], p, r, out);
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
        emit(t, edge[lone][others[0]], edge[lone][others[1]], edge[lone][others[2]], lone,
             others[0], out);
    }

    // Three or four labels: the cone from the centroid over the faces' traces.
    static void cone(int t, const std::int32_t l[4], std::vector<CaseFace>& out) {
        const CubeTable& table = cubeTable();
        const auto& edge = table.edge[t];
        const int centre = table.tetra[t];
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
                emit(t, centre, edge[f[lone]][f[o1]], edge[f[lone]][f[o2]], f[lone], f[o1], out);
            } else if (kinds == 3) {
                const int middle = table.face[t][omit];
                const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
                for (const auto& e : pairs) {
                    emit(t, centre, edge[f[e[0]]][f[e[1]]], middle, f[e[0]], f[e[1]], out);
                }
            }
        }
    }
};

const TetraCases& tetraCases() {
    static const TetraCases cases;
    return cases;
}

constexpr std::uint32_t nextPlaneBit = std::uint32_t(1) << 31;

// A slab reads one plane of labels twice, its first, and nothing more, so thin slabs
// cost little and share out the surface's uneven cubes more evenly.
constexpr SlabShape labelSlabs{8, 2};

// The vertices homed on one plane of the padded lattice, while its cubes are cut:
// a block of one slot per element type for each point that holds any, in the order
// the points were first met. A slot is -1 until used, 0 once used, and the vertex's
// number once the plane is numbered.
class PlaneSlots {
public:
    explicit PlaneSlots(std::int64_t points) : base_(std::size_t(points), -1) {}

    std::uint32_t use(std::int64_t point, int type) {
        std::int32_t& base = base_[std::size_t(point)];
        if (base < 0) {
            base = std::int32_t(pool_.size());
            pool_.resize(pool_.size() + elementTypes, -1);
            points_.push_back(point);
        }
        const std::uint32_t slot = std::uint32_t(base + type);
        pool_[slot] = pool_[slot] < 0 ? 0 : pool_[slot];
        return slot;
    }
    std::int32_t number(std::uint32_t slot) const { return pool_[slot]; }
    // The point and type of a slot.
    std::int64_t pointOf(std::uint32_t slot) const { return points_[slot / elementTypes]; }
    int typeOf(std::uint32_t slot) const { return int(slot % elementTypes); }

    // Numbers the used slots from `next` on in the order of their points, then types,
    // calling made(point, type, number) for each.
    template <typename Made> std::int32_t numberAll(std::int32_t next, Made&& made) {
        order_.resize(points_.size());
        for (std::size_t i = 0; i < points_.size(); ++i) {
            order_[i] = i;
        }
        std::sort(order_.begin(), order_.end(),
                  [&](std::size_t a, std::size_t b) { return points_[a] < points_[b]; });
        for (std::size_t i : order_) {
            std::int32_t* block = pool_.data() + i * elementTypes;
            for (int type = 0; type < elementTypes; ++type) {
                if (block[type] == 0) {
                    block[type] = next;
                    made(points_[i], type, next);
                    ++next;
                }
            }
        }
        return next;
    }

    void clear() {
        for (std::int64_t p : points_) {
            base_[std::size_t(p)] = -1;
        }
        points_.clear();
        pool_.clear();
    }

private:
    std::vector<std::int32_t> base_;
    std::vector<std::int32_t> pool_;
    std::vector<std::int64_t> points_;
    std::vector<std::size_t> order_;
};

struct SlabOutput {
    // The names of the slab's vertices, numbered from 0 in their order, which is
    // ascending (plane by plane, and on a plane by point, then type); their positions
    // are made as the joint mesh is put together.
    std::vector<std::uint64_t> keys;
    // Faces on the slab's numbers; a corner on the plane above the slab is resolved
    // once every slab is numbered, from `foreign`, by the names of the slab above.
    LabelFaces faces;
    std::vector<LabelSides, FillLater<LabelSides>> sides;
    // The corners on the next slab's first plane: face * 3 + corner, and the name.
    std::vector<std::pair<std::size_t, std::uint64_t>> foreign;
};

// The position of the vertex named `key`: the mean of its element's corners in
// lattice coordinates, rounded once, through the frame.
Vertex vertexAt(const Padded& padded, const LatticeFrame& frame, std::uint64_t key) {
    const int type = int(key % std::uint64_t(elementTypes));
    std::int64_t point = std::int64_t(key / std::uint64_t(elementTypes));
    std::int64_t home[3];
    home[0] = point % padded.size[0];
    point /= padded.size[0];
    home[1] = point % padded.size[1];
    home[2] = point / padded.size[1];
    const ElementTable& table = elements();
    const int n = table.corners[type];
    double at[3];
    for (int a = 0; a < 3; ++a) {
        // The mean of the corners' coordinates on the padded lattice. The vertices lie
        // on elements of the samples' own lattice only, never on the added layer.
        const std::vector<double>& c = padded.lattice.coordinate[a];
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            sum += c[std::size_t(home[a] + cornerAxis(table.offset[type][i], a))];
        }
        at[a] = sum / double(n);
    }
    return Vertex{frame.component(0, at[0], at[1], at[2]), frame.component(1, at[0], at[1], at[2]),
                  frame.component(2, at[0], at[1], at[2])};
}

// The triangles of one slab's cubes, from two padded planes of labels at a time,
// with each vertex numbered as soon as its plane is complete.
class SlabCutter {
public:
    SlabCutter(const Padded& padded, const LatticeFrame& frame, bool reversed,
               const std::int32_t* labelOf, Rank background, SlabOutput& out)
        : padded_(padded), frame_(frame), reversed_(reversed), labelOf_(labelOf),
          background_(background), out_(out), low_(padded.planePoints), high_(padded.planePoints) {}

    // The cubes whose least corner is in padded plane z, between planes[1] and
    // planes[2] (padded planes z and z + 1), with the planes either side of them,
    // z - 1 and z + 2, for the cubes' neighbours; then plane z is numbered.
    void cutLayer(std::int64_t z, const Rank* const planes[4], bool last) {
        z_ = z;
        planes_ = planes;
        const Rank* low = planes[1];
        const Rank* high = planes[2];
        const std::size_t layerStart = out_.faces.size();
        const std::int64_t sx = padded_.size[0];
        for (std::int64_t y = 0; y + 1 < padded_.size[1]; ++y) {
            const Rank* rows[4] = {low + y * sx, low + (y + 1) * sx, high + y * sx,
                                   high + (y + 1) * sx};
            for (std::int64_t x = 0; x + 1 < sx; ++x) {
                const Rank l0 = rows[0][x];
                if (rows[0][x + 1] == l0 && rows[1][x] == l0 && rows[1][x + 1] == l0 &&
                    rows[2][x] == l0 && rows[2][x + 1] == l0 && rows[3][x] == l0 &&
                    rows[3][x + 1] == l0) {
                    continue;
                }
                Rank label[8];
                for (int c = 0; c < 8; ++c) {
                    label[c] = rows[(c >> 1) & 3][x + (c & 1)];
                }
                cutCube(x, y, label);
            }
        }
        // Plane z is complete: every vertex on it is known.
        next_ = low_.numberAll(next_, [&](std::int64_t point, int type, std::int32_t) {
            out_.keys.push_back(padded_.key(point % sx, point / sx, z, type));
        });
        // The layer below's corners on this plane, and this layer's own.
        for (std::size_t f = previousLayer_; f < out_.faces.size(); ++f) {
            const bool below = f < layerStart;
            for (std::uint32_t& corner : out_.faces[f]) {
                if (below == ((corner & nextPlaneBit) != 0)) {
                    corner = std::uint32_t(low_.number(corner & ~nextPlaneBit));
                }
            }
        }
        if (last) {
            // The corners on the plane above belong to the next slab's numbers.
            for (std::size_t f = layerStart; f < out_.faces.size(); ++f) {
                for (std::size_t j = 0; j < 3; ++j) {
                    const std::uint32_t corner = out_.faces[f][j];
                    if ((corner & nextPlaneBit) != 0) {
                        const std::uint32_t slot = corner & ~nextPlaneBit;
                        const std::int64_t point = high_.pointOf(slot);
                        out_.foreign.emplace_back(
                            3 * f + j,
                            padded_.key(point % sx, point / sx, z + 1, high_.typeOf(slot)));
                    }
                }
            }
        }
        previousLayer_ = layerStart;
        low_.clear();
        std::swap(low_, high_);
    }

    std::int32_t vertices() const { return next_; }

    // Makes room, once the layers so far say how much the rest will take (a quarter
    // more than at their mean), so that the arrays are seldom copied as they grow.
    void expect(std::int64_t layersDone, std::int64_t layersLeft) {
        auto room = [&](auto& v) {
            const std::size_t want =
                v.size() + v.size() / std::size_t(layersDone) * std::size_t(layersLeft) * 5 / 4;
            if (v.capacity() < want && v.capacity() < v.size() + v.size() / 4) {
                v.reserve(want);
            }
        };
        room(out_.faces);
        room(out_.sides);
        room(out_.keys);
    }

private:
    // The corner reference of cube element e: its slot on this plane, or on the next
    // one marked.
    std::uint32_t ref(int e) {
        std::uint32_t& r = refs_[e];
        if (r == unset) {
            const CubeElement& el = cubeTable().element[std::size_t(e)];
            const std::int64_t point =
                (y_ + cornerAxis(el.home, 1)) * padded_.size[0] + x_ + cornerAxis(el.home, 0);
            r = cornerAxis(el.home, 2) == 0 ? low_.use(point, el.type)
                                            : (high_.use(point, el.type) | nextPlaneBit);
        }
        return r;
    }

    void cutCube(std::int64_t x, std::int64_t y, const Rank label[8]) {
        x_ = x;
        y_ = y;
        std::fill(std::begin(refs_), std::end(refs_), unset);
        const std::int64_t at[3] = {x, y, z_};
        int borderAxis = -1;
        int borders = 0;
        for (int a = 0; a < 3; ++a) {
            if (Padded::border(at[a], padded_.n[a])) {
                borderAxis = a;
                ++borders;
            }
        }
        if (borders == 1) {
            cutBorderCube(borderAxis, at[borderAxis] == 0 ? 1 << borderAxis : 0, label);
        }
        if (borders != 0) {
            return;
        }
        const int axis = flatAxis(label);
        if (axis >= 0) {
            cutFlatCube(axis, label);
            return;
        }
        const TetraCases& cases = tetraCases();
        for (int t = 0; t < 6; ++t) {
            const int* c = tetraCorners[t];
            const Rank l[4] = {label[c[0]], label[c[1]], label[c[2]], label[c[3]]};
            const int pattern = patternOf(l);
            if (pattern == 0) {
                continue;
            }
            for (const CaseFace& face : cases.faces[t][pattern]) {
                const Rank in = l[face.inside];
                const Rank out = l[face.outside];
                // Made facing out of the inside corner's label; a mirroring frame turns
                // it round, and the lower label is made the back.
                const bool turn = reversed_ != (in > out);
                out_.faces.push_back({ref(face.element[0]), ref(face.element[turn ? 2 : 1]),
                                      ref(face.element[turn ? 1 : 2])});
                out_.sides.push_back(sidesOf(in, out));
            }
        }
    }

    // The axis a cube is flat across: every corner on its low side holds one label and
    // every corner on its high side another. Or -1.
    static int flatAxis(const Rank label[8]) {
        for (int a = 0; a < 3; ++a) {
            const int lo = 0;
            const int hi = 1 << a;
            bool flat = label[lo] != label[hi];
            for (int c = 0; c < 8 && flat; ++c) {
                flat = label[c] == label[cornerAxis(c, a) != 0 ? hi : lo];
            }
            if (flat) {
                return a;
            }
        }
        return -1;
    }

    // Whether the cube beside this one across its face where axis b is `side` is flat
    // across the same axis with the same two labels: its far corners hold the labels
    // of the near ones. (A flat cube is never on the padding's outer plane of another
    // axis, where its corners on both sides would be background, so that cube is on
    // the padded lattice; planes_ holds padded planes z - 1 to z + 2.)
    bool neighbourFlat(int b, int side, const Rank label[8]) const {
        const std::int64_t step = side != 0 ? 1 : -1;
        for (int c = 0; c < 8; ++c) {
            if (cornerAxis(c, b) != side) {
                continue;
            }
            std::int64_t at[3] = {x_ + cornerAxis(c, 0), y_ + cornerAxis(c, 1),
                                  z_ + cornerAxis(c, 2)};
            at[b] += step;
            if (at[b] < 0 || at[b] >= padded_.size[b]) {
                return false;
            }
            const Rank* plane = planes_[at[2] - z_ + 1];
            if (plane[at[1] * padded_.size[0] + at[0]] != label[c]) {
                return false;
            }
        }
        return true;
    }

    // A cube flat across axis a: its surface is the square through the midpoints of
    // its four edges along a, which its six tetrahedra cut into eight triangles around
    // the cube's centre. Made instead as that square alone, with the midpoint of a
    // side face's diagonal kept where the cube beside that face is not flat alike (its
    // triangles end there); two flat cubes side by side both leave it out. The square's
    // corners, shared by four cubes, always stay. The triangles are a fan from a kept
    // midpoint (none of them degenerate), or the square's two halves.
    void cutFlatCube(int a, const Rank label[8]) {
        const int b = (a + 1) % 3;
        const int c = (a + 2) % 3;
        const int ea = 1 << a;
        const int eb = 1 << b;
        const int ec = 1 << c;
        const CubeTable& table = cubeTable();
        auto edgeElement = [&](int home, int offsets) { return table.of[home][offsets - 1]; };
        // Counter-clockwise seen from the high side of a: corners (b, c) = (0, 0),
        // (1, 0), (1, 1), (0, 1), each followed by the midpoint of the side after it,
        // on faces c = 0, b = 1, c = 1 and b = 0.
        int polygon[8];
        int n = 0;
        int fanFrom = -1;
        const int corners[4] = {0, eb, eb | ec, ec};
        const int sideAxis[4] = {c, b, c, b};
        const int sideValue[4] = {0, 1, 1, 0};
        for (int i = 0; i < 4; ++i) {
            polygon[n++] = edgeElement(corners[i], ea);
            const int along = sideAxis[i];
            const int across = along == c ? eb : ec;
            if (!neighbourFlat(along, sideValue[i], label)) {
                fanFrom = fanFrom < 0 ? n : fanFrom;
                const int home = sideValue[i] != 0 ? (1 << along) : 0;
                polygon[n++] = edgeElement(home, ea | across);
            }
        }
        const Rank low = label[0];
        const Rank high = label[ea];
        // Made facing out of the low side's label; turned as the tetrahedra's faces are.
        const bool turn = reversed_ != (low > high);
        const LabelSides sides = sidesOf(low, high);
        auto emit = [&](int p, int q, int r) {
            out_.faces.push_back(
                {ref(polygon[p]), ref(polygon[turn ? r : q]), ref(polygon[turn ? q : r])});
            out_.sides.push_back(sides);
        };
        if (fanFrom < 0) {
            emit(0, 1, 2);
            emit(0, 2, 3);
            return;
        }
        for (int i = 1; i + 1 < n; ++i) {
            emit(fanFrom, (fanFrom + i) % n, (fanFrom + i + 1) % n);
        }
    }

    // A cube of no thickness across axis a, between the added layer and the border
    // face of the samples whose corners have the bits `face` on axis a. Its surface is
    // the cap: each label's share of the face, made as the face's own two triangles
    // share it out among their corners' labels (by the traces the cubes inside make on
    // them, label_pass.h), facing out of the volume. The cubes of no thickness across
    // two axes or three, along the volume's edges and at its corners, have none: the
    // caps of the faces meet there.
    void cutBorderCube(int a, int face, const Rank label[8]) {
        const int eb = 1 << ((a + 1) % 3);
        const int ec = 1 << ((a + 2) % 3);
        const int triangles[2][3] = {{face, face | eb, face | eb | ec},
                                     {face, face | ec, face | eb | ec}};
        for (const auto& t : triangles) {
            const Rank l[3] = {label[t[0]], label[t[1]], label[t[2]]};
            if (l[0] == l[1] && l[1] == l[2]) {
                capPiece(a, face, l[0], point(t[0]), point(t[1]), point(t[2]));
            } else if (l[0] != l[1] && l[1] != l[2] && l[0] != l[2]) {
                // Three labels: each corner's quadrilateral up to the centroid.
                const int middle =
                    cubeTable().of[t[0]][elements().triangleType[t[1] ^ t[0]][t[2] ^ t[0]]];
                for (int i = 0; i < 3; ++i) {
                    const int j = (i + 1) % 3;
                    const int k = (i + 2) % 3;
                    capPiece(a, face, l[i], point(t[i]), edgeOf(t[i], t[j]), middle);
                    capPiece(a, face, l[i], point(t[i]), middle, edgeOf(t[i], t[k]));
                }
            } else {
                // Two labels: the lone corner's triangle, and the others' quadrilateral.
                const int i = l[1] == l[2] ? 0 : (l[0] == l[2] ? 1 : 2);
                const int j = (i + 1) % 3;
                const int k = (i + 2) % 3;
                capPiece(a, face, l[i], point(t[i]), edgeOf(t[i], t[j]), edgeOf(t[i], t[k]));
                capPiece(a, face, l[j], point(t[j]), point(t[k]), edgeOf(t[i], t[k]));
                capPiece(a, face, l[j], point(t[j]), edgeOf(t[i], t[k]), edgeOf(t[i], t[j]));
            }
        }
    }

    static int point(int corner) { return cubeTable().of[corner][pointType]; }
    // The element of the edge between two corners of one tetrahedron (each inside the
    // other's bits, so the lower is the home).
    static int edgeOf(int c, int d) {
        const int home = std::min(c, d);
        return cubeTable().of[home][(c ^ d) - 1];
    }

    // A triangle of the cap of `owner` on the face with bits `face` across axis a,
    // turned to face out of the volume (determinant of positions in twelfths of a
    // cell against a point inside); none for the background.
    void capPiece(int a, int face, Rank owner, int p, int q, int r) {
        if (owner == background_) {
            return;
        }
        const auto& element = cubeTable().element;
        const int* pa = element[std::size_t(p)].at;
        const int* pb = element[std::size_t(q)].at;
        const int* pc = element[std::size_t(r)].at;
        long long u[3];
        long long v[3];
        long long w[3];
        for (int k = 0; k < 3; ++k) {
            const int inside = k != a ? 6 : (face != 0 ? 24 : -12);
            u[k] = pb[k] - pa[k];
            v[k] = pc[k] - pa[k];
            w[k] = inside - pa[k];
        }
        const long long det = u[0] * (v[1] * w[2] - v[2] * w[1]) -
                              u[1] * (v[0] * w[2] - v[2] * w[0]) +
                              u[2] * (v[0] * w[1] - v[1] * w[0]);
        assert(det != 0);
        const bool turn = (det > 0) != (reversed_ != (owner > background_));
        out_.faces.push_back({ref(p), ref(turn ? r : q), ref(turn ? q : r)});
        out_.sides.push_back(sidesOf(owner, background_));
    }

    // The two labels of ranks a and b, the lower first (ranks go as labels go).
    LabelSides sidesOf(Rank a, Rank b) const {
        return a < b ? LabelSides{labelOf_[a], labelOf_[b]} : LabelSides{labelOf_[b], labelOf_[a]};
    }

    static constexpr std::uint32_t unset = 0xffffffffu;

    const Padded& padded_;
    const LatticeFrame& frame_;
    bool reversed_;
    const std::int32_t* labelOf_;
    Rank background_;
    SlabOutput& out_;
    PlaneSlots low_;
    PlaneSlots high_;
    std::int64_t x_ = 0;
    std::int64_t y_ = 0;
    std::int64_t z_ = 0;
    const Rank* const* planes_ = nullptr;
    std::int32_t next_ = 0;
    // The faces from here on have corners still to resolve on the plane numbered next.
    std::size_t previousLayer_ = 0;
    std::uint32_t refs_[cubeElements] = {};
};

// The rank of each sample's label among the labels of the map and the background,
// ascending (the label of rank r is labels[r]): the planes of the pass hold ranks, two
// bytes a point, for at most maxLabels labels beside the background. A label not kept
// (not listed) takes the background's rank.
class Ranks {
public:
    Ranks(const std::vector<LabelCount>& census, const std::vector<std::int32_t>& kept, bool all,
          std::int32_t background) {
        for (const LabelCount& c : census) {
            labels.push_back(c.label);
        }
        if (!std::binary_search(labels.begin(), labels.end(), background)) {
            labels.insert(std::lower_bound(labels.begin(), labels.end(), background), background);
        }
        background_ = rankOf(background);
        keep_.assign(labels.size(), false);
        for (std::size_t r = 0; r < labels.size(); ++r) {
            keep_[r] = all || std::binary_search(kept.begin(), kept.end(), labels[r]);
        }
    }
    Rank background() const { return background_; }
    // The rank a sample of `label` (one of the census's) takes.
    Rank operator()(std::int32_t label) const {
        const Rank r = rankOf(label);
        return keep_[r] ? r : background_;
    }

    std::vector<std::int32_t> labels;

private:
    Rank rankOf(std::int32_t label) const {
        return Rank(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
    }
    Rank background_ = 0;
    std::vector<bool> keep_;
};

// Padded plane z of ranks into `out`, from the padded sampler (padSampler's, the
// background round the samples); background too on the planes beyond the padded
// lattice, which only the flat cubes' neighbours look into.
void paddedPlane(const Padded& padded, const PlaneSampler& paddedSample, const Ranks& ranks,
                 std::int64_t z, std::vector<double>& values, Rank* out) {
    if (z < 0 || z >= padded.size[2]) {
        std::fill(out, out + padded.planePoints, ranks.background());
        return;
    }
    paddedSample(z, values.data());
    double last = std::numeric_limits<double>::quiet_NaN();
    Rank kept = ranks.background();
    for (std::int64_t i = 0; i < padded.planePoints; ++i) {
        const double v = values[std::size_t(i)];
        if (v != last) {
            last = v;
            kept = ranks(std::int32_t(last));
        }
        out[i] = kept;
    }
}

} // namespace

LabelResult extractLabels(const LatticeGeometry& geometry, const PlaneSampler& sample,
                          const LabelOptions& options) {
    for (int a = 0; a < 3; ++a) {
        if (geometry.size[a] < 2 ||
            geometry.coordinate[a].size() != std::size_t(geometry.size[a])) {
            throw std::invalid_argument(
                "label map: every axis needs at least 2 samples and one coordinate per sample");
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
    const PlaneSampler paddedSample = padSampler(sample, geometry, double(options.background));
    const Ranks ranks(result.census, result.extracted, options.labels.empty(), options.background);
    // An explicit list none of whose labels is there keeps nothing.
    const bool none = !options.labels.empty() && result.extracted.empty();
    // Descending coordinates mirror the lattice as a mirroring frame does.
    const bool reversed = frame.reversesOrientation(geometry);
    const std::int64_t layers = padded.size[2] - 1;
    // Four planes of ranks, two of vertex slots (the blocks grow with the surface),
    // a padded plane of doubles and the padded sampler's inner one.
    const std::int64_t planeBytes =
        padded.planePoints * std::int64_t(4 * sizeof(Rank) + 2 * sizeof(std::int32_t) + 8) +
        padded.n[0] * padded.n[1] * 8;
    const SlabPlan plan = planSlabs(options.threads, layers, planeBytes, labelSlabs);
    result.threads = plan.threads;
    result.threadsRequested = requestedThreads(options.threads);
    std::vector<SlabOutput> slabs(std::size_t(plan.slabs));
    struct Scratch {
        std::vector<double> values;
        // Padded planes z - 1 to z + 2 for the layer of cubes on plane z.
        std::vector<Rank> planes[4];
    };
    forEachSlab(
        plan,
        [&] {
            Scratch scratch;
            scratch.values.resize(std::size_t(padded.planePoints));
            for (auto& plane : scratch.planes) {
                plane.resize(std::size_t(padded.planePoints));
            }
            return scratch;
        },
        [&](std::int64_t s, Scratch& scratch) {
            SlabOutput& out = slabs[std::size_t(s)];
            const std::int64_t first = plan.start(s);
            const std::int64_t end = plan.start(s + 1);
            if (none) {
                return;
            }
            SlabCutter cutter(padded, frame, reversed, ranks.labels.data(), ranks.background(),
                              out);
            auto load = [&](std::int64_t z, std::vector<Rank>& to) {
                paddedPlane(padded, paddedSample, ranks, z, scratch.values, to.data());
            };
            for (int i = 0; i < 3; ++i) {
                load(first - 1 + i, scratch.planes[i]);
            }
            for (std::int64_t z = first; z < end; ++z) {
                load(z + 2, scratch.planes[3]);
                const Rank* const planes[4] = {scratch.planes[0].data(), scratch.planes[1].data(),
                                               scratch.planes[2].data(), scratch.planes[3].data()};
                cutter.cutLayer(z, planes, z + 1 == end);
                cutter.expect(z + 1 - first, end - z - 1);
                std::rotate(std::begin(scratch.planes), std::begin(scratch.planes) + 1,
                            std::end(scratch.planes));
                if (options.planesDone != nullptr) {
                    options.planesDone->fetch_add(1, std::memory_order_relaxed);
                }
            }
        });

    // Number the vertices: each slab's own, in slab order.
    std::vector<std::uint64_t> offset(slabs.size() + 1, 0);
    std::vector<std::size_t> faceStart(slabs.size() + 1, 0);
    for (std::size_t s = 0; s < slabs.size(); ++s) {
        offset[s + 1] = offset[s] + slabs[s].keys.size();
        faceStart[s + 1] = faceStart[s] + slabs[s].faces.size();
    }
    if (offset.back() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("label map: more vertices than 32-bit indices name");
    }
    LabelMesh& mesh = result.mesh;
    mesh.vertices.resize(std::size_t(offset.back()));
    if (slabs.size() == 1 && slabs[0].foreign.empty()) {
        // One slab's numbers are the mesh's.
        for (std::size_t k = 0; k < slabs[0].keys.size(); ++k) {
            ::new (static_cast<void*>(&mesh.vertices[k]))
                Vertex(vertexAt(padded, frame, slabs[0].keys[k]));
        }
        mesh.faces = std::move(slabs[0].faces);
        mesh.sides = std::move(slabs[0].sides);
        return result;
    }
    mesh.faces.resize(faceStart.back());
    mesh.sides.resize(faceStart.back());
    forEachSlab(plan, [&](std::int64_t si) {
        const std::size_t s = std::size_t(si);
        SlabOutput& out = slabs[s];
        for (std::size_t k = 0; k < out.keys.size(); ++k) {
            ::new (static_cast<void*>(&mesh.vertices[std::size_t(offset[s]) + k]))
                Vertex(vertexAt(padded, frame, out.keys[k]));
        }
        for (const auto& [at, key] : out.foreign) {
            const auto& next = slabs.at(s + 1).keys;
            const auto found = std::lower_bound(next.begin(), next.end(), key);
            if (found == next.end() || *found != key) {
                throw std::logic_error("label pass: a vertex on a slab's edge has no owner");
            }
            // Marked, to be told apart from the slab's own numbers below.
            out.faces[at / 3][at % 3] = std::uint32_t(found - next.begin()) | nextPlaneBit;
        }
        const std::uint32_t own = std::uint32_t(offset[s]);
        const std::uint32_t above = s + 1 < slabs.size() ? std::uint32_t(offset[s + 1]) : 0;
        for (std::size_t f = 0; f < out.faces.size(); ++f) {
            auto& face = mesh.faces[faceStart[s] + f];
            for (std::size_t j = 0; j < 3; ++j) {
                const std::uint32_t v = out.faces[f][j];
                face[j] = (v & nextPlaneBit) != 0 ? above + (v & ~nextPlaneBit) : own + v;
            }
        }
        std::copy(out.sides.begin(), out.sides.end(),
                  mesh.sides.begin() + std::ptrdiff_t(faceStart[s]));
        // The slab's copies go as soon as they are in the mesh; its names stay for
        // the slab below.
        LabelFaces().swap(out.faces);
        std::vector<LabelSides, FillLater<LabelSides>>().swap(out.sides);
    });
    return result;
}
