// A source's lattice: where its points lie, and the sampler that hands out its values
// plane by plane. Both sources, the built-in fields and volume files, describe their
// samples this way, and the lattice pass reads nothing else of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

// Where the lattice points lie. Point (i, j, k) has the lattice coordinates
// (coordinate[0][i], coordinate[1][j], coordinate[2][k]), and its world position is
// origin + u * axes[0] + v * axes[1] + w * axes[2] for lattice coordinates (u, v, w).
// The built-in fields use their float face positions as coordinates and the
// identity; a volume uses the sample indices and its space directions.
// (clang-tidy 14 names the index of the implicit copy of the array members.)
struct LatticeGeometry { // NOLINT(bugprone-reserved-identifier)
    // Points per axis, each at least 2. Axis 0 runs fastest in a plane.
    std::int64_t size[3] = {0, 0, 0};
    std::vector<double> coordinate[3];
    double origin[3] = {0.0, 0.0, 0.0};
    double axes[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
};

// The most points a lattice may have along axis 0 and along axis 1, the two axes of
// its planes (2^20): the lattice pass keeps the positions within a plane in 32-bit
// integers and refuses longer rows, and the volume reader refuses a file whose
// header claims them before reading a sample. Axis 2, the planes, has no such limit.
constexpr std::int64_t maxLatticeRow = std::int64_t(1) << 20;

// Fills out[j * size[0] + i] with the value at lattice point (i, j, k) for the
// plane k. Called from several threads at once, for different planes.
using PlaneSampler = std::function<void(std::int64_t k, double* out)>;

// `v` times the power of two 2^e that brings its largest component into [1, 2), and
// e: the scaling is exact, so the squares of the scaled vector neither overflow nor
// underflow (an axis of 1e200 or 1e-200), and every sum, product and quotient of it is
// the unscaled one's scaled by a power of two. A zero or non-finite vector is left as
// it is, with e = 0.
inline int scaleToUnitRange(const double v[3], double scaled[3]) {
    const double largest = std::fmax(std::fabs(v[0]), std::fmax(std::fabs(v[1]), std::fabs(v[2])));
    const int exponent = largest > 0.0 && std::isfinite(largest) ? -std::ilogb(largest) : 0;
    for (int c = 0; c < 3; ++c) {
        scaled[c] = std::ldexp(v[c], exponent);
    }
    return exponent;
}

// The length of a vector, sqrt(v0^2 + v1^2 + v2^2), summed on its scaled copy so that no
// square overflows or underflows; wherever the plain formula stays in range this gives
// its bits.
inline double vectorLength(const double v[3]) {
    double s[3];
    const int exponent = scaleToUnitRange(v, s);
    return std::ldexp(std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]), -exponent);
}
