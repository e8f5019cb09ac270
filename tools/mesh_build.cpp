// The tool's marching pass: the viewer's walk, cells and polygonisation, with each
// corner value computed once per distinct corner and the grid split into slabs of
// planes that run on several threads and are joined in walk order.
#include "tools/mesh_build.h"

#include "field/surface.h"
#include "field/grid.h"
#include "mc/polygonize.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The field constants, as the surfaces define them.
const float A = 0.25f;
const float B = single(0.04);

// The per-corner formulas of the four fields, from the squared coordinates; xy is
// x2 + y2, formed once per row because every field adds those two first.
struct SphereField {
    static double at(double, double, double xy, double z2) {
        const float d2 = single(xy + z2);
        return double(d2) - double(A);
    }
};
struct TorusField {
    static double at(double, double, double xy, double z2) {
        const float d2 = single(xy + z2);
        const double t = double(d2) - (double(A) + double(B));
        return t * t - (4.0 * double(A)) * (double(B) - z2);
    }
};
struct ConeField {
    static double at(double x2, double y2, double, double z2) {
        return double(single((x2 / double(A) + y2 / double(A)) - z2 / double(A)));
    }
};
struct SpindleField {
    static double at(double, double, double xy, double z2) {
        const float s = single(z2 - double(A));
        const float u = single(double(s) * double(s));
        const float w = single(double(u) - xy * 4.0);
        return -1.0 * double(w);
    }
};

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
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
};

Walk makeWalk(float cellSize) {
    Walk walk;
    for (float a = 0.0f; a < meshBound; a = single(double(a) + double(cellSize))) {
        const CellBounds k = cellBounds(a, a, a, meshHalfExtent, cellSize);
        walk.x.add(k.x0, k.x1);
        walk.y.add(k.y1, k.y0);
        walk.z.add(k.z1, k.z0);
        ++walk.positions;
    }
    return walk;
}

// Which sides of the iso level a row of values reaches: below, not below, or both.
constexpr std::uint8_t someBelow = 1;
constexpr std::uint8_t someAbove = 2;

// Values of the plane at one distinct x coordinate, [distinct y][distinct z], and
// the sides each row reaches. Returns whether every value is finite.
template <typename Field>
bool fillPlane(double x2, const Walk& walk, double isoLevel, double* out, std::uint8_t* sides) {
    const std::vector<double>& ys = walk.y.squares;
    const std::vector<double>& zs = walk.z.squares;
    const std::size_t nz = zs.size();
    bool finite = true;
    for (std::size_t j = 0; j < ys.size(); ++j) {
        const double y2 = ys[j];
        const double xy = x2 + y2;
        double* row = out + j * nz;
        for (std::size_t k = 0; k < nz; ++k) {
            row[k] = Field::at(x2, y2, xy, zs[k]);
        }
        // Branch-free so that the loop runs on vectors: v - v is zero unless v is
        // infinite or not a number.
        std::int64_t below = 0;
        std::int64_t above = 0;
        std::int64_t odd = 0;
        for (std::size_t k = 0; k < nz; ++k) {
            const double v = row[k];
            const std::int64_t isBelow = isoLevel > v ? 1 : 0;
            below |= isBelow;
            above |= isBelow ^ 1;
            odd |= v - v == 0.0 ? 0 : 1;
        }
        finite = finite && odd == 0;
        sides[j] = std::uint8_t((below != 0 ? someBelow : 0) | (above != 0 ? someAbove : 0));
    }
    return finite;
}

using PlaneFill = bool (*)(double, const Walk&, double, double*, std::uint8_t*);

PlaneFill planeFillFor(int surface) {
    switch (surface) {
    case Torus:
        return fillPlane<TorusField>;
    case Cone:
        return fillPlane<ConeField>;
    case Spindle:
        return fillPlane<SpindleField>;
    default:
        return fillPlane<SphereField>;
    }
}

struct Slab {
    std::vector<Triangle> triangles;
    std::int64_t nonEmptyCells = 0;
    bool finiteField = true;
};

struct Plane {
    const double* values = nullptr;
    const std::uint8_t* sides = nullptr;
};

// The two planes a row of cells reads, kept while the next position may share one.
class PlaneCache {
public:
    PlaneCache(const Walk& walk, PlaneFill fill, double isoLevel, Slab& slab)
        : walk_(walk), fill_(fill), isoLevel_(isoLevel), slab_(slab) {
        for (int s = 0; s < 2; ++s) {
            values_[s].resize(walk.y.distinct() * walk.z.distinct());
            sides_[s].resize(walk.y.distinct());
        }
    }
    Plane plane(std::uint32_t want, std::uint32_t keep) {
        int s = 0;
        if (tag_[0] != want && tag_[1] != want) {
            s = tag_[0] == keep ? 1 : 0;
            tag_[s] = want;
            if (!fill_(walk_.x.squares[want], walk_, isoLevel_, values_[s].data(),
                       sides_[s].data())) {
                slab_.finiteField = false;
            }
        } else {
            s = tag_[0] == want ? 0 : 1;
        }
        return Plane{values_[s].data(), sides_[s].data()};
    }

private:
    const Walk& walk_;
    PlaneFill fill_;
    double isoLevel_;
    Slab& slab_;
    std::vector<double> values_[2];
    std::vector<std::uint8_t> sides_[2];
    std::uint32_t tag_[2] = {UINT32_MAX, UINT32_MAX};
};

// The cells at x positions [first, last), every y and z, in walk order.
void marchSlab(const Walk& walk, int surface, double isoLevel, std::int64_t first,
               std::int64_t last, Slab& slab) {
    PlaneCache cache(walk, planeFillFor(surface), isoLevel, slab);
    const std::size_t nz = walk.z.distinct();
    const std::int64_t n = walk.positions;
    for (std::int64_t i = first; i < last; ++i) {
        const std::uint32_t nearX = walk.x.nearAt[std::size_t(i)];
        const std::uint32_t farX = walk.x.farAt[std::size_t(i)];
        const Plane p0 = cache.plane(nearX, farX);
        const Plane p1 = cache.plane(farX, nearX);
        for (std::int64_t j = 0; j < n; ++j) {
            // Corners 0-3 lie on the face at y0 (far along y), 4-7 on y1 (near).
            const std::uint32_t y0 = walk.y.farAt[std::size_t(j)];
            const std::uint32_t y1 = walk.y.nearAt[std::size_t(j)];
            // Four rows that all stay on one side give no cut cell anywhere along z.
            const int sides = p0.sides[y0] | p1.sides[y0] | p0.sides[y1] | p1.sides[y1];
            if (sides != (someBelow | someAbove)) {
                continue;
            }
            const double* a0 = p0.values + y0 * nz;
            const double* a1 = p1.values + y0 * nz;
            const double* b0 = p0.values + y1 * nz;
            const double* b1 = p1.values + y1 * nz;
            for (std::int64_t k = 0; k < n; ++k) {
                const std::uint32_t z0 = walk.z.farAt[std::size_t(k)];
                const std::uint32_t z1 = walk.z.nearAt[std::size_t(k)];
                const double v[8] = {a0[z0], a1[z0], a1[z1], a0[z1],
                                     b0[z0], b1[z0], b1[z1], b0[z1]};
                int index = 0;
                for (int c = 0; c < 8; ++c) {
                    index |= int(isoLevel > v[c]) << c;
                }
                if (index == 0 || index == 255) {
                    continue;
                }
                Cell cell;
                std::copy(v, v + 8, cell.value);
                const float x0 = walk.x.nearFace[std::size_t(i)];
                const float x1 = walk.x.farFace[std::size_t(i)];
                const float yy0 = walk.y.farFace[std::size_t(j)];
                const float yy1 = walk.y.nearFace[std::size_t(j)];
                const float zz0 = walk.z.farFace[std::size_t(k)];
                const float zz1 = walk.z.nearFace[std::size_t(k)];
                cell.corner[0] = Point{x0, yy0, zz0};
                cell.corner[1] = Point{x1, yy0, zz0};
                cell.corner[2] = Point{x1, yy0, zz1};
                cell.corner[3] = Point{x0, yy0, zz1};
                cell.corner[4] = Point{x0, yy1, zz0};
                cell.corner[5] = Point{x1, yy1, zz0};
                cell.corner[6] = Point{x1, yy1, zz1};
                cell.corner[7] = Point{x0, yy1, zz1};
                Triangle slots[5];
                const int count = polygonizeCell(cell, isoLevel, slots);
                slab.triangles.insert(slab.triangles.end(), slots, slots + count);
                slab.nonEmptyCells += count > 0 ? 1 : 0;
            }
        }
    }
}

} // namespace

std::int64_t walkPositions(float step, float bound, std::int64_t limit) {
    // The same accumulation as walkGrid's loops, one axis only.
    std::int64_t n = 0;
    for (float a = 0.0f; a < bound && n < limit; a = single(double(a) + double(step))) {
        ++n;
    }
    return n;
}

double fieldFromSquares(int surface, double x2, double y2, double z2) {
    const double xy = x2 + y2;
    switch (surface) {
    case Torus:
        return TorusField::at(x2, y2, xy, z2);
    case Cone:
        return ConeField::at(x2, y2, xy, z2);
    case Spindle:
        return SpindleField::at(x2, y2, xy, z2);
    default:
        return SphereField::at(x2, y2, xy, z2);
    }
}

int meshThreads(int threads) {
    return threads > 0 ? threads : omp_get_max_threads();
}

MeshPass buildMesh(int surface, float cellSize, double isoLevel, int threads) {
    const Walk walk = makeWalk(cellSize);
    const std::int64_t n = walk.positions;
    const int team = meshThreads(threads);
    // One slab per thread: the planes a slab starts on are the only ones two
    // threads both compute.
    const int slabCount = int(std::max<std::int64_t>(1, std::min<std::int64_t>(team, n)));
    std::vector<Slab> slabs(std::size_t(slabCount), Slab{});

#pragma omp parallel for num_threads(team) schedule(static, 1) if (team > 1)
    for (int s = 0; s < slabCount; ++s) {
        marchSlab(walk, surface, isoLevel, n * s / slabCount, n * (s + 1) / slabCount,
                  slabs[std::size_t(s)]);
    }

    MeshPass pass;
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
