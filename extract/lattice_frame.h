// The map from lattice coordinates to world coordinates, and what it does to
// orientations and gradients.
#pragma once

#include "field/lattice_geometry.h"
#include "mc/geometry.h"
#include "mesh/indexed_mesh.h"

class LatticeFrame {
public:
    explicit LatticeFrame(const LatticeGeometry& geometry);

    // origin + u * axes[0] + v * axes[1] + w * axes[2], summed in double in that order.
    // It stays a double: far from the origin a float would move it by more than a
    // cell, so only the writer rounds it, when the file holds floats.
    Vertex world(double u, double v, double w) const {
        return Vertex{component(0, u, v, w), component(1, u, v, w), component(2, u, v, w)};
    }
    double component(int r, double u, double v, double w) const {
        return ((origin_[r] + u * axes_[0][r]) + v * axes_[1][r]) + w * axes_[2][r];
    }

    // True when going up the lattice indices along axes 0, 1, 2 makes a left-handed
    // frame in world space: descending coordinates and a mirroring matrix both count.
    bool reversesOrientation(const LatticeGeometry& geometry) const;

    // The world gradient of a field whose gradient in lattice coordinates is `lattice`:
    // the inverse transpose of the axes matrix applied to it.
    void worldGradient(const double lattice[3], double world[3]) const;

    double determinant() const { return determinant_; }

private:
    double origin_[3];
    double axes_[3][3];
    double inverseTranspose_[3][3];
    double determinant_ = 0.0;
};
