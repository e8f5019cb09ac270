// The viewer-exact pass: the viewer's walk, cells and polygonisation, with each
// distinct corner value computed once for its side of the level (and again only at
// the corners of cut cells) and the grid split into slabs of planes that run on
// several threads and are joined in walk order.
#include "extract/viewer_exact_pass.h"

#include "extract/slab_runner.h"
#include "field/surface.h"
#include "field/grid.h"
#include "mc/polygonize.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A plane keeps no values, only one bit per value: set where the value lies below
// the iso level (isoLevel > v, so a not-a-number value is never below), 64 values
// to a word, with one word of zeros after each row's last so that a cell reading
// bits d and d + 1 never needs a bound check. The few cells that are cut compute
// their corner values again, from the same squares and so to the same bits.
constexpr std::size_t wordBits = 64;

std::size_t wordsPerRow(std::size_t values) {
    return (values + wordBits - 1) / wordBits + 1;
}

// One axis of the walk. Along it, position i has a near face (the one it may share
// with position i - 1) and a far face; each face names one of the axis's distinct
// coordinates, so positions whose shared face agrees bit for bit name the same one.
struct Axis {
    std::vector<float> nearFace;
    std::vector<float> farFace;
    std::vector<std::uint32_t> nearAt;
    std::vector<std::uint32_t> farAt;
    // The square of each distinct coordinate's absolute value.
    std::vector<double> squares;

    void add(float nearValue, float farValue) {
        nearFace.push_back(nearValue);
        farFace.push_back(farValue);
        nearAt.push_back(indexOf(nearValue));
        farAt.push_back(indexOf(farValue));
    }
    std::size_t distinct() const { return squares.size(); }

private:
    std::uint32_t indexOf(float v) {
        if (squares.empty() || !sameBits(v, last_)) {
            const double a = double(std::fabs(v));
            squares.push_back(a * a);
            last_ = v;
        }
        return std::uint32_t(squares.size() - 1);
    }
    float last_ = 0.0f;
};

// The three axes of the walk. cellBounds names which bound is near along each axis:
// x grows with its offset, y and z shrink with theirs.
struct Walk {
    Axis x, y, z;
    std::int64_t positions = 0;
    // Along z, the cells whose near face is distinct value d are
    // [firstCellAt[d], firstCellAt[d + 1]), and bit d of cellStarts is set where
    // there is at least one, in the words of a row's below bits.
    std::vector<std::uint32_t> firstCellAt;
    std::vector<std::uint64_t> cellStarts;
};

Walk makeWalk(float cellSize) {
    Walk walk;
    walk.positions = walkAxis(cellSize, meshBound, [&](float a) {
        const CellBounds k = cellBounds(a, a, a, meshHalfExtent, cellSize);
        walk.x.add(k.x0, k.x1);
        walk.y.add(k.y1, k.y0);
        walk.z.add(k.z1, k.z0);
    });
    const std::size_t nz = walk.z.distinct();
    const std::size_t n = std::size_t(walk.positions);
    // Distinct indices never decrease along the walk.
    walk.firstCellAt.resize(nz + 1);
    walk.cellStarts.assign(wordsPerRow(nz), 0);
    for (std::size_t d = 0, k = 0; d <= nz; ++d) {
        while (k < n && walk.z.nearAt[k] < d) {
            ++k;
        }
        walk.firstCellAt[d] = std::uint32_t(k);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t d = walk.z.nearAt[k];
        walk.cellStarts[d / wordBits] |= std::uint64_t(1) << (d % wordBits);
    }
    return walk;
}

// Which sides of the iso level a row of values reaches: below, not below, or both.
constexpr std::uint8_t someBelow = 1;
constexpr std::uint8_t someAbove = 2;

// The below bits of up to 64 values just computed, as one word, with the values
// added into the row's sum. A sum that stays finite shows every value finite: an
// infinite or not-a-number value leaves every sum it enters infinite or not a
// number. The converse holds unless finite values overflow, so a row whose sum is
// not finite has its values looked at one by one (finiteValues).
#if defined(__SSE2__)
struct RowSum {
    // Two sums, of the values 4t, 4t + 1 and of 4t + 2, 4t + 3, so that no addition
    // waits on the one before it.
    __m128d low = _mm_setzero_pd();
    __m128d high = _mm_setzero_pd();

    bool finite() const {
        const __m128d zero = _mm_setzero_pd();
        const __m128d ok = _mm_and_pd(_mm_cmpeq_pd(_mm_sub_pd(low, low), zero),
                                      _mm_cmpeq_pd(_mm_sub_pd(high, high), zero));
        return _mm_movemask_pd(ok) == 3;
    }
};

// The below bits of four values: the low halves of two comparisons hold their
// signs, so one shuffle puts the four answers in one mask. The comparison is the
// cells' own, so a not-a-number value is never below.
inline std::uint64_t fourBelow(__m128d iso, const double* v, RowSum& sum) {
    const __m128d x = _mm_loadu_pd(v);
    const __m128d y = _mm_loadu_pd(v + 2);
    sum.low = _mm_add_pd(sum.low, x);
    sum.high = _mm_add_pd(sum.high, y);
    const __m128 four =
        _mm_shuffle_ps(_mm_castpd_ps(_mm_cmpgt_pd(iso, x)), _mm_castpd_ps(_mm_cmpgt_pd(iso, y)),
                       _MM_SHUFFLE(2, 0, 2, 0));
    return std::uint64_t(_mm_movemask_ps(four));
}

// The compiler does not turn this into vector code for the base instruction set,
// so it is written out for SSE2.
inline std::uint64_t belowBits(const double* v, std::size_t m, double isoLevel, RowSum& sum) {
    const __m128d iso = _mm_set1_pd(isoLevel);
    std::uint64_t bits = 0;
    std::size_t t = 0;
    if (m == wordBits) {
#pragma GCC unroll 16
        for (; t < wordBits; t += 4) {
            bits |= fourBelow(iso, v + t, sum) << t;
        }
        return bits;
    }
    for (; t + 4 <= m; t += 4) {
        bits |= fourBelow(iso, v + t, sum) << t;
    }
    for (; t < m; ++t) {
        // The upper lane holds zero, which changes no sum.
        const __m128d x = _mm_load_sd(v + t);
        sum.low = _mm_add_pd(sum.low, x);
        bits |= std::uint64_t(_mm_movemask_pd(_mm_cmpgt_pd(iso, x)) & 1) << t;
    }
    return bits;
}
#else
struct RowSum {
    double total = 0.0;
    bool finite() const { return total - total == 0.0; }
};

inline std::uint64_t belowBits(const double* v, std::size_t m, double isoLevel, RowSum& sum) {
    std::uint64_t bits = 0;
    for (std::size_t t = 0; t < m; ++t) {
        bits |= std::uint64_t(isoLevel > v[t]) << t;
        sum.total += v[t];
    }
    return bits;
}
#endif

// Whether every value of a row is finite, each computed again: v - v is zero
// unless v is infinite or not a number.
template <typename Field>
bool finiteValues(double x2, double y2, double xy, const double* zs, std::size_t nz) {
    for (std::size_t k = 0; k < nz; ++k) {
        const double v = Field::at(x2, y2, xy, zs[k]);
        if (!(v - v == 0.0)) {
            return false;
        }
    }
    return true;
}

// The sides of the iso level a row of `values` values reaches, from its bits.
std::uint8_t sidesOf(const std::uint64_t* bits, std::size_t values) {
    std::uint64_t any = 0;
    std::uint64_t all = ~std::uint64_t(0);
    const std::size_t full = values / wordBits;
    for (std::size_t w = 0; w < full; ++w) {
        any |= bits[w];
        all &= bits[w];
    }
    bool allBelow = all == ~std::uint64_t(0);
    if (const std::size_t rest = values % wordBits) {
        const std::uint64_t mask = (std::uint64_t(1) << rest) - 1;
        any |= bits[full];
        allBelow = allBelow && bits[full] == mask;
    }
    return std::uint8_t((any != 0 ? someBelow : 0) | (allBelow ? 0 : someAbove));
}

// The below bits of the plane at one distinct x coordinate, [distinct y][word],
// and the sides each row reaches. Each run of 64 values is classified as soon as
// it is computed, from a scratch row that never leaves the first-level cache.
// Returns whether every value is finite.
template <typename Field>
bool fillPlane(double x2, const Walk& walk, double isoLevel, std::uint64_t* below,
               std::uint8_t* sides) {
    const std::vector<double>& ys = walk.y.squares;
    const double* zs = walk.z.squares.data();
    const std::size_t nz = walk.z.distinct();
    const std::size_t words = wordsPerRow(nz);
    double scratch[wordBits];
    bool finite = true;
    for (std::size_t j = 0; j < ys.size(); ++j) {
        const double y2 = ys[j];
        const double xy = x2 + y2;
        std::uint64_t* bits = below + j * words;
        RowSum sum;
        std::size_t c = 0;
        for (; c + wordBits <= nz; c += wordBits) {
            for (std::size_t t = 0; t < wordBits; ++t) {
                scratch[t] = Field::at(x2, y2, xy, zs[c + t]);
            }
            bits[c / wordBits] = belowBits(scratch, wordBits, isoLevel, sum);
        }
        if (c < nz) {
            for (std::size_t t = 0; t < nz - c; ++t) {
                scratch[t] = Field::at(x2, y2, xy, zs[c + t]);
            }
            bits[c / wordBits] = belowBits(scratch, nz - c, isoLevel, sum);
        }
        bits[words - 1] = 0;
        sides[j] = sidesOf(bits, nz);
        if (!sum.finite() && !finiteValues<Field>(x2, y2, xy, zs, nz)) {
            finite = false;
        }
    }
    return finite;
}

// The triangles of a slab of x positions, in walk order.
struct Slab {
    std::vector<Triangle> triangles;
    std::int64_t nonEmptyCells = 0;
    bool finiteField = true;
};

// A plane's bits and the sides of its rows, row r being distinct y value r.
struct Plane {
    double x2 = 0.0;
    const std::uint64_t* below = nullptr;
    const std::uint8_t* sides = nullptr;
};

// The two planes the cells of an x position read, kept while the next x position
// may share one. A plane holds a bit per value, so two whole planes stay in a
// core's second-level cache for every walk the tool allows.
template <typename Field> class PlaneCache {
public:
    PlaneCache(const Walk& walk, double isoLevel, Slab& slab)
        : walk_(walk), isoLevel_(isoLevel), slab_(slab) {
        for (int s = 0; s < 2; ++s) {
            below_[s].resize(walk.y.distinct() * wordsPerRow(walk.z.distinct()));
            sides_[s].resize(walk.y.distinct());
        }
    }
    Plane plane(std::uint32_t want, std::uint32_t keep) {
        int s = 0;
        if (tag_[0] != want && tag_[1] != want) {
            s = tag_[0] == keep ? 1 : 0;
            tag_[s] = want;
            if (!fillPlane<Field>(walk_.x.squares[want], walk_, isoLevel_, below_[s].data(),
                                  sides_[s].data())) {
                slab_.finiteField = false;
            }
        } else {
            s = tag_[0] == want ? 0 : 1;
        }
        return Plane{walk_.x.squares[want], below_[s].data(), sides_[s].data()};
    }

private:
    const Walk& walk_;
    double isoLevel_;
    Slab& slab_;
    std::vector<std::uint64_t> below_[2];
    std::vector<std::uint8_t> sides_[2];
    std::uint32_t tag_[2] = {UINT32_MAX, UINT32_MAX};
};

// The cut cell at (i, j, k) with its corner values, polygonised onto `out`.
int polygonizeAt(const Walk& walk, std::size_t i, std::size_t j, std::size_t k, const double* v,
                 double isoLevel, std::vector<Triangle>& out) {
    Cell cell;
    std::copy(v, v + 8, cell.value);
    const CellBounds bounds{walk.x.nearFace[i], walk.x.farFace[i], walk.y.farFace[j],
                            walk.y.nearFace[j], walk.z.farFace[k], walk.z.nearFace[k]};
    cellCorners(bounds, cell.corner);
    Triangle slots[5];
    const int count = polygonizeCell(cell, isoLevel, slots);
    out.insert(out.end(), slots, slots + count);
    return count;
}

inline int bitAt(const std::uint64_t* bits, std::uint32_t d) {
    return int(bits[d / wordBits] >> (d % wordBits)) & 1;
}

// The cells at x position i, every y and z, onto `out`. A cell
// spans the distinct z values nearAt[k] and farAt[k], the next one or the same, so
// the words of the four rows it reads, or'ed and and'ed together and each joined
// with its neighbour one bit up, rule out whole runs of 64 cells at once; the
// cells left are told by their eight bits, and only the cut ones read values.
template <typename Field>
void marchRows(const Walk& walk, double isoLevel, std::size_t i, const Plane& p0, const Plane& p1,
               std::vector<Triangle>& out, std::int64_t& nonEmptyCells) {
    const std::size_t nz = walk.z.distinct();
    const std::size_t words = wordsPerRow(nz);
    const std::uint64_t* starts = walk.cellStarts.data();
    const std::uint32_t* firstCell = walk.firstCellAt.data();
    for (std::size_t j = 0; j < std::size_t(walk.positions); ++j) {
        // Corners 0-3 lie on the face at y0 (far along y), 4-7 on y1 (near).
        const std::size_t y0 = walk.y.farAt[j];
        const std::size_t y1 = walk.y.nearAt[j];
        // Four rows that all stay on one side give no cut cell anywhere along z.
        const int sides = p0.sides[y0] | p1.sides[y0] | p0.sides[y1] | p1.sides[y1];
        if (sides != (someBelow | someAbove)) {
            continue;
        }
        // [y side][x side]: the x0 face is the near plane, the x1 face the far one.
        const double x2[2] = {p0.x2, p1.x2};
        const double y2[2] = {walk.y.squares[walk.y.farAt[j]], walk.y.squares[walk.y.nearAt[j]]};
        const double xy[2][2] = {{x2[0] + y2[0], x2[1] + y2[0]}, {x2[0] + y2[1], x2[1] + y2[1]}};
        const std::uint64_t* bits[2][2] = {{p0.below + y0 * words, p1.below + y0 * words},
                                           {p0.below + y1 * words, p1.below + y1 * words}};
        std::uint64_t anyNext = bits[0][0][0] | bits[0][1][0] | bits[1][0][0] | bits[1][1][0];
        std::uint64_t allNext = bits[0][0][0] & bits[0][1][0] & bits[1][0][0] & bits[1][1][0];
        for (std::size_t w = 0; w + 1 < words; ++w) {
            const std::uint64_t any = anyNext;
            const std::uint64_t all = allNext;
            anyNext = bits[0][0][w + 1] | bits[0][1][w + 1] | bits[1][0][w + 1] | bits[1][1][w + 1];
            allNext = bits[0][0][w + 1] & bits[0][1][w + 1] & bits[1][0][w + 1] & bits[1][1][w + 1];
            // Bit d: some corner below and not every one, over z values d and d + 1.
            const std::uint64_t anyPair = any | (any >> 1 | anyNext << 63);
            const std::uint64_t allPair = all & (all >> 1 | allNext << 63);
            std::uint64_t cut = anyPair & ~allPair & starts[w];
            while (cut != 0) {
                const std::uint32_t d =
                    std::uint32_t(w * wordBits) + std::uint32_t(__builtin_ctzll(cut));
                cut &= cut - 1;
                for (std::uint32_t k = firstCell[d]; k < firstCell[d + 1]; ++k) {
                    const std::uint32_t z[2] = {walk.z.farAt[k], walk.z.nearAt[k]};
                    int index = 0;
                    for (int c = 0; c < 8; ++c) {
                        const int(&side)[3] = cornerSides.side[c];
                        index |= bitAt(bits[side[1]][side[0]], z[side[2]]) << c;
                    }
                    if (index == 0 || index == 255) {
                        continue;
                    }
                    // The values as the planes computed them, from the same squares.
                    double v[8];
                    for (int c = 0; c < 8; ++c) {
                        const int(&side)[3] = cornerSides.side[c];
                        v[c] = Field::at(x2[side[0]], y2[side[1]], xy[side[1]][side[0]],
                                         walk.z.squares[z[side[2]]]);
                    }
                    nonEmptyCells += polygonizeAt(walk, i, j, k, v, isoLevel, out) > 0 ? 1 : 0;
                }
            }
        }
    }
}

// What a thread's plane cache holds: two planes of bits and sides.
std::int64_t cacheBytes(const Walk& walk) {
    const std::size_t row = wordsPerRow(walk.z.distinct()) * sizeof(std::uint64_t) + 1;
    return std::int64_t(2 * walk.y.distinct() * row);
}

// The cells at x positions [first, last), every y and z.
template <typename Field>
void marchSlab(const Walk& walk, double isoLevel, std::size_t first, std::size_t last, Slab& slab) {
    PlaneCache<Field> cache(walk, isoLevel, slab);
    for (std::size_t i = first; i < last; ++i) {
        const std::uint32_t nearX = walk.x.nearAt[i];
        const std::uint32_t farX = walk.x.farAt[i];
        const Plane p0 = cache.plane(nearX, farX);
        const Plane p1 = cache.plane(farX, nearX);
        marchRows<Field>(walk, isoLevel, i, p0, p1, slab.triangles, slab.nonEmptyCells);
    }
}

} // namespace

TriangleSoup viewerTriangles(int surface, float cellSize, double isoLevel, int threads) {
    const Walk walk = makeWalk(cellSize);
    const std::int64_t n = walk.positions;
    // The planes a slab starts on are the only ones computed twice; the output
    // depends only on the slabs, joined in order.
    const SlabPlan plan = planSlabs(threads, n, cacheBytes(walk), viewerWalkSlabs);
    std::vector<Slab> slabs(std::size_t(plan.slabs), Slab{});
    forEachSlab(plan, [&](std::int64_t s) {
        withField(surface, [&](auto field) {
            marchSlab<decltype(field)>(walk, isoLevel, std::size_t(plan.start(s)),
                                       std::size_t(plan.start(s + 1)), slabs[std::size_t(s)]);
        });
    });

    TriangleSoup pass;
    pass.cells = n * n * n;
    std::size_t total = 0;
    for (const Slab& slab : slabs) {
        total += slab.triangles.size();
    }
    pass.triangles.reserve(total);
    for (Slab& slab : slabs) {
        pass.triangles.insert(pass.triangles.end(), slab.triangles.begin(), slab.triangles.end());
        std::vector<Triangle>().swap(slab.triangles);
        pass.nonEmptyCells += slab.nonEmptyCells;
        pass.finiteField = pass.finiteField && slab.finiteField;
    }
    return pass;
}

bool allFinite(const std::vector<Triangle>& triangles) {
    for (const Triangle& t : triangles) {
        for (const Point& p : t.vertex) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                return false;
            }
        }
    }
    return true;
}
