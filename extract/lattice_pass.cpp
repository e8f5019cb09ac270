// Lattice extraction over slabs of cell planes, a few per thread: each thread walks a
// run of consecutive slabs and then takes over slabs not yet started from the others.
// Each slab samples its planes once (and the few just past its ends that its first and
// last planes depend on, unless it follows on from the slab before) and makes its
// vertices and faces
// into buffers of its own; a prefix sum over the slabs' counts gives every slab its
// place in the output, each part's faces are numbered there in place, and the parts
// are handed out as they are or copied into one mesh. Vertex and
// triangle order follow the lattice alone: neither the timing nor the slab bounds
// show in the output.
#include "extract/lattice_pass.h"
#include "extract/lattice_range.h"

#include "extract/corner_snap.h"
#include "extract/lattice_frame.h"
#include "extract/slab_runner.h"
#include "field/grid.h"
#include "mc/cube_tables.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cassert>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Per lattice point: its classification, then which vertices it owns. A point near the
// level owns the vertices at its corner that the crossings snapped onto it make
// (corner_snap.h); any other point owns the crossings of the edges that leave it
// towards +i, +j and +k, in that order.
enum : std::uint8_t {
    Inside = pointClass::inside,
    Near = pointClass::near,
    NotFinite = pointClass::notFinite,
    Classes = pointClass::all,
    OwnsCorner = 8,
    OwnsX = 16,
    OwnsY = 32,
    OwnsZ = 64,
    Owned = OwnsCorner | OwnsX | OwnsY | OwnsZ,
};

// Of the vertices a point owns, those it lists before the crossing along each axis.
constexpr std::uint8_t ownedBefore[3] = {OwnsCorner, OwnsCorner | OwnsX,
                                         OwnsCorner | OwnsX | OwnsY};

// The number of vertices each flag byte owns, read off the masks.
struct OwnedCounts {
    std::uint8_t of[256] = {};
};
constexpr OwnedCounts countOwned() {
    const std::uint8_t bits[4] = {OwnsCorner, OwnsX, OwnsY, OwnsZ};
    OwnedCounts counts;
    for (int f = 0; f < 256; ++f) {
        for (const std::uint8_t bit : bits) {
            counts.of[f] = std::uint8_t(counts.of[f] + ((f & bit) != 0 ? 1 : 0));
        }
    }
    return counts;
}
constexpr OwnedCounts ownedCounts = countOwned();

int ownedCount(std::uint8_t f) {
    return ownedCounts.of[f & Owned];
}

bool isCut(std::uint8_t a, std::uint8_t b) {
    return ((a ^ b) & Inside) != 0 && ((a | b) & NotFinite) == 0;
}

// Eight neighbouring points' flags as one word, to rule out eight at once those that
// can hold nothing; which byte is which does not matter for that.
std::uint64_t eightFlags(const std::uint8_t* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}

constexpr std::uint64_t inEveryByte(std::uint8_t bits) {
    return 0x0101010101010101ull * bits;
}

// The table's corners as lattice offsets (di, dj, dk): its x, y, z are the lattice's
// axes 0, 1, 2, which the orientation test below accounts for.
constexpr const int (&cornerOffset)[8][3] = cornerSides.side;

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

// What one slab makes: its vertices and faces with vertex numbers counted from the
// slab's first owned vertex, so the slab's place in the output only adds an offset.
// Aligned to a cache line: every thread appends to its own all the time.
struct alignas(64) SlabOutput {
    MeshArray<Vertex> vertices;
    MeshArray<Point> normals;
    MeshArray<std::array<std::uint32_t, 3>> faces;
    // For every vertex number the slab's faces may name (its own vertices, then those
    // of the next slab's first plane), 1 when a face that did not collapse names it.
    std::vector<std::uint8_t> used;
    // The vertices of the slab's first plane: the leading ones of its own.
    std::int64_t firstPlane = 0;
    std::int64_t nanCells = 0;
    std::int64_t collapsed = 0;
    std::int64_t border = 0;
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

// Where a row of points holds anything but its first point's side: the first and last
// such point, or first > last when the row is all on one side.
struct RowSpan {
    std::int32_t first = 0;
    std::int32_t last = -1;
    std::uint8_t side = 0;
};

// The points of one plane that own vertices, row by row in index order, with the number
// of the first vertex each owns (and, for a near point, the vertices the crossings
// snapped onto it make): as much memory as the plane has vertices, not points.
struct PlaneOwners {
    std::vector<std::int32_t> rowStart; // per row, the index of its first owner
    std::vector<std::int32_t> column;
    std::vector<std::uint32_t> firstVertex;
    std::vector<CornerSnap> snap;

    void clear() {
        column.clear();
        firstVertex.clear();
        snap.clear();
    }
    // The index of the owner at (i, j), which must be one.
    std::size_t find(std::int64_t i, std::int64_t j) const {
        const auto begin = column.begin() + rowStart[std::size_t(j)];
        const auto end = column.begin() + rowStart[std::size_t(j) + 1];
        const auto found = std::lower_bound(begin, end, std::int32_t(i));
        assert(found != end && *found == i);
        return std::size_t(found - column.begin());
    }
};

// A plane's classes: a flag byte a point (its class, then what it owns), the span of
// each row, and whether any of its samples is not a finite number.
struct ClassifiedPlane {
    std::vector<std::uint8_t> flags;
    std::vector<RowSpan> rows;
    bool hasNotFinite = false;
};

// The last few planes a walker holds, plane p in slot p mod the slots: the one place
// where a plane's index names its slot. The slots are a power of two, so the mod is a
// mask.
template <typename Plane> class PlaneRing {
public:
    explicit PlaneRing(int slots) : mask_(slots - 1) {
        assert(slots >= 1 && slots <= maxSlots && (slots & (slots - 1)) == 0);
    }
    Plane& operator[](std::int64_t p) {
        assert(p >= 0);
        return slot_[std::size_t(p & mask_)];
    }
    const Plane& operator[](std::int64_t p) const {
        assert(p >= 0);
        return slot_[std::size_t(p & mask_)];
    }
    int slots() const { return int(mask_ + 1); }
    Plane& slot(int s) { return slot_[std::size_t(s)]; }

private:
    static constexpr int maxSlots = 4;
    Plane slot_[maxSlots];
    std::int64_t mask_;
};

// One slab of cell planes [k0, k1), walked plane by plane with a few planes live: the
// samples of planes p and p + 1 (p - 1 to p + 2 for normals), the classes of p - 1 to
// p + 1 (one byte a point; to p + 2 with normals), the vertex owners of p - 1 and p. Plane p's
// vertices depend on p - 1 through the crossings that snap onto p's corners from below.
//
// A slab owns the vertices of its point planes k0 .. k1 - 1 (and the last plane, for
// the last slab). Its last cell plane also uses plane k1's vertices: the slab numbers
// them after its own, exactly as the next slab numbers them first, so the numbers
// agree once both get their offsets.
class SlabWalker {
public:
    explicit SlabWalker(const Job& job)
        : job_(job), values_(job.options.normals ? 4 : 2), classes_(4), owners_(2) {
        const std::size_t plane = std::size_t(job.nx * job.ny);
        for (int s = 0; s < values_.slots(); ++s) {
            values_.slot(s).resize(plane);
        }
        for (int s = 0; s < classes_.slots(); ++s) {
            classes_.slot(s).flags.resize(plane);
            classes_.slot(s).rows.resize(std::size_t(job.ny));
        }
        for (int s = 0; s < owners_.slots(); ++s) {
            owners_.slot(s).rowStart.resize(std::size_t(job.ny) + 1);
        }
    }

    // Walks the cell planes [k0, k1) into `out`, reusing the planes of the slab walked
    // before. Returns the number of vertices of the slab's own planes; the numbers past
    // them name the next slab's.
    std::int64_t run(std::int64_t k0, std::int64_t k1, SlabOutput& out);

private:
    bool owns(std::int64_t p) const { return p >= k0_ && (p < k1_ || k1_ == job_.nz - 1); }
    double* values(std::int64_t p) { return values_[p].data(); }
    std::uint8_t* flags(std::int64_t p) { return classes_[p].flags.data(); }
    const RowSpan* spans(std::int64_t p) const { return classes_[p].rows.data(); }
    bool hasNotFinite(std::int64_t p) const {
        return p >= 0 && p < job_.nz && classes_[p].hasNotFinite;
    }
    PlaneOwners& owners(std::int64_t p) { return owners_[p]; }

    // The stages of a plane, in the order the walk runs them.
    void classifyPlane(std::int64_t p);
    void numberPlane(std::int64_t p);
    void writePoints(std::int64_t p);
    void triangulate(std::int64_t layer);

    // Numbering.
    std::uint8_t ownedBy(std::int64_t p, std::int64_t i, std::int64_t j, CornerSnap& snap);
    bool cellClean(std::int64_t layer, std::int64_t i, std::int64_t j);
    bool edgeUsable(std::int64_t p, std::int64_t i, std::int64_t j, int axis);
    CornerSnap snapOnto(std::int64_t p, std::int64_t i, std::int64_t j);

    // Writing.
    void writePoint(std::int64_t p, std::int64_t i, std::int64_t j, std::uint8_t f);
    void gradient(std::int64_t p, std::int64_t i, std::int64_t j, double g[3]);
    Point normal(const double g[3]) const;

    // Triangulating.
    void triangulateCell(std::int64_t layer, std::int64_t i, std::int64_t j);
    void emitTriangles(int index, const std::uint32_t (&id)[12]);

    const Job& job_;
    std::int64_t k0_ = 0;
    std::int64_t k1_ = 0;
    SlabOutput* out_ = nullptr;
    // Samples of p and p + 1 (p - 1 to p + 2 with normals), classes of p - 1 to p + 2,
    // vertex owners of p - 1 and p.
    PlaneRing<std::vector<double>> values_;
    PlaneRing<ClassifiedPlane> classes_;
    PlaneRing<PlaneOwners> owners_;
    std::int64_t loaded_ = -1;  // highest plane sampled so far
    bool anyNotFinite_ = false; // a plane in the window has a sample that is not finite
    std::int64_t next_ = 0;     // the next vertex number
    std::int64_t owned_ = 0;
    bool finished_ = false; // the last slab ran to its end, leaving its planes in the rings
};

// The points of a run of rows that can hold anything: those inside some row's span and
// one before, so that an edge into a span is seen; all of them when the rows start on
// different sides.
void spanOfRows(const RowSpan* const* rows, int count, std::int64_t n, std::int64_t& from,
                std::int64_t& to) {
    std::int64_t lo = n;
    std::int64_t hi = -1;
    for (int r = 0; r < count; ++r) {
        if (rows[r]->side != rows[0]->side) {
            from = 0;
            to = n - 1;
            return;
        }
        lo = std::min<std::int64_t>(lo, rows[r]->first);
        hi = std::max<std::int64_t>(hi, rows[r]->last);
    }
    from = std::max<std::int64_t>(lo - 1, 0);
    to = std::min<std::int64_t>(hi, n - 1);
}

// The class of one sample. A sample that is not a finite number, NaN or infinite, is
// marked so, and every edge and cell it belongs to is left out, whatever its other
// bits say: no crossing is placed on an edge to it, where the interpolation would give
// NaN (infinity over infinity) or a point pulled onto the other end, and the cells
// around it are skipped. (It is never near: its distance to the level is not below
// any snap distance.)
template <bool InsideAbove> std::uint8_t classOf(double x, double iso, double snap) {
    const bool inside = InsideAbove ? x > iso : x < iso;
    const bool near = std::fabs(iso - x) < snap;
    const bool notFinite = !(std::fabs(x) <= std::numeric_limits<double>::max());
    return std::uint8_t(int(inside) | (int(near) << 1) | (int(notFinite) << 2));
}

// The classes of n samples, eight at a time on vector registers where there are.
template <bool InsideAbove>
void classify(const double* v, std::int64_t n, double iso, double snap, std::uint8_t* f) {
    std::int64_t i = 0;
#ifdef __SSE2__
    const __m128d level = _mm_set1_pd(iso);
    const __m128d near = _mm_set1_pd(snap);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128i insideBit = _mm_set1_epi64x(Inside);
    const __m128i nearBit = _mm_set1_epi64x(Near);
    const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
    const __m128i notFiniteBit = _mm_set1_epi64x(NotFinite);
    // Two samples' classes, one in the low half of each 64-bit lane.
    auto pair = [&](const double* at) {
        const __m128d x = _mm_loadu_pd(at);
        const __m128d inside = InsideAbove ? _mm_cmpgt_pd(x, level) : _mm_cmplt_pd(x, level);
        const __m128d close = _mm_cmplt_pd(_mm_and_pd(_mm_sub_pd(level, x), magnitude), near);
        // True for NaN (unordered) and for either infinity.
        const __m128d notFinite = _mm_cmpnle_pd(_mm_and_pd(x, magnitude), largest);
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_castpd_si128(inside), insideBit),
                                         _mm_and_si128(_mm_castpd_si128(close), nearBit)),
                            _mm_and_si128(_mm_castpd_si128(notFinite), notFiniteBit));
    };
    auto lows = [](__m128i a, __m128i b) {
        return _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    };
    for (; i + 8 <= n; i += 8) {
        const __m128i words = _mm_packs_epi32(lows(pair(v + i), pair(v + i + 2)),
                                              lows(pair(v + i + 4), pair(v + i + 6)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(f + i), _mm_packus_epi16(words, words));
    }
#endif
    for (; i < n; ++i) {
        f[i] = classOf<InsideAbove>(v[i], iso, snap);
    }
}

// The span of a classified row: the points that differ from the first one's side.
RowSpan spanOfRow(const std::uint8_t* f, std::int64_t n, bool& notFinite) {
    const std::uint8_t side = f[0] & Inside;
    std::uint8_t odd = 0;
    std::uint8_t any = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        odd |= std::uint8_t(f[i] ^ side);
        any |= f[i];
    }
    notFinite = (any & NotFinite) != 0;
    RowSpan span{std::int32_t(n), -1, side};
    if (odd != 0) {
        std::int64_t first = 0;
        while (f[first] == side) {
            ++first;
        }
        std::int64_t last = n - 1;
        while (f[last] == side) {
            --last;
        }
        span.first = std::int32_t(first);
        span.last = std::int32_t(last);
    }
    return span;
}

// Samples plane p and classifies every point of it, row by row.
void SlabWalker::classifyPlane(std::int64_t p) {
    double* v = values(p);
    job_.sample(p, v);
    ClassifiedPlane& plane = classes_[p];
    std::uint8_t* f = plane.flags.data();
    const double iso = job_.options.isoLevel;
    const double snap = job_.options.snap;
    const std::int64_t nx = job_.nx;
    const std::int64_t points = nx * job_.ny;
    if (job_.options.insideAbove) {
        classify<true>(v, points, iso, snap, f);
    } else {
        classify<false>(v, points, iso, snap, f);
    }
    bool notFinite = false;
    for (std::int64_t j = 0; j < job_.ny; ++j) {
        bool rowNotFinite = false;
        plane.rows[std::size_t(j)] = spanOfRow(f + j * nx, nx, rowNotFinite);
        notFinite = notFinite || rowNotFinite;
    }
    plane.hasNotFinite = notFinite;
    loaded_ = p;
}

std::int64_t SlabWalker::run(std::int64_t k0, std::int64_t k1, SlabOutput& out) {
    // A slab that starts where the last one ended finds the planes it needs before its
    // first (and its first ones) still in the rings, from the end of the last one.
    const bool continuing = finished_ && k0 == k1_;
    finished_ = false;
    k0_ = k0;
    k1_ = k1;
    out_ = &out;
    next_ = 0;
    owned_ = 0;
    const std::int64_t nz = job_.nz;
    // Normals need one more plane ahead for the gradient at the far end of +k edges.
    const std::int64_t reach = job_.options.normals ? 2 : 1;
    if (!continuing) {
        loaded_ = -1;
        for (std::int64_t p = std::max<std::int64_t>(k0_ - 1, 0); p < k0_; ++p) {
            classifyPlane(p);
        }
    }
    for (std::int64_t p = k0_; p <= k1_; ++p) {
        // Classify the planes that numbering plane p and writing its points reach.
        const std::int64_t need = std::min(p + reach, nz - 1);
        while (loaded_ < need) {
            classifyPlane(loaded_ + 1);
        }
        if (!owns(p)) {
            owned_ = next_;
        }
        // Number plane p's vertices after those of p - 1, and write them if the slab
        // owns them; then the cells between p - 1 and p have both planes' numbers.
        anyNotFinite_ = hasNotFinite(p - 1) || hasNotFinite(p) || hasNotFinite(p + 1);
        numberPlane(p);
        if (p == k0_) {
            out_->firstPlane = next_;
        }
        out_->used.resize(std::size_t(next_));
        if (owns(p)) {
            writePoints(p);
        }
        if (p > k0_) {
            anyNotFinite_ = hasNotFinite(p - 1) || hasNotFinite(p);
            triangulate(p - 1);
            if (job_.options.planesDone != nullptr) {
                job_.options.planesDone->fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (owns(k1_)) {
        owned_ = next_;
    }
    finished_ = true;
    return owned_;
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
    return (any & NotFinite) == 0;
}

// A cut edge gets a vertex only when some cell around it will use it: cells with a
// sample that is not a finite number make no triangles.
bool SlabWalker::edgeUsable(std::int64_t p, std::int64_t i, std::int64_t j, int axis) {
    if (!anyNotFinite_) {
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

// The crossings that snap onto the near point (i, j) of plane p, and which of them
// share its vertex, from the classes of the 27 points around it; those outside the
// lattice count as not finite, so the cells they would bound are left out, as they are.
CornerSnap SlabWalker::snapOnto(std::int64_t p, std::int64_t i, std::int64_t j) {
    std::uint8_t around[27];
    for (int c = 0; c < 3; ++c) {
        const std::int64_t pc = p + c - 1;
        const std::uint8_t* plane = pc >= 0 && pc < job_.nz ? flags(pc) : nullptr;
        for (int b = 0; b < 3; ++b) {
            const std::int64_t jb = j + b - 1;
            for (int a = 0; a < 3; ++a) {
                const std::int64_t ia = i + a - 1;
                const bool in =
                    plane != nullptr && jb >= 0 && jb < job_.ny && ia >= 0 && ia < job_.nx;
                around[(c * 3 + b) * 3 + a] =
                    std::uint8_t(in ? plane[jb * job_.nx + ia] & Classes : NotFinite);
            }
        }
    }
    return snapOntoCorner(around);
}

// What the point (i, j) of plane p owns: the unsnapped crossings of its edges towards
// +i, +j and +k (snapped ends belong to the corner), and, when it is near the level,
// the vertices at its corner that the crossings snapped onto it make (`snap`).
std::uint8_t SlabWalker::ownedBy(std::int64_t p, std::int64_t i, std::int64_t j, CornerSnap& snap) {
    const std::int64_t nx = job_.nx;
    const std::int64_t q = j * nx + i;
    const std::uint8_t* f = flags(p);
    const std::uint8_t c = f[q] & Classes;
    std::uint8_t owned = 0;
    if (i + 1 < nx) {
        const std::uint8_t o = f[q + 1] & Classes;
        if (isCut(c, o) && ((c | o) & Near) == 0 && edgeUsable(p, i, j, 0)) {
            owned |= OwnsX;
        }
    }
    if (j + 1 < job_.ny) {
        const std::uint8_t o = f[q + nx];
        if (isCut(c, o) && ((c | o) & Near) == 0 && edgeUsable(p, i, j, 1)) {
            owned |= OwnsY;
        }
    }
    if (p + 1 < job_.nz) {
        const std::uint8_t o = flags(p + 1)[q];
        if (isCut(c, o) && ((c | o) & Near) == 0 && edgeUsable(p, i, j, 2)) {
            owned |= OwnsZ;
        }
    }
    snap = CornerSnap{};
    if ((c & Near) != 0) {
        snap = snapOnto(p, i, j);
        if (snap.snapped != 0) {
            owned |= OwnsCorner;
        }
    }
    return owned;
}

// Numbers plane p's vertices from next_ on: finds the points that own vertices, marks
// what each owns in its flags and lists it in owners(p), row by row in index order.
void SlabWalker::numberPlane(std::int64_t p) {
    const std::int64_t nx = job_.nx;
    const std::int64_t ny = job_.ny;
    const bool top = p + 1 < job_.nz;
    std::uint8_t* f = flags(p);
    const std::uint8_t* above = top ? flags(p + 1) : nullptr;
    PlaneOwners& ids = owners(p);
    ids.clear();
    for (std::int64_t j = 0; j < ny; ++j) {
        ids.rowStart[std::size_t(j)] = std::int32_t(ids.column.size());
        // Only the points whose edges can be cut or which can be snapped onto.
        const RowSpan* rows[3] = {&spans(p)[j], nullptr, nullptr};
        int count = 1;
        if (j + 1 < ny) {
            rows[count++] = &spans(p)[j + 1];
        }
        if (top) {
            rows[count++] = &spans(p + 1)[j];
        }
        std::int64_t from = 0;
        std::int64_t to = -1;
        spanOfRows(rows, count, nx, from, to);
        const bool nextRow = j + 1 < ny;
        for (std::int64_t i = from; i <= to; ++i) {
            const std::int64_t q = j * nx + i;
            // Eight points skipped at once where no edge towards +i, +j or +k changes
            // side and no point is near the level: none of them owns a vertex.
            if (nextRow && i + 7 <= to) {
                const std::uint64_t here = eightFlags(f + q);
                std::uint64_t change =
                    (here ^ eightFlags(f + q + 1)) | (here ^ eightFlags(f + q + nx));
                if (top) {
                    change |= here ^ eightFlags(above + q);
                }
                if (((change & inEveryByte(Inside)) | (here & inEveryByte(Near))) == 0) {
                    i += 7;
                    continue;
                }
            }
            CornerSnap snap;
            const std::uint8_t owned = ownedBy(p, i, j, snap);
            if (owned != 0) {
                f[q] = std::uint8_t((f[q] & Classes) | owned);
                ids.column.push_back(std::int32_t(i));
                ids.firstVertex.push_back(std::uint32_t(next_));
                ids.snap.push_back(snap);
                next_ += (owned & OwnsCorner) != 0 ? snap.vertices : ownedCount(owned);
            }
        }
    }
    ids.rowStart[std::size_t(ny)] = std::int32_t(ids.column.size());
}

// Writes the vertices (and normals) of plane p's owners, in their numbers' order.
void SlabWalker::writePoints(std::int64_t p) {
    const PlaneOwners& ids = owners(p);
    const std::uint8_t* f = flags(p);
    for (std::int64_t j = 0; j < job_.ny; ++j) {
        for (std::int32_t n = ids.rowStart[std::size_t(j)]; n < ids.rowStart[std::size_t(j) + 1];
             ++n) {
            const std::int64_t i = ids.column[std::size_t(n)];
            assert(std::int64_t(out_->vertices.size()) ==
                   std::int64_t(ids.firstVertex[std::size_t(n)]));
            const std::uint8_t owned = std::uint8_t(f[j * job_.nx + i] & Owned);
            assert((owned & OwnsCorner) == 0 || owned == OwnsCorner);
            writePoint(p, i, j, owned);
            // A corner with several vertices (pieces of surface that only touch
            // there, or crossings kept apart) has them all at its position: copies of
            // the first.
            if ((owned & OwnsCorner) != 0) {
                for (int c = 1; c < ids.snap[std::size_t(n)].vertices; ++c) {
                    out_->vertices.push_back(out_->vertices.back());
                    if (job_.options.normals) {
                        out_->normals.push_back(out_->normals.back());
                    }
                }
            }
        }
    }
}

void SlabWalker::gradient(std::int64_t p, std::int64_t i, std::int64_t j, double g[3]) {
    const LatticeGeometry& geo = job_.geometry;
    const std::int64_t nx = job_.nx;
    const std::int64_t q = j * nx + i;
    // Central where both neighbours are finite, else one-sided towards the one that is.
    // A neighbour at the point's own coordinate (across a border layer of no thickness)
    // is none: the border point's gradient is the one-sided one inside.
    auto diff = [](bool hasLow, double fl, double cl, double f0, double c0, bool hasHigh, double fh,
                   double ch) {
        hasLow = hasLow && std::isfinite(fl) && cl != c0;
        hasHigh = hasHigh && std::isfinite(fh) && ch != c0;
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
    // Scaled by a power of two first, so that gradients of 1e-200 (a lattice 1e200
    // apart) or 1e200 (samples of that size) square without leaving the doubles;
    // the scaling is exact, so any other gradient gives the same bits as unscaled.
    // A gradient that is zero, or has a component that is not finite (differences that
    // overflowed), has no direction.
    if (!(g[0] != 0.0 || g[1] != 0.0 || g[2] != 0.0) ||
        !(std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2]))) {
        return Point{};
    }
    double s[3];
    scaleToUnitRange(g, s);
    const double length = std::sqrt((s[0] * s[0] + s[1] * s[1]) + s[2] * s[2]);
    // The gradient points to higher values: outwards when the inside is below.
    const double sign = job_.options.insideAbove ? -1.0 : 1.0;
    return Point{single(sign * (s[0] / length)), single(sign * (s[1] / length)),
                 single(sign * (s[2] / length))};
}

void SlabWalker::writePoint(std::int64_t p, std::int64_t i, std::int64_t j, std::uint8_t f) {
    const LatticeGeometry& geo = job_.geometry;
    const std::int64_t nx = job_.nx;
    const std::int64_t q = j * nx + i;
    const double iso = job_.options.isoLevel;
    const double* v = values(p);
    const double here[3] = {geo.coordinate[0][std::size_t(i)], geo.coordinate[1][std::size_t(j)],
                            geo.coordinate[2][std::size_t(p)]};
    const bool normals = job_.options.normals;
    double g0[3] = {0.0, 0.0, 0.0};
    if (normals) {
        gradient(p, i, j, g0);
    }
    if ((f & OwnsCorner) != 0) {
        out_->vertices.push_back(job_.frame.world(here[0], here[1], here[2]));
        if (normals) {
            out_->normals.push_back(normal(g0));
        }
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
        assert(!(std::fabs(f2 - f1) < job_.options.snap));
        // Halves where the ends are so far apart that their difference overflows.
        const double mu = std::isfinite(f2 - f1) ? (iso - f1) / (f2 - f1)
                                                 : (iso / 2.0 - f1 / 2.0) / (f2 / 2.0 - f1 / 2.0);
        double at[3] = {here[0], here[1], here[2]};
        for (int a = 0; a < 3; ++a) {
            const double other = a == axis ? geo.coordinate[a][next] : here[a];
            at[a] = here[a] + (other - here[a]) * mu;
        }
        out_->vertices.push_back(job_.frame.world(at[0], at[1], at[2]));
        if (normals && geo.coordinate[axis][next] == here[axis]) {
            // An edge of no length, across a border layer: the crossing lies on the
            // border point, in a cap in the border plane, whose normal is the plane's,
            // towards the higher value.
            const auto& c = geo.coordinate[axis];
            const bool rising = c.back() > c.front();
            double across[3] = {0.0, 0.0, 0.0};
            across[axis] = (f2 > f1) == rising ? 1.0 : -1.0;
            double g[3];
            job_.frame.worldGradient(across, g);
            out_->normals.push_back(normal(g));
        } else if (normals) {
            double g1[3];
            gradient(axis == 2 ? p + 1 : p, axis == 0 ? i + 1 : i, axis == 1 ? j + 1 : j, g1);
            double g[3];
            for (int a = 0; a < 3; ++a) {
                g[a] = g0[a] + (g1[a] - g0[a]) * mu;
            }
            out_->normals.push_back(normal(g));
        }
    }
}

// Whether the eight cells from column i on, between the rows r of two planes, each have
// all eight corners on one side of the level. Only for a layer with no sample that is
// finite in reach: cells with one count, and are not to be skipped.
bool eightCellsUncut(const std::uint8_t* const (&row)[4], std::int64_t i) {
    std::uint64_t all = ~std::uint64_t(0);
    std::uint64_t any = 0;
    for (const std::uint8_t* r : row) {
        const std::uint64_t left = eightFlags(r + i);
        const std::uint64_t right = eightFlags(r + i + 1);
        all &= left & right;
        any |= left | right;
    }
    return ((all ^ any) & inEveryByte(Inside)) == 0;
}

// Triangulates the cells between planes `layer` and layer + 1, whose vertices are
// numbered: row by row, only where the rows' spans reach.
void SlabWalker::triangulate(std::int64_t layer) {
    const std::int64_t nx = job_.nx;
    const std::int64_t ny = job_.ny;
    const std::uint8_t* plane[2] = {flags(layer), flags(layer + 1)};
    for (std::int64_t j = 0; j + 1 < ny; ++j) {
        const RowSpan* rows[4] = {&spans(layer)[j], &spans(layer)[j + 1], &spans(layer + 1)[j],
                                  &spans(layer + 1)[j + 1]};
        std::int64_t from = 0;
        std::int64_t to = -1;
        spanOfRows(rows, 4, nx - 1, from, to);
        const std::uint8_t* const row[4] = {plane[0] + j * nx, plane[0] + (j + 1) * nx,
                                            plane[1] + j * nx, plane[1] + (j + 1) * nx};
        for (std::int64_t i = from; i <= to; ++i) {
            if (!anyNotFinite_ && i + 7 <= to && eightCellsUncut(row, i)) {
                i += 7;
                continue;
            }
            triangulateCell(layer, i, j);
        }
    }
}

// The cell at (i, j) between planes `layer` and layer + 1: counted when a sample is
// finite, else its case's triangles on the numbered vertices.
inline void SlabWalker::triangulateCell(std::int64_t layer, std::int64_t i, std::int64_t j) {
    const std::int64_t nx = job_.nx;
    const std::uint8_t* plane[2] = {flags(layer), flags(layer + 1)};
    const std::int64_t q = j * nx + i;
    // Corner n lies cornerOffset[n] from (i, j, layer): the table's own numbering.
    std::uint8_t c[8];
    int index = 0;
    std::uint8_t any = 0;
    for (int n = 0; n < 8; ++n) {
        c[n] = plane[cornerOffset[n][2]][q + cornerOffset[n][0] + cornerOffset[n][1] * nx];
        any |= c[n];
        index |= (c[n] & Inside) << n;
    }
    if (anyNotFinite_ && (any & NotFinite) != 0) {
        ++out_->nanCells;
        return;
    }
    if (index == 0 || index == 255) {
        return;
    }
    // The vertex of each cut edge: a triangle that names one twice has collapsed.
    std::uint32_t id[12];
    const std::int32_t cut = edgeFlags[index];
    for (int e = 0; e < 12; ++e) {
        if ((cut & (1 << e)) == 0) {
            continue;
        }
        const CanonicalEdge& ce = canonical.edge[e];
        const int snapped = (c[ce.low] & Near) != 0    ? ce.low
                            : (c[ce.high] & Near) != 0 ? ce.high
                                                       : -1;
        // The owner: the corner snapped onto, else the edge's first end.
        const int n = snapped >= 0 ? snapped : ce.low;
        const int(&at)[3] = cornerOffset[n];
        const PlaneOwners& owner = owners(layer + at[2]);
        const std::size_t o = owner.find(i + at[0], j + at[1]);
        if (snapped < 0) {
            // Past the vertices the owner lists before this one.
            id[e] = owner.firstVertex[o] + std::uint32_t(ownedCount(c[n] & ownedBefore[ce.axis]));
            continue;
        }
        const CornerSnap& snap = owner.snap[o];
        const int bit = 2 * ce.axis + (snapped == ce.low ? 1 : 0);
        assert((snap.snapped & (1 << bit)) != 0);
        id[e] = owner.firstVertex[o] + snap.vertexOf[bit];
    }
    const std::size_t before = out_->faces.size();
    emitTriangles(index, id);
    // The cells of the lattice's outer layer: on a padded lattice, the caps.
    if (i == 0 || j == 0 || layer == 0 || i == nx - 2 || j == job_.ny - 2 || layer == job_.nz - 2) {
        out_->border += std::int64_t(out_->faces.size() - before);
    }
}

// The case's triangles on the vertices `id`, but for those that collapsed.
inline void SlabWalker::emitTriangles(int index, const std::uint32_t (&id)[12]) {
    const std::int32_t* row = triangleTable[index];
    for (int t = 0; row[t] != -1; t += 3) {
        const int a = row[t];
        const int b = row[t + 1];
        const int d = row[t + 2];
        if (id[a] == id[b] || id[b] == id[d] || id[a] == id[d]) {
            ++out_->collapsed;
            continue;
        }
        out_->used[id[a]] = 1;
        out_->used[id[b]] = 1;
        out_->used[id[d]] = 1;
        out_->faces.push_back(job_.reversed ? std::array<std::uint32_t, 3>{id[a], id[d], id[b]}
                                            : std::array<std::uint32_t, 3>{id[a], id[b], id[d]});
    }
}

void validate(const LatticeGeometry& g) {
    for (int a = 0; a < 3; ++a) {
        if (g.size[a] < 2 || g.coordinate[a].size() != std::size_t(g.size[a])) {
            throw std::invalid_argument("lattice: every axis needs at least 2 points and one "
                                        "coordinate per point");
        }
        // Strictly monotonic, but for a first and a last step that may be of no length:
        // a border layer of no thickness (padLattice's), with a step between.
        const auto& c = g.coordinate[a];
        const std::size_t n = c.size();
        const bool rising = c[n - 1] > c[0];
        for (std::size_t i = 1; i < n; ++i) {
            const bool end = (i == 1 || i == n - 1) && n > 3 && c[i] == c[i - 1];
            if (!end && !(rising ? c[i] > c[i - 1] : c[i] < c[i - 1])) {
                throw std::invalid_argument("lattice: coordinates must be strictly monotonic");
            }
        }
    }
    for (const double o : g.origin) {
        if (!std::isfinite(o)) {
            throw std::invalid_argument("lattice: the origin must be finite");
        }
    }
    if (g.size[0] > maxLatticeRow || g.size[1] > maxLatticeRow ||
        g.size[0] * g.size[1] >= (std::int64_t(1) << 31)) {
        throw std::length_error("lattice: planes too large");
    }
}

// Every slab's part of the output and the vertices of its own planes, and the
// threads that walked them.
struct SlabParts {
    std::vector<SlabOutput> output;
    std::vector<std::int64_t> owned;
    int threads = 1;
};

// Walks every slab of `plan` into a buffer of its own, in one pass over the samples:
// sampling twice (once to count, once to write) would double the dominant cost. A
// thread sizes each slab's buffers from the last slab it walked, which holds about
// as much surface, so that they seldom grow (and move) while it fills them.
SlabParts walkSlabs(const Job& job, const SlabPlan& plan, std::int64_t firstLayer = 0) {
    SlabParts parts;
    parts.output.resize(std::size_t(plan.slabs));
    parts.owned.assign(std::size_t(plan.slabs), 0);
    struct Walker {
        std::unique_ptr<SlabWalker> walker;
        std::size_t vertices = 0;
        std::size_t faces = 0;
    };
    parts.threads = forEachSlab(
        plan, [&] { return Walker{std::make_unique<SlabWalker>(job)}; },
        [&](std::int64_t s, Walker& w) {
            SlabOutput& out = parts.output[std::size_t(s)];
            out.vertices.reserve(w.vertices + w.vertices / 4);
            if (job.options.normals) {
                out.normals.reserve(w.vertices + w.vertices / 4);
            }
            out.faces.reserve(w.faces + w.faces / 4);
            out.used.reserve(w.vertices + w.vertices / 4);
            parts.owned[std::size_t(s)] =
                w.walker->run(firstLayer + plan.start(s), firstLayer + plan.start(s + 1), out);
            w.vertices = out.vertices.size();
            w.faces = out.faces.size();
        });
    return parts;
}

// Where each slab's vertices and faces go in the output: prefix sums over the slabs,
// one entry more than the slabs, the last the totals.
struct SlabPlaces {
    std::vector<std::int64_t> vertexStart;
    std::vector<std::int64_t> faceStart;
    // Where vertices were dropped, the first vertex each slab keeps in the output (one
    // entry more, the last the total), and for every vertex the number of those its slab
    // keeps before it (where vertexStart places it); else both empty, each slab's
    // vertices keeping their order from vertexStart on.
    std::vector<std::int64_t> keptStart;
    std::unique_ptr<std::uint32_t[]> keptBefore;
};

SlabPlaces placeSlabs(const SlabParts& parts) {
    const std::size_t slabs = parts.output.size();
    SlabPlaces places{std::vector<std::int64_t>(slabs + 1, 0),
                      std::vector<std::int64_t>(slabs + 1, 0),
                      {},
                      nullptr};
    for (std::size_t s = 0; s < slabs; ++s) {
        places.vertexStart[s + 1] = places.vertexStart[s] + parts.owned[s];
        places.faceStart[s + 1] = places.faceStart[s] + std::int64_t(parts.output[s].faces.size());
    }
    if (places.vertexStart.back() > std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
        throw std::length_error("lattice: more vertices than 32-bit indices can name");
    }
    return places;
}

// A vertex whose every triangle collapsed names no face; it is dropped and the rest
// are numbered again in their order, so the mesh has no stray points. Only snapping
// causes this. Each slab marked the vertices its faces use as it walked; a slab's own
// vertex is used when its own faces or those of the slab before (which reach its first
// plane) name it. So each slab, on every thread at once, counts the vertices it keeps
// before each of its own, and a prefix sum over the slabs' counts places them.
//
// A range of layers keeps every vertex of its first plane for now (keepFirstPlane):
// which of them stay is settled with the range before it (lattice_range.h).
void placeUsedVertices(const SlabParts& parts, SlabPlaces& places, int threads,
                       bool keepFirstPlane = false) {
    const std::size_t slabs = parts.output.size();
    places.keptBefore.reset(new std::uint32_t[std::size_t(places.vertexStart.back())]);
    std::vector<std::int64_t> kept(slabs, 0);
    forEachChunk(threads, std::int64_t(slabs), 1, [&](std::int64_t slab, std::int64_t) {
        const std::size_t s = std::size_t(slab);
        const std::uint8_t* own = parts.output[s].used.data();
        const std::uint8_t* before = nullptr;
        std::size_t reach = 0;
        if (s > 0) {
            const std::vector<std::uint8_t>& last = parts.output[s - 1].used;
            before = last.data() + parts.owned[s - 1];
            reach = last.size() - std::size_t(parts.owned[s - 1]);
        }
        std::uint32_t* number = places.keptBefore.get() + places.vertexStart[s];
        std::uint32_t next = 0;
        const std::size_t firstKept =
            keepFirstPlane && s == 0 ? std::size_t(parts.output[0].firstPlane) : 0;
        for (std::size_t v = 0; v < std::size_t(parts.owned[s]); ++v) {
            number[v] = next;
            next += (v < firstKept || (own[v] | (v < reach ? before[v] : 0)) != 0) ? 1 : 0;
        }
        kept[s] = next;
    });
    places.keptStart.assign(slabs + 1, 0);
    for (std::size_t s = 0; s < slabs; ++s) {
        places.keptStart[s + 1] = places.keptStart[s] + kept[s];
    }
}

// Makes every slab's part final where it lies, on every thread, each slab its own: the
// vertices it keeps moved down in place (all of them stay unless some were dropped),
// and its faces numbered as the output numbers them.
void finishSlabs(SlabParts& parts, const SlabPlaces& places, bool normals, int threads) {
    const bool dropped = places.keptBefore != nullptr;
    const std::vector<std::int64_t>& start = dropped ? places.keptStart : places.vertexStart;
    const std::int64_t slabs = std::int64_t(parts.output.size());
    forEachChunk(threads, slabs, 1, [&](std::int64_t slab, std::int64_t) {
        const std::size_t s = std::size_t(slab);
        SlabOutput& part = parts.output[s];
        assert(std::int64_t(part.vertices.size()) == parts.owned[s]);
        const std::uint32_t first = std::uint32_t(start[s]);
        if (!dropped) {
            if (first != 0) {
                for (auto& f : part.faces) {
                    f = {f[0] + first, f[1] + first, f[2] + first};
                }
            }
            return;
        }
        // A vertex is kept where the count of kept vertices after it is past its own;
        // none moves up, so moving them in order overwrites none still to move.
        const std::uint32_t* before = places.keptBefore.get() + places.vertexStart[s];
        const std::size_t own = part.vertices.size();
        const std::uint32_t keeps = std::uint32_t(start[s + 1] - start[s]);
        for (std::size_t v = 0; v < own; ++v) {
            if ((v + 1 < own ? before[v + 1] : keeps) != before[v]) {
                part.vertices[before[v]] = part.vertices[v];
                if (normals) {
                    part.normals[before[v]] = part.normals[v];
                }
            }
        }
        part.vertices.resize(keeps);
        if (normals) {
            part.normals.resize(keeps);
        }
        // The numbers past the slab's own vertices name the next slab's.
        const bool last = slab + 1 == slabs;
        const std::uint32_t* after = before + own;
        const std::uint32_t next = std::uint32_t(start[s + 1]);
        auto number = [&](std::uint32_t v) {
            return v < own ? first + before[v]
                           : next + (last ? v - std::uint32_t(own) : after[v - own]);
        };
        for (auto& f : part.faces) {
            f = {number(f[0]), number(f[1]), number(f[2])};
        }
    });
}

// The slabs' parts made final (finishSlabs) and handed out as meshes, their marks of
// use let go.
std::vector<IndexedMesh> finalParts(SlabParts& parts, const SlabPlaces& places, bool normals,
                                    int threads) {
    finishSlabs(parts, places, normals, threads);
    std::vector<IndexedMesh> meshes(parts.output.size());
    for (std::size_t s = 0; s < parts.output.size(); ++s) {
        SlabOutput& part = parts.output[s];
        IndexedMesh& mesh = meshes[s];
        mesh.vertices = std::move(part.vertices);
        mesh.normals = std::move(part.normals);
        mesh.faces = std::move(part.faces);
        std::vector<std::uint8_t>().swap(part.used);
    }
    return meshes;
}

// The final parts copied into one mesh, on every thread, each part its own and freed
// once copied; a single part is moved. The mesh's arrays are sized without being
// filled: every element is written once, here.
void joinParts(std::vector<IndexedMesh>& parts, bool normals, int threads, IndexedMesh& mesh) {
    if (parts.size() == 1) {
        mesh = std::move(parts[0]);
        return;
    }
    std::vector<std::size_t> vertexStart(parts.size() + 1, 0);
    std::vector<std::size_t> faceStart(parts.size() + 1, 0);
    for (std::size_t s = 0; s < parts.size(); ++s) {
        vertexStart[s + 1] = vertexStart[s] + parts[s].vertices.size();
        faceStart[s + 1] = faceStart[s] + parts[s].faces.size();
    }
    mesh.vertices.resize(vertexStart.back());
    if (normals) {
        mesh.normals.resize(vertexStart.back());
    }
    mesh.faces.resize(faceStart.back());
    forEachChunk(threads, std::int64_t(parts.size()), 1, [&](std::int64_t slab, std::int64_t) {
        const std::size_t s = std::size_t(slab);
        IndexedMesh& part = parts[s];
        std::copy(part.vertices.begin(), part.vertices.end(),
                  mesh.vertices.begin() + std::ptrdiff_t(vertexStart[s]));
        if (normals) {
            std::copy(part.normals.begin(), part.normals.end(),
                      mesh.normals.begin() + std::ptrdiff_t(vertexStart[s]));
        }
        std::copy(part.faces.begin(), part.faces.end(),
                  mesh.faces.begin() + std::ptrdiff_t(faceStart[s]));
        part = IndexedMesh();
    });
}

// The slabs' counts of the cells and triangles they left out, added to `figures`.
void addSlabFigures(const SlabParts& parts, LatticeFigures& figures) {
    for (const SlabOutput& part : parts.output) {
        figures.nanCells += part.nanCells;
        figures.collapsedTriangles += part.collapsed;
        figures.borderTriangles += part.border;
    }
}

// The slabs of a pass whose parts are its output: thinner than latticeSlabs and more
// of them a thread, and several on a single thread too, walked one after another (its
// planes carried from each into the next). A part grows as it fills, leaving behind
// the blocks it outgrew, about its own size again; only a thread's first slab does
// (each next one is sized from the one before), so the smaller the first slabs, the
// less the mesh takes besides itself. A single slab holding the whole mesh would
// leave about the mesh once more.
constexpr SlabShape keptPartSlabs{16, 4};

// The parts of the lattice's mesh, made final. `partsKept`: the parts are the output
// (keptPartSlabs); else they are copied into one mesh, and a single thread walks a
// single slab, which is moved there.
LatticeParts latticeParts(const LatticeGeometry& geometry, const PlaneSampler& sample,
                          const LatticeOptions& options, bool partsKept) {
    // The geometry checked, and its map to the world with its handedness.
    validate(geometry);
    Job job{geometry,         sample,           options,          LatticeFrame(geometry),
            geometry.size[0], geometry.size[1], geometry.size[2], false};
    job.reversed = job.frame.reversesOrientation(geometry);

    // The layers of cells cut into slabs for the threads. Each thread holds a few
    // whole planes: four classes and two samples (four with normals) of every point.
    const std::int64_t planeBytes =
        job.nx * job.ny * (std::int64_t(sizeof(double)) * (options.normals ? 4 : 2) + 4);
    const std::int64_t layers = job.nz - 1;
    const SlabShape shape = partsKept ? keptPartSlabs : latticeSlabs;
    SlabPlan plan = planSlabs(options.threads, layers, planeBytes, shape);
    if (partsKept && plan.threads == 1) {
        plan.slabs =
            std::clamp<std::int64_t>(layers / shape.minimumPlanes, 1, shape.slabsPerThread);
    }

    // Every slab walked into a part of its own: classify, number, write, triangulate.
    SlabParts parts = walkSlabs(job, plan);

    // The parts' places in the output, then each part made final where it lies.
    SlabPlaces places = placeSlabs(parts);
    LatticeParts result;
    result.threads = parts.threads;
    result.threadsPlanned = plan.threads;
    result.threadsRequested = requestedThreads(options.threads);
    assert(result.threads >= 1 && result.threads <= result.threadsPlanned &&
           result.threadsPlanned <= result.threadsRequested);
    result.cells = (job.nx - 1) * (job.ny - 1) * layers;
    addSlabFigures(parts, result);
    // The vertices only collapsed triangles used are left out.
    if (result.collapsedTriangles > 0) {
        placeUsedVertices(parts, places, result.threads);
    }
    result.parts = finalParts(parts, places, options.normals, result.threads);
    return result;
}

} // namespace

LatticeParts extractLatticeParts(const LatticeGeometry& geometry, const PlaneSampler& sample,
                                 const LatticeOptions& options) {
    return latticeParts(geometry, sample, options, true);
}

LatticeResult extractLattice(const LatticeGeometry& geometry, const PlaneSampler& sample,
                             const LatticeOptions& options) {
    LatticeParts parts = latticeParts(geometry, sample, options, false);
    LatticeResult result;
    static_cast<LatticeFigures&>(result) = parts;
    joinParts(parts.parts, options.normals, result.threads, result.mesh);
    return result;
}

LatticeRange extractLatticeRange(const LatticeGeometry& geometry, const PlaneSampler& sample,
                                 const LatticeOptions& options, std::int64_t first,
                                 std::int64_t end) {
    validate(geometry);
    if (first < 0 || end < first || end > geometry.size[2] - 1) {
        throw std::invalid_argument("lattice: a range of layers outside the lattice");
    }
    Job job{geometry,         sample,           options,          LatticeFrame(geometry),
            geometry.size[0], geometry.size[1], geometry.size[2], false};
    job.reversed = job.frame.reversesOrientation(geometry);
    LatticeRange range;
    range.first = first;
    range.end = end;
    range.threadsRequested = requestedThreads(options.threads);
    range.cells = (job.nx - 1) * (job.ny - 1) * (end - first);
    if (first == end) {
        return range;
    }
    const std::int64_t planeBytes =
        job.nx * job.ny * (std::int64_t(sizeof(double)) * (options.normals ? 4 : 2) + 4);
    const SlabPlan plan =
        planSlabs(options.threads, end - first, planeBytes, latticeSlabs, options.planeMemory);
    SlabParts parts = walkSlabs(job, plan, first);
    SlabPlaces places = placeSlabs(parts);
    range.threads = parts.threads;
    range.threadsPlanned = plan.threads;
    addSlabFigures(parts, range);
    // What the neighbours need to know, before the parts are moved into the mesh.
    const SlabOutput& head = parts.output.front();
    range.firstPlaneVertices = head.firstPlane;
    range.firstUsed.assign(head.used.begin(), head.used.begin() + head.firstPlane);
    const SlabOutput& tail = parts.output.back();
    range.seamUsed.assign(tail.used.begin() + parts.owned.back(), tail.used.end());
    // Without collapsed triangles every vertex a range makes is used by a face of its
    // own, but for those of its first plane, which it keeps anyway.
    if (range.collapsedTriangles > 0) {
        placeUsedVertices(parts, places, range.threads, true);
    }
    range.parts = finalParts(parts, places, options.normals, range.threads);
    return range;
}

std::int64_t LatticeRange::vertices() const {
    std::int64_t count = 0;
    for (const IndexedMesh& part : parts) {
        count += std::int64_t(part.vertices.size());
    }
    return count;
}

std::int64_t LatticeRange::faces() const {
    std::int64_t count = 0;
    for (const IndexedMesh& part : parts) {
        count += std::int64_t(part.faces.size());
    }
    return count;
}

RangeStitch::RangeStitch(std::int64_t firstPlaneVertices, std::int64_t ownVertices,
                         const std::vector<std::uint8_t>& firstUsed,
                         const std::vector<std::uint8_t>& seamUsed,
                         const std::vector<std::uint8_t>& before,
                         const std::vector<std::uint8_t>& after, std::uint32_t offset)
    : firstPlaneVertices_(firstPlaneVertices), ownVertices_(ownVertices), offset_(offset) {
    assert(firstPlaneVertices >= 0 && firstPlaneVertices <= ownVertices);
    assert(firstUsed.size() == std::size_t(firstPlaneVertices));
    assert(before.empty() || before.size() == firstUsed.size());
    assert(after.empty() || after.size() == seamUsed.size());
    firstNumber_.resize(firstUsed.size());
    std::uint32_t next = 0;
    for (std::size_t v = 0; v < firstUsed.size(); ++v) {
        const bool used = firstUsed[v] != 0 || (!before.empty() && before[v] != 0);
        firstNumber_[v] = used ? next++ : dropped;
    }
    dropped_ = firstPlaneVertices - std::int64_t(next);
    if (std::int64_t(offset) + keptVertices() >
        std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
        throw std::length_error("lattice: more vertices than 32-bit indices can name");
    }
    seamNumber_.resize(seamUsed.size());
    next = 0;
    for (std::size_t v = 0; v < seamUsed.size(); ++v) {
        seamNumber_[v] = next;
        next += (seamUsed[v] != 0 || (!after.empty() && after[v] != 0)) ? 1 : 0;
    }
}

RangeStitch::RangeStitch(const LatticeRange& range, const std::vector<std::uint8_t>& before,
                         const std::vector<std::uint8_t>& after, std::uint32_t offset)
    : RangeStitch(range.firstPlaneVertices, range.vertices(), range.firstUsed, range.seamUsed,
                  before, after, offset) {}

void stitchRange(LatticeRange& range, const RangeStitch& stitch, int threads) {
    if (range.parts.empty()) {
        return;
    }
    // Only vertices of the first plane go, all of them in the first part: the rest of
    // that part moves down past them.
    IndexedMesh& head = range.parts.front();
    const bool normals = !head.normals.empty();
    const std::int64_t own = std::int64_t(head.vertices.size());
    if (stitch.keptVertices() < range.vertices()) {
        std::int64_t to = 0;
        for (std::int64_t v = 0; v < own; ++v) {
            if (stitch.kept(v)) {
                head.vertices[std::size_t(to)] = head.vertices[std::size_t(v)];
                if (normals) {
                    head.normals[std::size_t(to)] = head.normals[std::size_t(v)];
                }
                ++to;
            }
        }
        head.vertices.resize(std::size_t(to));
        if (normals) {
            head.normals.resize(std::size_t(to));
        }
    }
    forEachChunk(threads, std::int64_t(range.parts.size()), 1, [&](std::int64_t p, std::int64_t) {
        for (auto& face : range.parts[std::size_t(p)].faces) {
            face = {stitch.number(face[0]), stitch.number(face[1]), stitch.number(face[2])};
        }
    });
}
