// A source's lattice: where its points lie, and the sampler that hands out its values
// plane by plane. Both sources, the built-in fields and volume files, describe their
// samples this way, and the lattice pass reads nothing else of them.
#pragma once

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
