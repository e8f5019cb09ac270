// The viewer-exact pass: the viewer's walk, cells and polygonisation, with each
// corner value computed once per distinct corner and the grid split into slabs of
// planes that run on several threads and are joined in walk order.
#include "extract/viewer_exact_pass.h"

#include "extract/slab_runner.h"
#include "field/surface.h"
#include "field/grid.h"
#include "mc/polygonize.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace {

// Each row of a plane keeps, beside its values, one bit per value: set where the
// value lies below the iso level (isoLevel > v, so a not-a-number value is never
// below), 64 values to a word, with one word of zeros after the last so that a
// cell reading bits d and d + 1 never needs a bound check.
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

// Whether every one of n values is finite: v - v is zero unless v is infinite or
// not a number.
bool finiteValues(const double* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        if (!(v[k] - v[k] == 0.0)) {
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

// Values of the rows [rowLo, rowHi) of the plane at one distinct x coordinate,
// [distinct y - rowLo][distinct z], with their below bits and the sides each row
// reaches. Each run of 64 values is classified as soon as it is computed, while
// it is still in the first-level cache, so the cells never read a value to learn
// which side it is on. Returns whether every value is finite.
template <typename Field>
bool fillPlane(double x2, const Walk& walk, double isoLevel, std::size_t rowLo, std::size_t rowHi,
               double* out, std::uint64_t* below, std::uint8_t* sides) {
    const std::vector<double>& ys = walk.y.squares;
    const double* zs = walk.z.squares.data();
    const std::size_t nz = walk.z.distinct();
    const std::size_t words = wordsPerRow(nz);
    bool finite = true;
    for (std::size_t j = rowLo; j < rowHi; ++j) {
        const double y2 = ys[j];
        const double xy = x2 + y2;
        double* row = out + (j - rowLo) * nz;
        std::uint64_t* bits = below + (j - rowLo) * words;
        RowSum sum;
        std::size_t c = 0;
        for (; c + wordBits <= nz; c += wordBits) {
            for (std::size_t t = 0; t < wordBits; ++t) {
                row[c + t] = Field::at(x2, y2, xy, zs[c + t]);
            }
            bits[c / wordBits] = belowBits(row + c, wordBits, isoLevel, sum);
        }
        if (c < nz) {
            for (std::size_t k = c; k < nz; ++k) {
                row[k] = Field::at(x2, y2, xy, zs[k]);
            }
            bits[c / wordBits] = belowBits(row + c, nz - c, isoLevel, sum);
        }
        bits[words - 1] = 0;
        sides[j - rowLo] = sidesOf(bits, nz);
        if (!sum.finite() && !finiteValues(row, nz)) {
            finite = false;
        }
    }
    return finite;
}

using PlaneFill = bool (*)(double, const Walk&, double, std::size_t, std::size_t, double*,
                           std::uint64_t*, std::uint8_t*);

PlaneFill planeFillFor(int surface) {
    return withField(surface, [](auto field) -> PlaneFill { return fillPlane<decltype(field)>; });
}

// The triangles of one block of y positions over a slab's x positions; ends[n] is
// the count once the slab's n-th x position is done.
struct Block {
    std::vector<Triangle> triangles;
    std::vector<std::size_t> ends;
};

struct Slab {
    std::vector<Block> blocks;
    std::int64_t nonEmptyCells = 0;
    bool finiteField = true;
};

// Rows of a plane, as read by one block: row r of the block is distinct y rowLo + r.
struct Plane {
    const double* values = nullptr;
    const std::uint64_t* below = nullptr;
    const std::uint8_t* sides = nullptr;
};

// The two planes a block of cells reads, kept while the next x position may share
// one, and only over the block's rows so that both stay in the core's own cache.
class PlaneCache {
public:
    PlaneCache(const Walk& walk, PlaneFill fill, double isoLevel, std::size_t maxRows, Slab& slab)
        : walk_(walk), fill_(fill), isoLevel_(isoLevel), slab_(slab) {
        for (int s = 0; s < 2; ++s) {
            values_[s].resize(maxRows * walk.z.distinct());
            below_[s].resize(maxRows * wordsPerRow(walk.z.distinct()));
            sides_[s].resize(maxRows);
        }
    }
    void startBlock(std::size_t rowLo, std::size_t rowHi) {
        rowLo_ = rowLo;
        rowHi_ = rowHi;
        tag_[0] = UINT32_MAX;
        tag_[1] = UINT32_MAX;
    }
    Plane plane(std::uint32_t want, std::uint32_t keep) {
        int s = 0;
        if (tag_[0] != want && tag_[1] != want) {
            s = tag_[0] == keep ? 1 : 0;
            tag_[s] = want;
            if (!fill_(walk_.x.squares[want], walk_, isoLevel_, rowLo_, rowHi_, values_[s].data(),
                       below_[s].data(), sides_[s].data())) {
                slab_.finiteField = false;
            }
        } else {
            s = tag_[0] == want ? 0 : 1;
        }
        return Plane{values_[s].data(), below_[s].data(), sides_[s].data()};
    }

private:
    const Walk& walk_;
    PlaneFill fill_;
    double isoLevel_;
    Slab& slab_;
    std::size_t rowLo_ = 0;
    std::size_t rowHi_ = 0;
    std::vector<double> values_[2];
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

// The cells at x position i and y positions [j0, j1), every z, onto `out`. A cell
// spans the distinct z values nearAt[k] and farAt[k], the next one or the same, so
// the words of the four rows it reads, or'ed and and'ed together and each joined
// with its neighbour one bit up, rule out whole runs of 64 cells at once; the
// cells left are told by their eight bits, and only the cut ones read values.
void marchRows(const Walk& walk, double isoLevel, std::size_t i, std::size_t j0, std::size_t j1,
               std::size_t rowLo, const Plane& p0, const Plane& p1, std::vector<Triangle>& out,
               std::int64_t& nonEmptyCells) {
    const std::size_t nz = walk.z.distinct();
    const std::size_t words = wordsPerRow(nz);
    const std::uint64_t* starts = walk.cellStarts.data();
    const std::uint32_t* firstCell = walk.firstCellAt.data();
    for (std::size_t j = j0; j < j1; ++j) {
        // Corners 0-3 lie on the face at y0 (far along y), 4-7 on y1 (near).
        const std::size_t y0 = walk.y.farAt[j] - rowLo;
        const std::size_t y1 = walk.y.nearAt[j] - rowLo;
        // Four rows that all stay on one side give no cut cell anywhere along z.
        const int sides = p0.sides[y0] | p1.sides[y0] | p0.sides[y1] | p1.sides[y1];
        if (sides != (someBelow | someAbove)) {
            continue;
        }
        // row[y side][x side]: the x0 face is the near plane, the x1 face the far one.
        const double* row[2][2] = {{p0.values + y0 * nz, p1.values + y0 * nz},
                                   {p0.values + y1 * nz, p1.values + y1 * nz}};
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
                    double v[8];
                    for (int c = 0; c < 8; ++c) {
                        const int(&side)[3] = cornerSides.side[c];
                        v[c] = row[side[1]][side[0]][z[side[2]]];
                    }
                    nonEmptyCells += polygonizeAt(walk, i, j, k, v, isoLevel, out) > 0 ? 1 : 0;
                }
            }
        }
    }
}

// The y positions of a block: about 100 kB per plane of it, so that two of them and
// the rows being read stay in a core's second-level cache.
std::size_t blockPositionsOf(const Walk& walk) {
    return std::max<std::size_t>(1, 8192 / walk.z.distinct());
}

// What a thread's plane cache holds: two planes of a block's rows, values, below bits
// and sides.
std::int64_t cacheBytes(const Walk& walk) {
    const std::size_t rows = 2 * blockPositionsOf(walk);
    const std::size_t row = walk.z.distinct() * sizeof(double) +
                            wordsPerRow(walk.z.distinct()) * sizeof(std::uint64_t) + 1;
    return std::int64_t(2 * rows * row);
}

// The cells at x positions [first, last), every y and z, in blocks of y positions;
// each block's triangles are kept apart with their ends per x position, so that
// they can be joined in walk order.
void marchSlab(const Walk& walk, int surface, double isoLevel, std::size_t first, std::size_t last,
               Slab& slab) {
    const std::size_t n = std::size_t(walk.positions);
    const std::size_t blockPositions = blockPositionsOf(walk);
    const std::size_t maxRows = 2 * blockPositions;
    PlaneCache cache(walk, planeFillFor(surface), isoLevel, maxRows, slab);
    for (std::size_t j0 = 0; j0 < n; j0 += blockPositions) {
        const std::size_t j1 = std::min(n, j0 + blockPositions);
        // Distinct indices never decrease along the walk, so a block's rows are
        // one range.
        const std::size_t rowLo = std::min(walk.y.nearAt[j0], walk.y.farAt[j0]);
        const std::size_t rowHi = std::max(walk.y.nearAt[j1 - 1], walk.y.farAt[j1 - 1]) + 1;
        assert(rowHi - rowLo <= maxRows);
        cache.startBlock(rowLo, rowHi);
        slab.blocks.emplace_back();
        Block& block = slab.blocks.back();
        for (std::size_t i = first; i < last; ++i) {
            const std::uint32_t nearX = walk.x.nearAt[i];
            const std::uint32_t farX = walk.x.farAt[i];
            const Plane p0 = cache.plane(nearX, farX);
            const Plane p1 = cache.plane(farX, nearX);
            marchRows(walk, isoLevel, i, j0, j1, rowLo, p0, p1, block.triangles,
                      slab.nonEmptyCells);
            block.ends.push_back(block.triangles.size());
        }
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
        marchSlab(walk, surface, isoLevel, std::size_t(plan.start(s)),
                  std::size_t(plan.start(s + 1)), slabs[std::size_t(s)]);
    });

    TriangleSoup pass;
    pass.cells = n * n * n;
    std::size_t total = 0;
    for (const Slab& slab : slabs) {
        for (const Block& block : slab.blocks) {
            total += block.triangles.size();
        }
    }
    pass.triangles.reserve(total);
    for (Slab& slab : slabs) {
        const std::size_t positions = slab.blocks.empty() ? 0 : slab.blocks[0].ends.size();
        for (std::size_t i = 0; i < positions; ++i) {
            for (const Block& block : slab.blocks) {
                const std::size_t begin = i == 0 ? 0 : block.ends[i - 1];
                pass.triangles.insert(pass.triangles.end(), block.triangles.begin() + long(begin),
                                      block.triangles.begin() + long(block.ends[i]));
            }
        }
        std::vector<Block>().swap(slab.blocks);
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
