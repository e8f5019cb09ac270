// The lattice-to-world map: the axes matrix, its determinant and its inverse transpose.
#include "extract/lattice_frame.h"

#include <cmath>
#include <stdexcept>

LatticeFrame::LatticeFrame(const LatticeGeometry& geometry) {
    for (int r = 0; r < 3; ++r) {
        origin_[r] = geometry.origin[r];
        for (int c = 0; c < 3; ++c) {
            axes_[r][c] = geometry.axes[r][c];
        }
    }
    // World = M * lattice with column a of M being axes[a], so M[r][a] = axes[a][r] and
    // det M = det of the rows axes[0..2].
    const double(*a)[3] = axes_;
    const double cof[3][3] = {
        {a[1][1] * a[2][2] - a[1][2] * a[2][1], a[1][2] * a[2][0] - a[1][0] * a[2][2],
         a[1][0] * a[2][1] - a[1][1] * a[2][0]},
        {a[2][1] * a[0][2] - a[2][2] * a[0][1], a[2][2] * a[0][0] - a[2][0] * a[0][2],
         a[2][0] * a[0][1] - a[2][1] * a[0][0]},
        {a[0][1] * a[1][2] - a[0][2] * a[1][1], a[0][2] * a[1][0] - a[0][0] * a[1][2],
         a[0][0] * a[1][1] - a[0][1] * a[1][0]},
    };
    determinant_ = (a[0][0] * cof[0][0] + a[0][1] * cof[0][1]) + a[0][2] * cof[0][2];
    if (!(determinant_ != 0.0) || !std::isfinite(determinant_)) {
        throw std::invalid_argument("lattice: the axes matrix must be invertible");
    }
    // cof[a][r] is the cofactor of axes[a][r]. The inverse transpose of M is the
    // inverse of the matrix of rows axes[0..2]: its transposed cofactors over det.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            inverseTranspose_[r][c] = cof[c][r] / determinant_;
        }
    }
}

bool LatticeFrame::reversesOrientation(const LatticeGeometry& geometry) const {
    bool reversed = determinant_ < 0.0;
    for (int a = 0; a < 3; ++a) {
        if (geometry.coordinate[a][1] < geometry.coordinate[a][0]) {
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
