// The lattice-to-world map: the axes matrix, its determinant and its inverse transpose.
#include "extract/lattice_frame.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

LatticeFrame::LatticeFrame(const LatticeGeometry& geometry) {
    for (int r = 0; r < 3; ++r) {
        origin_[r] = geometry.origin[r];
        for (int c = 0; c < 3; ++c) {
            axes_[r][c] = geometry.axes[r][c];
        }
    }
    // Each axis is first scaled by a power of two that brings its largest component
    // into [1, 2): spacings of 1e200 or 1e-110 would otherwise overflow or underflow
    // the products below, though the matrix is as invertible as any. A power of two
    // scales every product, sum and quotient exactly, so on axes that need no
    // scaling the inverse is the very one the plain formula gives, bit for bit.
    int exponent[3] = {0, 0, 0};
    double a[3][3];
    for (int r = 0; r < 3; ++r) {
        exponent[r] = scaleToUnitRange(axes_[r], a[r]);
    }
    // World = M * lattice with column a of M being axes[a], so M[r][a] = axes[a][r] and
    // det M = det of the rows axes[0..2].
    const double cof[3][3] = {
        {a[1][1] * a[2][2] - a[1][2] * a[2][1], a[1][2] * a[2][0] - a[1][0] * a[2][2],
         a[1][0] * a[2][1] - a[1][1] * a[2][0]},
        {a[2][1] * a[0][2] - a[2][2] * a[0][1], a[2][2] * a[0][0] - a[2][0] * a[0][2],
         a[2][0] * a[0][1] - a[2][1] * a[0][0]},
        {a[0][1] * a[1][2] - a[0][2] * a[1][1], a[0][2] * a[1][0] - a[0][0] * a[1][2],
         a[0][0] * a[1][1] - a[0][1] * a[1][0]},
    };
    const double scaled = (a[0][0] * cof[0][0] + a[0][1] * cof[0][1]) + a[0][2] * cof[0][2];
    if (!(scaled != 0.0) || !std::isfinite(scaled)) {
        throw std::invalid_argument("lattice: the axes matrix must be invertible");
    }
    // The determinant itself may overflow to an infinity or underflow to a zero; it
    // keeps its sign either way, and the sign is all the orientation needs.
    determinant_ = std::ldexp(scaled, -(exponent[0] + exponent[1] + exponent[2]));
    // cof[a][r] is the cofactor of the scaled axes[a][r]. The inverse transpose of M is
    // the inverse of the matrix of rows axes[0..2]: its transposed cofactors over det.
    // Scaling row c by 2^e scales column c of that inverse by 2^-e, undone here.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            inverseTranspose_[r][c] = std::ldexp(cof[c][r] / scaled, exponent[c]);
        }
    }
}

bool LatticeFrame::reversesOrientation(const LatticeGeometry& geometry) const {
    bool reversed = std::signbit(determinant_);
    for (int a = 0; a < 3; ++a) {
        // The ends, not the first step, which may be of no length (a border layer).
        if (geometry.coordinate[a].back() < geometry.coordinate[a].front()) {
            reversed = !reversed;
        }
    }
    return reversed;
}

void LatticeFrame::worldGradient(const double lattice[3], double world[3]) const {
    for (int r = 0; r < 3; ++r) {
        world[r] = (inverseTranspose_[r][0] * lattice[0] + inverseTranspose_[r][1] * lattice[1]) +
                   inverseTranspose_[r][2] * lattice[2];
    }
}
