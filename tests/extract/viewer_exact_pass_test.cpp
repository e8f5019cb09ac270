// The viewer-exact pass against the viewer's own pass, and its walk for other
// cell sizes and iso levels.
#include "extract/viewer_exact_pass.h"

#include "app/view_state.h"
#include "field/grid.h"
#include "field/march.h"
#include "field/surface.h"
#include "tests/support/mesh_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// The viewer's own pass for this surface and cell size, through its real list.
void viewerPass(int surface, float cellSize) {
    setStartValues(viewState);
    viewState.surface = surface;
    viewState.cellSize = cellSize;
    viewState.triangles.clear();
    marchGrid(viewState.cellSize, gridBound(viewState.halfExtent));
}

// The pass's triangles against the viewer's records, in order and bit for bit.
void expectViewersTriangles(const TriangleSoup& pass, const std::string& what) {
    std::size_t next = 0;
    std::int64_t nonEmpty = 0;
    ASSERT_EQ(pass.cells, std::int64_t(viewState.triangles.size())) << what;
    for (std::size_t r = 0; r < viewState.triangles.size(); ++r) {
        const Tria& tria = viewState.triangles[r];
        nonEmpty += tria.count > 0 ? 1 : 0;
        for (int j = 0; j < tria.count; ++j, ++next) {
            ASSERT_LT(next, pass.triangles.size()) << what;
            for (int v = 0; v < 3; ++v) {
                ASSERT_TRUE(sameBits(pass.triangles[next].vertex[v], tria.triangle[j].vertex[v]))
                    << what << " record " << r << " triangle " << j;
            }
        }
    }
    EXPECT_EQ(next, pass.triangles.size()) << what;
    EXPECT_EQ(pass.nonEmptyCells, nonEmpty) << what;
    EXPECT_TRUE(pass.finiteField) << what;
}

} // namespace

TEST(ViewerExactPass, EveryThreadCountGivesTheViewersPassVertexForVertex) {
    // 0.05 is the viewer's grid; at 0.025 other planes agree between neighbours. On
    // 32 threads every slab is a single x position, so each slab starts on the
    // planes the slab before it ended on.
    for (float cellSize : {0.05f, 0.025f}) {
        for (int surface : {Sphere, Torus, Cone, Spindle}) {
            viewerPass(surface, cellSize);
            EXPECT_GT(viewState.triangles.facetCount(), 100u);
            for (int threads : {1, 2, 3, 8, 32}) {
                const std::string what = "surface " + std::to_string(surface) + " cell " +
                                         std::to_string(cellSize) + " threads " +
                                         std::to_string(threads);
                expectViewersTriangles(viewerTriangles(surface, cellSize, 0.0, threads), what);
            }
        }
    }
    EXPECT_EQ(viewerTriangles(Sphere, 0.05f, 0.0, 1).cells, 68921);
    viewState.triangles.clear();
    setStartValues(viewState);
}

TEST(ViewerExactPass, OtherIsoLevelsAndSizesGiveTheLibrarysCells) {
    // Away from the viewer's level: rows of cells are skipped by which side of the
    // level they reach, and a level equal to sampled values must not skip a cut; at
    // level 1 the sphere runs out through the box, where a row of values may reach
    // the level at its last value alone. The cells are told apart 64 distinct z
    // values to a word: at 0.03204 and 0.02524 there are 64 and 128 of them, so the
    // last word of a row is full.
    struct Case {
        int surface;
        float cell;
        double iso;
    };
    for (const Case& c :
         {Case{Sphere, 0.07f, 0.11}, Case{Torus, 0.045f, -0.01}, Case{Cone, 0.06f, 0.5},
          Case{Spindle, 0.08f, -0.2},
          Case{Sphere, 0.5f, double(single(0.5 * 0.5 + 0.5 * 0.5)) - 0.25}, Case{Cone, 0.25f, 0.0},
          Case{Torus, 0.015f, 0.002}, Case{Sphere, 0.07f, 1.0}, Case{Sphere, 0.03204f, 1.0},
          Case{Cone, 0.02524f, 0.3}, Case{Spindle, 0.02524f, 1.0}}) {
        const std::vector<Triangle> expected = libraryPass(c.surface, c.cell, c.iso);
        const TriangleSoup pass = viewerTriangles(c.surface, c.cell, c.iso, 3);
        ASSERT_EQ(pass.triangles.size(), expected.size()) << c.surface << " " << c.iso;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            for (int v = 0; v < 3; ++v) {
                ASSERT_TRUE(sameBits(pass.triangles[i].vertex[v], expected[i].vertex[v]))
                    << c.surface << " " << c.iso << " triangle " << i;
            }
        }
    }
}

TEST(ViewerExactPass, SquaresGiveTheFieldsOwnValues) {
    // Random coordinates over many magnitudes, both signs and zero, each square
    // formed as the pass forms it.
    std::mt19937 random(12);
    std::uniform_int_distribution<int> exponent(-40, 40);
    std::uniform_real_distribution<float> mantissa(-2.0f, 2.0f);
    auto coordinate = [&] {
        return random() % 16 == 0 ? 0.0f : std::ldexp(mantissa(random), exponent(random) / 8);
    };
    for (int surface : {Sphere, Torus, Cone, Spindle}) {
        for (int n = 0; n < 200000; ++n) {
            const Point p{coordinate(), coordinate(), coordinate()};
            const double ax = std::fabs(double(p.x));
            const double ay = std::fabs(double(p.y));
            const double az = std::fabs(double(p.z));
            const double v = fieldFromSquares(surface, ax * ax, ay * ay, az * az);
            const double w = fieldValue(surface, p);
            std::uint64_t vBits = 0;
            std::uint64_t wBits = 0;
            std::memcpy(&vBits, &v, sizeof v);
            std::memcpy(&wBits, &w, sizeof w);
            ASSERT_EQ(vBits, wBits) << surface << " at " << p.x << " " << p.y << " " << p.z;
        }
    }
}

TEST(ViewerExactPass, OverflowingCellsAreSeenWhateverTheIsoLevel) {
    // The squares overflow at corners near 1e19, for every iso level; the cone's
    // corner values are infinite even where no triangle comes out.
    for (double iso : {0.0, 1.0, -1.0}) {
        const TriangleSoup pass = viewerTriangles(Cone, 1e19f, iso, 2);
        EXPECT_FALSE(pass.finiteField) << iso;
    }
    EXPECT_TRUE(viewerTriangles(Cone, 1.5f, 0.0).finiteField);
}

TEST(ViewerExactPass, WalkPositionsFollowTheFloatAccumulator) {
    struct Case {
        float step;
        std::int64_t positions;
    };
    // 0.05 keeps a 41st offset below 2 through rounding; 1.5 and 2 leave one cell;
    // a step the accumulator cannot feel stops at the limit instead of running forever.
    for (const Case& c : {Case{0.05f, 41}, Case{0.5f, 4}, Case{1.5f, 2}, Case{2.0f, 1},
                          Case{1e-30f, 465}, Case{std::numeric_limits<float>::denorm_min(), 465}}) {
        EXPECT_EQ(walkPositions(c.step, meshBound, 465), c.positions) << c.step;
    }
}

TEST(ViewerExactPass, CellSizeAndIsoLevelMoveTheSurface) {
    // At iso level L the sphere's zero set moves to radius sqrt(0.25 + L); every
    // crossing point lies on a cell edge within one cell of it.
    struct Case {
        float cell;
        double iso;
    };
    for (const Case& c : {Case{0.1f, 0.0}, Case{0.03f, 0.11}, Case{0.07f, -0.16}}) {
        const TriangleSoup pass = viewerTriangles(Sphere, c.cell, c.iso);
        const std::int64_t n = walkPositions(c.cell, meshBound, 465);
        EXPECT_EQ(pass.cells, n * n * n);
        ASSERT_FALSE(pass.triangles.empty());
        const double radius = std::sqrt(0.25 + c.iso);
        double worst = 0.0;
        for (const Triangle& t : pass.triangles) {
            for (const Point& p : t.vertex) {
                const double r =
                    std::sqrt(double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z);
                worst = std::max(worst, std::fabs(r - radius));
            }
        }
        EXPECT_LT(worst, double(c.cell)) << c.cell << " " << c.iso;
        EXPECT_TRUE(allFinite(pass.triangles));
    }
}

TEST(ViewerExactPass, IsoLevelOutsideTheFieldGivesNoTriangle) {
    for (double iso : {-1.0, 1e300}) {
        const TriangleSoup pass = viewerTriangles(Torus, 0.05f, iso);
        EXPECT_EQ(pass.cells, 68921);
        EXPECT_EQ(pass.nonEmptyCells, 0);
        EXPECT_TRUE(pass.triangles.empty());
    }
}

TEST(ViewerExactPass, AllFiniteSpotsNotANumberAndInfinity) {
    std::vector<Triangle> triangles(2);
    EXPECT_TRUE(allFinite(triangles));
    triangles[1].vertex[2].y = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(allFinite(triangles));
    triangles[1].vertex[2].y = 0.0f;
    triangles[0].vertex[0].z = -std::numeric_limits<float>::infinity();
    EXPECT_FALSE(allFinite(triangles));
}
