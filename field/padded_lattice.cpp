// The padded lattice and its sampler: every inner plane copied into the middle of a
// padded one, row by row, and the added rows and planes filled with the outside value.
#include "field/padded_lattice.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// Adds a one-point shell to a lattice in two halves that must agree: the geometry gains a
// coordinate at each end of every axis, and the sampler writes planes of that larger size. Both
// shift inner indices by one, so they need the same inner geometry. The fill value comes from the
// caller.
LatticeGeometry padLattice(const LatticeGeometry& inner, PaddingPlace place) {
    LatticeGeometry padded;
    for (int a = 0; a < 3; ++a) {
        const std::vector<double>& c = inner.coordinate[a];
        padded.size[a] = inner.size[a] + 2;
        std::vector<double>& p = padded.coordinate[a];
        p.reserve(c.size() + 2);
        const std::size_t n = c.size();
        // A single-point axis has no step to repeat, so it falls back to the border coordinate.
        // With steps, 0, 1, 3 becomes -1, 0, 1, 3, 5.
        const bool step = place == PaddingPlace::OneStepOut && n >= 2;
        p.push_back(step ? c[0] - (c[1] - c[0]) : c.empty() ? 0.0 : c[0]);
        p.insert(p.end(), c.begin(), c.end());
        p.push_back(step ? c[n - 1] + (c[n - 1] - c[n - 2]) : c.empty() ? 0.0 : c[n - 1]);
        padded.origin[a] = inner.origin[a];
        for (int r = 0; r < 3; ++r) {
            padded.axes[a][r] = inner.axes[a][r];
        }
    }
    return padded;
}

PlaneSampler padSampler(PlaneSampler inner, const LatticeGeometry& innerGeometry, double outside) {
    // Sizes are copied out because the returned sampler may outlive the geometry reference.
    const std::int64_t nx = innerGeometry.size[0];
    const std::int64_t ny = innerGeometry.size[1];
    const std::int64_t nz = innerGeometry.size[2];
    return [inner = std::move(inner), nx, ny, nz, outside](std::int64_t k, double* out) {
        const std::int64_t px = nx + 2;
        const std::int64_t py = ny + 2;
        if (k == 0 || k == nz + 1) {
            std::fill(out, out + px * py, outside);
            return;
        }
        // The inner plane, sampled into a buffer of this thread's own.
        thread_local std::vector<double> plane;
        plane.resize(std::size_t(nx * ny));
        inner(k - 1, plane.data());
        std::fill(out, out + px, outside);
        for (std::int64_t j = 0; j < ny; ++j) {
            // With nx = 3, px is 5: inner row 0 lands in out[6] to out[8], between outside values
            // at out[5] and out[9].
            double* row = out + (j + 1) * px;
            row[0] = outside;
            std::copy(plane.begin() + j * nx, plane.begin() + (j + 1) * nx, row + 1);
            row[px - 1] = outside;
        }
        std::fill(out + (py - 1) * px, out + py * px, outside);
    };
}

double outsideValue(bool insideAbove) {
    // lowest() is needed because min() is the smallest positive normal double.
    return insideAbove ? std::numeric_limits<double>::lowest() : std::numeric_limits<double>::max();
}
