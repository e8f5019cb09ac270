// Lattice extraction in two passes over slabs of cell planes: the first counts the
// vertices each plane owns and the triangles each cell plane makes, a prefix sum gives
// every plane its place in the output, and the second writes straight into it. Vertex
// and triangle order follow the lattice alone, never the threads.
#include "extract/lattice.h"

#include "extract/lattice_frame.h"
#include "mc/cube_tables.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Per lattice point: its classification, then which vertices it owns. A point owns its
// own corner vertex (a crossing snapped onto it), then the crossings of the edges that
// leave it towards +i, +j and +k, in that order.
enum : std::uint8_t {
    Inside = 1,
    Near = 2,
    NotANumber = 4,
    Classes = Inside | Near | NotANumber,
    OwnsCorner = 8,
    OwnsX = 16,
    OwnsY = 32,
    OwnsZ = 64,
};

int ownedCount(std::uint8_t f) {
    return ((f >> 3) & 1) + ((f >> 4) & 1) + ((f >> 5) & 1) + ((f >> 6) & 1);
}

bool isCut(std::uint8_t a, std::uint8_t b) {
    return ((a ^ b) & Inside) != 0 && ((a | b) & NotANumber) == 0;
}

// The table's corners as lattice offsets (di, dj, dk): its x, y, z are the lattice's
// axes 0, 1, 2, which the orientation test below accounts for.
const int cornerOffset[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1},
                                {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};

// Each table edge in the lattice's canonical direction (towards the higher index), and
// the lattice axis it runs along.
struct CanonicalEdge {
    int low = 0;
    int high = 0;
    int axis = 0;
};

struct EdgeTable {
    CanonicalEdge edge[12];
    EdgeTable() {
        for (int e = 0; e < 12; ++e) {
            int a = edgeCorners[e][0];
            int b = edgeCorners[e][1];
            int axis = 0;
            while (cornerOffset[a][axis] == cornerOffset[b][axis]) {
                ++axis;
            }
            if (cornerOffset[a][axis] > cornerOffset[b][axis]) {
                std::swap(a, b);
            }
            edge[e] = CanonicalEdge{a, b, axis};
        }
    }
};

const EdgeTable canonical;

struct Counts {
    std::vector<std::int64_t> vertices;  // per point plane
    std::vector<std::int64_t> triangles; // per cell plane
    std::vector<std::int64_t> nanCells;  // per cell plane
    std::vector<std::int64_t> collapsed; // per cell plane
};

struct Output {
    Point* vertices = nullptr;
    Point* normals = nullptr;
    std::array<std::uint32_t, 3>* faces = nullptr;
    const std::vector<std::int64_t>* vertexStart = nullptr;
    const std::vector<std::int64_t>* triangleStart = nullptr;
};

struct Job {
    const LatticeGeometry& geometry;
    const PlaneSampler& sample;
    const LatticeOptions& options;
    LatticeFrame frame;
    std::int64_t nx = 0;
    std::int64_t ny = 0;
    std::int64_t nz = 0;
    bool reversed = false;
};

// One slab of cell planes [k0, k1), walked plane by plane with a few planes live: the
// samples of planes p and p + 1 (p - 1 to p + 2 for normals), the classes of p - 1 to
// p + 1 (one byte a point; to p + 2 with normals), the first vertex number of every
// point of p - 1 and p. Plane p's vertices depend on p - 1 through the crossings that
// snap onto p's corners from below.
class SlabWalker {
public:
    SlabWalker(const Job& job, std::int64_t k0, std::int64_t k1, Counts& counts,
               const Output* output)
        : job_(job), k0_(k0), k1_(k1), counts_(counts), out_(output),
          valueSlots_(job.options.normals ? 4 : 2) {
        const std::size_t plane = std::size_t(job.nx * job.ny);
        for (int s = 0; s < valueSlots_; ++s) {
            values_[s].resize(plane);
        }
        for (auto& f : flags_) {
            f.resize(plane);
        }
        if (out_ != nullptr) {
            for (auto& b : first_) {
                b.resize(plane);
            }
        }
    }

    void run();

private:
    bool owns(std::int64_t p) const { return p >= k0_ && (p < k1_ || k1_ == job_.nz - 1); }
    double* values(std::int64_t p) { return values_[p % valueSlots_].data(); }
    std::uint8_t* flags(std::int64_t p) { return flags_[p % 4].data(); }
    bool hasNan(std::int64_t p) const { return p >= 0 && p < job_.nz && planeNan_[p % 4]; }
    std::uint32_t* first(std::int64_t p) { return first_[p % 2].data(); }

    void load(std::int64_t p);
    void number(std::int64_t p);
    void writePoint(std::int64_t p, std::int64_t i, std::int64_t j, std::uint8_t f,
                    std::uint32_t id);
    void triangulate(std::int64_t layer);
    bool cellClean(std::int64_t layer, std::int64_t i, std::int64_t j);
    bool edgeUsable(std::int64_t p, std::int64_t i, std::int64_t j, int axis);
    bool cornerReferenced(std::int64_t p, std::int64_t i, std::int64_t j);
    void gradient(std::int64_t p, std::int64_t i, std::int64_t j, double g[3]);
    Point normal(const double g[3]) const;

    const Job& job_;
    std::int64_t k0_;
    std::int64_t k1_;
    Counts& counts_;
    const Output* out_;
    int valueSlots_;
    std::vector<double> values_[4];
    std::vector<std::uint8_t> flags_[4];
    bool planeNan_[4] = {false, false, false, false};
    std::vector<std::uint32_t> first_[2];
    std::int64_t loaded_ = -1; // highest plane sampled so far
    bool anyNan_ = false;      // a plane in the window has a sample that is not a number
};

void SlabWalker::load(std::int64_t p) {
    double* v = values(p);
    job_.sample(p, v);
    std::uint8_t* f = flags(p);
    const double iso = job_.options.isoLevel;
    const double snap = job_.options.snap;
    const bool above = job_.options.insideAbove;
    const std::int64_t n = job_.nx * job_.ny;
    bool nan = false;
    for (std::int64_t q = 0; q < n; ++q) {
        const double x = v[q];
        std::uint8_t c = 0;
        if (std::isnan(x)) {
            c = NotANumber;
            nan = true;
        } else {
            c = std::uint8_t(((above ? x > iso : x < iso) ? Inside : 0) |
                             (std::fabs(iso - x) < snap ? Near : 0));
        }
        f[q] = c;
    }
    planeNan_[p % 4] = nan;
    loaded_ = p;
}

void SlabWalker::run() {
    const std::int64_t nz = job_.nz;
    const bool write = out_ != nullptr;
    // Normals need one more plane ahead for the gradient at the far end of +k edges.
    const std::int64_t reach = write && job_.options.normals ? 2 : 1;
    // The counting pass never numbers the point plane after the slab; the writing pass
    // needs its numbering for the slab's last cell plane.
    const std::int64_t lastStep = (!write && !owns(k1_)) ? k1_ - 1 : k1_;
    for (std::int64_t p = std::max<std::int64_t>(k0_ - 1, 0); p < k0_; ++p) {
        load(p);
    }
    for (std::int64_t p = k0_; p <= k1_; ++p) {
        const std::int64_t need = p <= lastStep ? std::min(p + reach, nz - 1) : p;
        while (loaded_ < need) {
            load(loaded_ + 1);
        }
        if (p <= lastStep) {
            anyNan_ = hasNan(p - 1) || hasNan(p) || hasNan(p + 1);
            number(p);
        }
        if (p > k0_) {
            anyNan_ = hasNan(p - 1) || hasNan(p);
            triangulate(p - 1);
            if (write && job_.options.planesDone != nullptr) {
                job_.options.planesDone->fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
}

bool SlabWalker::cellClean(std::int64_t layer, std::int64_t i, std::int64_t j) {
    const std::int64_t nx = job_.nx;
    if (layer < 0 || layer >= job_.nz - 1 || i < 0 || i >= nx - 1 || j < 0 || j >= job_.ny - 1) {
        return false;
    }
    const std::uint8_t* lo = flags(layer);
    const std::uint8_t* hi = flags(layer + 1);
    const std::int64_t q = j * nx + i;
    const std::uint8_t any = lo[q] | lo[q + 1] | lo[q + nx] | lo[q + nx + 1] | hi[q] | hi[q + 1] |
                             hi[q + nx] | hi[q + nx + 1];
    return (any & NotANumber) == 0;
}

// A cut edge gets a vertex only when some cell around it will use it: cells with a
// sample that is not a number make no triangles.
bool SlabWalker::edgeUsable(std::int64_t p, std::int64_t i, std::int64_t j, int axis) {
    if (!anyNan_) {
        return true;
    }
    switch (axis) {
    case 0:
        return cellClean(p - 1, i, j - 1) || cellClean(p - 1, i, j) || cellClean(p, i, j - 1) ||
               cellClean(p, i, j);
    case 1:
        return cellClean(p - 1, i - 1, j) || cellClean(p - 1, i, j) || cellClean(p, i - 1, j) ||
               cellClean(p, i, j);
    default:
        return cellClean(p, i - 1, j - 1) || cellClean(p, i, j - 1) || cellClean(p, i - 1, j) ||
               cellClean(p, i, j);
    }
}

// A point within the snap distance of the level is a vertex when a cut edge resolves
// onto it: every edge it starts (the first end wins), and every edge it ends whose
// first end is not itself snapped.
bool SlabWalker::cornerReferenced(std::int64_t p, std::int64_t i, std::int64_t j) {
    const std::int64_t nx = job_.nx;
    const std::int64_t q = j * nx + i;
    const std::uint8_t* f = flags(p);
    const std::uint8_t c = f[q] & Classes;
    auto from = [&](std::uint8_t other, std::int64_t pe, std::int64_t ie, std::int64_t je,
                    int axis) { return isCut(c, other) && edgeUsable(pe, ie, je, axis); };
    auto to = [&](std::uint8_t other, std::int64_t pe, std::int64_t ie, std::int64_t je, int axis) {
        return (other & Near) == 0 && isCut(c, other) && edgeUsable(pe, ie, je, axis);
    };
    return (i + 1 < nx && from(f[q + 1] & Classes, p, i, j, 0)) ||
           (j + 1 < job_.ny && from(f[q + nx] & Classes, p, i, j, 1)) ||
           (p + 1 < job_.nz && from(flags(p + 1)[q], p, i, j, 2)) ||
           (i > 0 && to(f[q - 1] & Classes, p, i - 1, j, 0)) ||
           (j > 0 && to(f[q - nx] & Classes, p, i, j - 1, 1)) ||
           (p > 0 && to(flags(p - 1)[q] & Classes, p - 1, i, j, 2));
}

void SlabWalker::number(std::int64_t p) {
    const std::int64_t nx = job_.nx;
    const std::int64_t ny = job_.ny;
    const bool top = p + 1 < job_.nz;
    std::uint8_t* f = flags(p);
    const std::uint8_t* above = top ? flags(p + 1) : nullptr;
    const bool write = out_ != nullptr;
    const bool own = owns(p);
    std::uint32_t* ids = write ? first(p) : nullptr;
    std::int64_t id = write ? (*out_->vertexStart)[std::size_t(p)] : 0;
    for (std::int64_t j = 0; j < ny; ++j) {
        for (std::int64_t i = 0; i < nx; ++i) {
            const std::int64_t q = j * nx + i;
            const std::uint8_t c = f[q] & Classes;
            std::uint8_t owned = 0;
            // Snapped ends belong to the corner, so only unsnapped crossings are owned.
            if (i + 1 < nx) {
                const std::uint8_t o = f[q + 1] & Classes;
                if (isCut(c, o) && ((c | o) & Near) == 0 && edgeUsable(p, i, j, 0)) {
                    owned |= OwnsX;
                }
            }
            if (j + 1 < ny) {
                const std::uint8_t o = f[q + nx] & Classes;
                if (isCut(c, o) && ((c | o) & Near) == 0 && edgeUsable(p, i, j, 1)) {
                    owned |= OwnsY;
                }
            }
            if (top) {
                const std::uint8_t o = above[q];
                if (isCut(c, o) && ((c | o) & Near) == 0 && edgeUsable(p, i, j, 2)) {
                    owned |= OwnsZ;
                }
            }
            if ((c & Near) != 0 && cornerReferenced(p, i, j)) {
                owned |= OwnsCorner;
            }
            f[q] = std::uint8_t(c | owned);
            if (write) {
                ids[q] = std::uint32_t(id);
                if (owned != 0 && own) {
                    writePoint(p, i, j, owned, std::uint32_t(id));
                }
            }
            id += ownedCount(owned);
        }
    }
    if (!write && own) {
        counts_.vertices[std::size_t(p)] = id;
    }
}

void SlabWalker::gradient(std::int64_t p, std::int64_t i, std::int64_t j, double g[3]) {
    const LatticeGeometry& geo = job_.geometry;
    const std::int64_t nx = job_.nx;
    const std::int64_t q = j * nx + i;
    // Central where both neighbours are numbers, else one-sided towards the one that is.
    auto diff = [](bool hasLow, double fl, double cl, double f0, double c0, bool hasHigh, double fh,
                   double ch) {
        hasLow = hasLow && !std::isnan(fl);
        hasHigh = hasHigh && !std::isnan(fh);
        if (hasLow && hasHigh) {
            return (fh - fl) / (ch - cl);
        }
        if (hasHigh) {
            return (fh - f0) / (ch - c0);
        }
        if (hasLow) {
            return (f0 - fl) / (c0 - cl);
        }
        return 0.0;
    };
    const double* v = values(p);
    const auto& u = geo.coordinate[0];
    const auto& w = geo.coordinate[1];
    const auto& t = geo.coordinate[2];
    const bool il = i > 0;
    const bool ih = i + 1 < nx;
    const bool jl = j > 0;
    const bool jh = j + 1 < job_.ny;
    const bool kl = p > 0;
    const bool kh = p + 1 < job_.nz;
    const std::size_t si = std::size_t(i);
    const std::size_t sj = std::size_t(j);
    const std::size_t sk = std::size_t(p);
    double lattice[3];
    lattice[0] = diff(il, il ? v[q - 1] : 0.0, il ? u[si - 1] : 0.0, v[q], u[si], ih,
                      ih ? v[q + 1] : 0.0, ih ? u[si + 1] : 0.0);
    lattice[1] = diff(jl, jl ? v[q - nx] : 0.0, jl ? w[sj - 1] : 0.0, v[q], w[sj], jh,
                      jh ? v[q + nx] : 0.0, jh ? w[sj + 1] : 0.0);
    lattice[2] = diff(kl, kl ? values(p - 1)[q] : 0.0, kl ? t[sk - 1] : 0.0, v[q], t[sk], kh,
                      kh ? values(p + 1)[q] : 0.0, kh ? t[sk + 1] : 0.0);
    job_.frame.worldGradient(lattice, g);
}

Point SlabWalker::normal(const double g[3]) const {
    const double length = std::sqrt((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]);
    if (!(length > 0.0) || !std::isfinite(length)) {
        return Point{};
    }
    // The gradient points to higher values: outwards when the inside is below.
    const double sign = job_.options.insideAbove ? -1.0 : 1.0;
    return Point{single(sign * (g[0] / length)), single(sign * (g[1] / length)),
                 single(sign * (g[2] / length))};
}

void SlabWalker::writePoint(std::int64_t p, std::int64_t i, std::int64_t j, std::uint8_t f,
                            std::uint32_t id) {
    const LatticeGeometry& geo = job_.geometry;
    const std::int64_t nx = job_.nx;
    const std::int64_t q = j * nx + i;
    const double iso = job_.options.isoLevel;
    const double* v = values(p);
    const double here[3] = {geo.coordinate[0][std::size_t(i)], geo.coordinate[1][std::size_t(j)],
                            geo.coordinate[2][std::size_t(p)]};
    const bool normals = out_->normals != nullptr;
    double g0[3] = {0.0, 0.0, 0.0};
    if (normals) {
        gradient(p, i, j, g0);
    }
    if ((f & OwnsCorner) != 0) {
        out_->vertices[id] = job_.frame.world(here[0], here[1], here[2]);
        if (normals) {
            out_->normals[id] = normal(g0);
        }
        ++id;
    }
    for (int axis = 0; axis < 3; ++axis) {
        if ((f & (OwnsX << axis)) == 0) {
            continue;
        }
        const std::int64_t step[3] = {1, nx, 0};
        const double f1 = v[q];
        const double f2 = axis == 2 ? values(p + 1)[q] : v[q + step[axis]];
        const std::size_t next = std::size_t((axis == 0 ? i : axis == 1 ? j : p) + 1);
        // Both ends are farther than the snap distance from the level and on either side
        // of it, so they are farther than that from each other too.
        const double mu = (iso - f1) / (f2 - f1);
        double at[3] = {here[0], here[1], here[2]};
        for (int a = 0; a < 3; ++a) {
            const double other = a == axis ? geo.coordinate[a][next] : here[a];
            at[a] = here[a] + (other - here[a]) * mu;
        }
        out_->vertices[id] = job_.frame.world(at[0], at[1], at[2]);
        if (normals) {
            double g1[3];
            gradient(axis == 2 ? p + 1 : p, axis == 0 ? i + 1 : i, axis == 1 ? j + 1 : j, g1);
            double g[3];
            for (int a = 0; a < 3; ++a) {
                g[a] = g0[a] + (g1[a] - g0[a]) * mu;
            }
            out_->normals[id] = normal(g);
        }
        ++id;
    }
}

void SlabWalker::triangulate(std::int64_t layer) {
    const std::int64_t nx = job_.nx;
    const std::int64_t ny = job_.ny;
    const std::uint8_t* plane[2] = {flags(layer), flags(layer + 1)};
    const std::uint32_t* ids[2] = {nullptr, nullptr};
    std::array<std::uint32_t, 3>* face = nullptr;
    if (out_ != nullptr) {
        ids[0] = first(layer);
        ids[1] = first(layer + 1);
        face = out_->faces + (*out_->triangleStart)[std::size_t(layer)];
    }
    std::int64_t triangles = 0;
    std::int64_t nanCells = 0;
    std::int64_t collapsed = 0;
    const std::int64_t offset[8] = {0, 1, 1, 0, nx, nx + 1, nx + 1, nx};
    const int planeOf[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    for (std::int64_t j = 0; j + 1 < ny; ++j) {
        for (std::int64_t i = 0; i + 1 < nx; ++i) {
            const std::int64_t q = j * nx + i;
            std::uint8_t c[8];
            int index = 0;
            std::uint8_t any = 0;
            for (int n = 0; n < 8; ++n) {
                c[n] = plane[planeOf[n]][q + offset[n]];
                any |= c[n];
                index |= (c[n] & Inside) << n;
            }
            if (anyNan_ && (any & NotANumber) != 0) {
                ++nanCells;
                continue;
            }
            if (index == 0 || index == 255) {
                continue;
            }
            // Vertex keys: a corner number for a crossing snapped onto that corner, else
            // 8 + the edge number; a triangle with a repeated key has collapsed.
            int key[12];
            std::uint32_t id[12];
            const std::int32_t cut = edgeFlags[index];
            for (int e = 0; e < 12; ++e) {
                if ((cut & (1 << e)) == 0) {
                    continue;
                }
                const CanonicalEdge& ce = canonical.edge[e];
                const int k = (c[ce.low] & Near) != 0    ? ce.low
                              : (c[ce.high] & Near) != 0 ? ce.high
                                                         : 8 + e;
                key[e] = k;
                if (face != nullptr) {
                    const int n = k < 8 ? k : ce.low;
                    const std::uint8_t owner = c[n];
                    std::uint32_t v = ids[planeOf[n]][q + offset[n]];
                    if (k >= 8) {
                        v += (owner >> 3) & 1;
                        if (ce.axis >= 1) {
                            v += (owner >> 4) & 1;
                        }
                        if (ce.axis == 2) {
                            v += (owner >> 5) & 1;
                        }
                    }
                    id[e] = v;
                }
            }
            const std::int32_t* row = triangleTable[index];
            for (int t = 0; row[t] != -1; t += 3) {
                const int a = row[t];
                const int b = row[t + 1];
                const int d = row[t + 2];
                if (key[a] == key[b] || key[b] == key[d] || key[a] == key[d]) {
                    ++collapsed;
                    continue;
                }
                if (face != nullptr) {
                    *face++ = job_.reversed ? std::array<std::uint32_t, 3>{id[a], id[d], id[b]}
                                            : std::array<std::uint32_t, 3>{id[a], id[b], id[d]};
                }
                ++triangles;
            }
        }
    }
    if (out_ == nullptr) {
        const std::size_t l = std::size_t(layer);
        counts_.triangles[l] = triangles;
        counts_.nanCells[l] = nanCells;
        counts_.collapsed[l] = collapsed;
    }
}

void validate(const LatticeGeometry& g) {
    for (int a = 0; a < 3; ++a) {
        if (g.size[a] < 2 || g.coordinate[a].size() != std::size_t(g.size[a])) {
            throw std::invalid_argument("lattice: every axis needs at least 2 points and one "
                                        "coordinate per point");
        }
        const auto& c = g.coordinate[a];
        const bool rising = c[1] > c[0];
        for (std::size_t i = 1; i < c.size(); ++i) {
            if (!(rising ? c[i] > c[i - 1] : c[i] < c[i - 1])) {
                throw std::invalid_argument("lattice: coordinates must be strictly monotonic");
            }
        }
    }
    if (g.size[0] > (std::int64_t(1) << 20) || g.size[1] > (std::int64_t(1) << 20) ||
        g.size[0] * g.size[1] > (std::int64_t(1) << 31)) {
        throw std::length_error("lattice: planes too large");
    }
}

// A vertex whose every triangle collapsed names no face; drop it and renumber the
// rest in their order, so the mesh has no stray points. Only snapping causes this.
void dropUnusedVertices(IndexedMesh& mesh) {
    const std::uint32_t unused = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> renumber(mesh.vertices.size(), unused);
    for (const auto& f : mesh.faces) {
        renumber[f[0]] = renumber[f[1]] = renumber[f[2]] = 0;
    }
    std::uint32_t kept = 0;
    for (std::size_t v = 0; v < renumber.size(); ++v) {
        if (renumber[v] != unused) {
            mesh.vertices[kept] = mesh.vertices[v];
            if (!mesh.normals.empty()) {
                mesh.normals[kept] = mesh.normals[v];
            }
            renumber[v] = kept++;
        }
    }
    if (kept == mesh.vertices.size()) {
        return;
    }
    mesh.vertices.resize(kept);
    if (!mesh.normals.empty()) {
        mesh.normals.resize(kept);
    }
    for (auto& f : mesh.faces) {
        f = {renumber[f[0]], renumber[f[1]], renumber[f[2]]};
    }
}

template <typename Body> void forEachSlab(int threads, std::int64_t slabs, Body&& body) {
    std::vector<std::exception_ptr> failure(static_cast<std::size_t>(slabs));
#pragma omp parallel for num_threads(threads) schedule(static, 1) if (threads > 1)
    for (std::int64_t s = 0; s < slabs; ++s) {
        try {
            body(s);
        } catch (...) {
            failure[std::size_t(s)] = std::current_exception();
        }
    }
    for (const auto& f : failure) {
        if (f) {
            std::rethrow_exception(f);
        }
    }
}

} // namespace

LatticeResult extractLattice(const LatticeGeometry& geometry, const PlaneSampler& sample,
                             const LatticeOptions& options) {
    validate(geometry);
    Job job{geometry,         sample,           options,          LatticeFrame(geometry),
            geometry.size[0], geometry.size[1], geometry.size[2], false};
    job.reversed = job.frame.reversesOrientation(geometry);

    const int threads = options.threads > 0 ? options.threads : omp_get_max_threads();
    const std::int64_t layers = job.nz - 1;
    const std::int64_t slabs = std::min<std::int64_t>(layers, threads);
    auto slabStart = [&](std::int64_t s) { return layers * s / slabs; };

    Counts counts;
    counts.vertices.assign(std::size_t(job.nz), 0);
    counts.triangles.assign(std::size_t(layers), 0);
    counts.nanCells.assign(std::size_t(layers), 0);
    counts.collapsed.assign(std::size_t(layers), 0);
    forEachSlab(threads, slabs, [&](std::int64_t s) {
        SlabWalker(job, slabStart(s), slabStart(s + 1), counts, nullptr).run();
    });

    LatticeResult result;
    result.cells = (job.nx - 1) * (job.ny - 1) * layers;
    std::vector<std::int64_t> vertexStart(std::size_t(job.nz) + 1, 0);
    std::vector<std::int64_t> triangleStart(std::size_t(layers) + 1, 0);
    for (std::size_t p = 0; p < std::size_t(job.nz); ++p) {
        vertexStart[p + 1] = vertexStart[p] + counts.vertices[p];
    }
    for (std::size_t l = 0; l < std::size_t(layers); ++l) {
        triangleStart[l + 1] = triangleStart[l] + counts.triangles[l];
        result.nanCells += counts.nanCells[l];
        result.collapsedTriangles += counts.collapsed[l];
    }
    if (vertexStart.back() > std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
        throw std::length_error("lattice: more vertices than 32-bit indices can name");
    }
    result.mesh.vertices.resize(std::size_t(vertexStart.back()));
    if (options.normals) {
        result.mesh.normals.resize(result.mesh.vertices.size());
    }
    result.mesh.faces.resize(std::size_t(triangleStart.back()));

    Output out;
    out.vertices = result.mesh.vertices.data();
    out.normals = options.normals ? result.mesh.normals.data() : nullptr;
    out.faces = result.mesh.faces.data();
    out.vertexStart = &vertexStart;
    out.triangleStart = &triangleStart;
    forEachSlab(threads, slabs, [&](std::int64_t s) {
        SlabWalker(job, slabStart(s), slabStart(s + 1), counts, &out).run();
    });
    if (result.collapsedTriangles > 0) {
        dropUnusedVertices(result.mesh);
    }
    return result;
}
