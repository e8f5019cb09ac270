// The viewer's box and fields as a lattice: the walk's float offsets give the face
// positions, the fields are sampled at them exactly as the viewer samples its corners.
#include "field/builtin_lattice.h"

#include "field/surface.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

std::int64_t walkPositions(float step, float bound, std::int64_t limit) {
    return walkAxis(step, bound, limit, [](float) {});
}

LatticeGeometry builtinLattice(float cellSize) {
    const float s = meshHalfExtent;
    const float h = cellSize;
    // The walk's accumulated offsets for one axis, as the viewer's pass makes them.
    std::vector<float> offsets;
    walkAxis(h, meshBound, [&](float a) { offsets.push_back(a); });
    const std::size_t n = offsets.size();
    const double inner = double(s) - double(h);
    LatticeGeometry g;
    for (int a = 0; a < 3; ++a) {
        g.size[a] = std::int64_t(n) + 1;
        g.coordinate[a].resize(n + 1);
    }
    // The same groupings as the cell bounds: x0 = a - s and, for the last cell only,
    // x1 = a - (s - h); y1 = s - b and y0 = (s - h) - b; z as y.
    for (std::size_t i = 0; i < n; ++i) {
        g.coordinate[0][i] = single(double(offsets[i]) - double(s));
        g.coordinate[1][i] = single(double(s) - double(offsets[i]));
        g.coordinate[2][i] = single(double(s) - double(offsets[i]));
    }
    if (n > 0) {
        g.coordinate[0][n] = single(double(offsets[n - 1]) - inner);
        g.coordinate[1][n] = single(inner - double(offsets[n - 1]));
        g.coordinate[2][n] = single(inner - double(offsets[n - 1]));
    }
    return g;
}

namespace {

// A field on a lattice whose axes are the world's own and whose origin is zero: point
// (i, j, k) is then (x[i], y[j], z[k]) exactly, so the squares are formed once per
// axis value and x2 + y2 once per point, and the field's own roundings follow.
template <typename Field> PlaneSampler axisAlignedSampler(const LatticeGeometry& geometry) {
    struct Squares {
        std::vector<double> axis[3];
    };
    auto squares = std::make_shared<Squares>();
    for (int a = 0; a < 3; ++a) {
        for (double c : geometry.coordinate[a]) {
            const double s = double(std::fabs(single(c)));
            squares->axis[a].push_back(s * s);
        }
    }
    return [squares](std::int64_t k, double* out) {
        const std::vector<double>& xs = squares->axis[0];
        const std::vector<double>& ys = squares->axis[1];
        const double z2 = squares->axis[2][std::size_t(k)];
        const std::size_t nx = xs.size();
        for (std::size_t j = 0; j < ys.size(); ++j) {
            const double y2 = ys[j];
            double* row = out + j * nx;
            for (std::size_t i = 0; i < nx; ++i) {
                const double x2 = xs[i];
                row[i] = Field::at(x2, y2, x2 + y2, z2);
            }
        }
    };
}

bool isAxisAligned(const LatticeGeometry& g) {
    for (int r = 0; r < 3; ++r) {
        if (g.origin[r] != 0.0) {
            return false;
        }
        for (int a = 0; a < 3; ++a) {
            if (g.axes[a][r] != (a == r ? 1.0 : 0.0)) {
                return false;
            }
        }
        for (double c : g.coordinate[r]) {
            if (!std::isfinite(c)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

PlaneSampler builtinSampler(int surface, const LatticeGeometry& geometry) {
    if (isAxisAligned(geometry)) {
        return withField(surface,
                         [&](auto field) { return axisAlignedSampler<decltype(field)>(geometry); });
    }
    // Per point only the v and w terms are added, in the order the frame adds them, so
    // every sample sits exactly on the vertex a snapped crossing gives that point.
    struct Terms {
        std::vector<double> u[3];
        std::vector<double> v[3];
        std::vector<double> w[3];
        std::int64_t nx;
        std::int64_t ny;
        int surface;
    };
    auto t =
        std::make_shared<Terms>(Terms{{}, {}, {}, geometry.size[0], geometry.size[1], surface});
    for (int r = 0; r < 3; ++r) {
        for (double c : geometry.coordinate[0]) {
            t->u[r].push_back(geometry.origin[r] + c * geometry.axes[0][r]);
        }
        for (double c : geometry.coordinate[1]) {
            t->v[r].push_back(c * geometry.axes[1][r]);
        }
        for (double c : geometry.coordinate[2]) {
            t->w[r].push_back(c * geometry.axes[2][r]);
        }
    }
    return [t](std::int64_t k, double* out) {
        const std::size_t sk = std::size_t(k);
        for (std::int64_t j = 0; j < t->ny; ++j) {
            const std::size_t sj = std::size_t(j);
            for (std::int64_t i = 0; i < t->nx; ++i) {
                const std::size_t si = std::size_t(i);
                Point p;
                p.x = single((t->u[0][si] + t->v[0][sj]) + t->w[0][sk]);
                p.y = single((t->u[1][si] + t->v[1][sj]) + t->w[1][sk]);
                p.z = single((t->u[2][si] + t->v[2][sj]) + t->w[2][sk]);
                out[j * t->nx + i] = fieldValue(t->surface, p);
            }
        }
    };
}
