// The lattice-to-world map at every scale: spacings of 1e200 or 1e-110 make its
// determinant overflow or underflow, yet its inverse, its orientation and the normals
// it gives stay right; on ordinary axes it gives the plain formula's bits.
#include "extract/lattice_frame.h"
#include "extract/lattice_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// An anisotropic sheared frame, as a scan's space directions give one.
const double sheared[3][3] = {{0.1, 0.0, 0.0}, {0.01, 0.045, 0.0}, {0.0, 0.0, -0.07}};

LatticeGeometry scaledFrame(const double (&scale)[3], std::int64_t n = 2) {
    LatticeGeometry g;
    for (int a = 0; a < 3; ++a) {
        g.size[a] = n;
        g.coordinate[a].clear();
        for (std::int64_t i = 0; i < n; ++i) {
            g.coordinate[a].push_back(double(i));
        }
        for (int c = 0; c < 3; ++c) {
            g.axes[a][c] = sheared[a][c] * scale[a];
        }
    }
    return g;
}

struct ScaleCase {
    const char* name;
    double scale[3];
};

const ScaleCase scaleCases[] = {
    {"1", {1.0, 1.0, 1.0}},
    {"1e200 (the determinant overflows)", {1e200, 1e200, 1e200}},
    {"1e-110 (the determinant underflows)", {1e-110, 1e-110, 1e-110}},
    {"1e-200", {1e-200, 1e-200, 1e-200}},
    {"1e200, 1 and 1e-110 by axis", {1e200, 1.0, 1e-110}},
};

TEST(LatticeFrame, GradientsUndoTheAxesAtEveryScale) {
    // The lattice gradient of a field is the axes applied to its world gradient: for
    // each axis, the sum of its components times the world gradient's.
    const double lattice[3] = {1.0, -2.0, 0.5};
    const bool reversed = LatticeFrame(scaledFrame({1.0, 1.0, 1.0}))
                              .reversesOrientation(scaledFrame({1.0, 1.0, 1.0}));
    for (const ScaleCase& c : scaleCases) {
        SCOPED_TRACE(c.name);
        const LatticeGeometry g = scaledFrame(c.scale);
        const LatticeFrame frame(g);
        double world[3];
        frame.worldGradient(lattice, world);
        for (int a = 0; a < 3; ++a) {
            ASSERT_TRUE(std::isfinite(world[a])) << a;
            const double back =
                (g.axes[a][0] * world[0] + g.axes[a][1] * world[1]) + g.axes[a][2] * world[2];
            EXPECT_NEAR(back, lattice[a], 1e-14) << "axis " << a;
        }
        // The sign survives a determinant that overflowed or underflowed.
        EXPECT_EQ(frame.reversesOrientation(g), reversed);
        LatticeGeometry mirrored = g;
        for (double& v : mirrored.axes[0]) {
            v = -v;
        }
        EXPECT_EQ(LatticeFrame(mirrored).reversesOrientation(mirrored), !reversed);
    }
}

TEST(LatticeFrame, OrdinaryAxesGiveThePlainInverseBitForBit) {
    // The transposed cofactors over the determinant, straight: the inverse the frame
    // gave before it scaled its axes, which every mesh written so far was made with.
    auto plain = [](const double(&a)[3][3], const double lattice[3], double world[3]) {
        const double cof[3][3] = {
            {a[1][1] * a[2][2] - a[1][2] * a[2][1], a[1][2] * a[2][0] - a[1][0] * a[2][2],
             a[1][0] * a[2][1] - a[1][1] * a[2][0]},
            {a[2][1] * a[0][2] - a[2][2] * a[0][1], a[2][2] * a[0][0] - a[2][0] * a[0][2],
             a[2][0] * a[0][1] - a[2][1] * a[0][0]},
            {a[0][1] * a[1][2] - a[0][2] * a[1][1], a[0][2] * a[1][0] - a[0][0] * a[1][2],
             a[0][0] * a[1][1] - a[0][1] * a[1][0]},
        };
        const double det = (a[0][0] * cof[0][0] + a[0][1] * cof[0][1]) + a[0][2] * cof[0][2];
        for (int r = 0; r < 3; ++r) {
            world[r] = ((cof[0][r] / det) * lattice[0] + (cof[1][r] / det) * lattice[1]) +
                       (cof[2][r] / det) * lattice[2];
        }
    };
    const double lattice[3] = {0.3, -1.7, 2.25};
    const double scales[][3] = {{1.0, 1.0, 1.0}, {0.9, 1.1, 0.7}, {1e-3, 250.0, 3.0}};
    for (const auto& scale : scales) {
        const LatticeGeometry g = scaledFrame(scale);
        double want[3];
        plain(g.axes, lattice, want);
        double got[3];
        LatticeFrame(g).worldGradient(lattice, got);
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(got[r], want[r]) << "scale " << scale[0] << ", component " << r;
        }
    }
}

// The distance from a point of the index lattice, in index units: the same samples
// whatever the axes, so that the axes alone change the normals.
PlaneSampler ballSampler(std::int64_t n) {
    return [n](std::int64_t k, double* out) {
        for (std::int64_t j = 0; j < n; ++j) {
            for (std::int64_t i = 0; i < n; ++i) {
                const double x = double(i) - 4.3;
                const double y = double(j) - 3.9;
                const double z = double(k) - 4.1;
                out[j * n + i] = std::sqrt(x * x + y * y + z * z) - 2.6;
            }
        }
    };
}

TEST(Lattice, NormalsAreTheSameOnLatticesOfEveryScale) {
    // Scaling every axis alike leaves the directions of the world gradients alone;
    // at 1e-200 they are 1e200 long, and their squares overflow a double.
    const std::int64_t n = 9;
    LatticeOptions options;
    options.normals = true;
    options.threads = 1;
    const LatticeResult reference =
        extractLattice(scaledFrame({1.0, 1.0, 1.0}, n), ballSampler(n), options);
    ASSERT_GT(reference.mesh.faces.size(), 50u);
    for (const double scale : {1e-110, 1e-200, 1e-300}) {
        SCOPED_TRACE(scale);
        const LatticeResult r =
            extractLattice(scaledFrame({scale, scale, scale}, n), ballSampler(n), options);
        ASSERT_EQ(r.mesh.faces, reference.mesh.faces);
        ASSERT_EQ(r.mesh.normals.size(), reference.mesh.normals.size());
        for (std::size_t v = 0; v < r.mesh.normals.size(); ++v) {
            const Point& m = r.mesh.normals[v];
            const Point& w = reference.mesh.normals[v];
            ASSERT_GT(double(m.x) * w.x + double(m.y) * w.y + double(m.z) * w.z, 0.9999999) << v;
        }
    }
}

} // namespace
