// Surfaces cut by the border of their samples, closed on a lattice padded at the
// border: caps in the boundary planes, a closed oriented manifold within the
// samples' bounds, enclosing the cut solid, the same for every thread count.
#include "extract/closed_lattice.h"
#include "extract/lattice_pass.h"
#include "field/padded_lattice.h"
#include "mesh/figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;

// n points a side at 0, 1, ..., n - 1 (descending when `mirrored`), mapped to the world
// by `spacing` along each axis; axis 0 is mirrored by its direction when `flipAxis`.
LatticeGeometry grid(int n, double spacing, bool descending, bool flipAxis) {
    LatticeGeometry g;
    for (int a = 0; a < 3; ++a) {
        g.size[a] = n;
        for (int i = 0; i < n; ++i) {
            g.coordinate[a].push_back(descending && a == 1 ? double(n - 1 - i) : double(i));
        }
        for (int c = 0; c < 3; ++c) {
            g.axes[a][c] = a == c ? spacing : 0.0;
        }
    }
    if (flipAxis) {
        g.axes[0][0] = -spacing;
        g.origin[0] = spacing * (n - 1);
    }
    return g;
}

// The sphere's signed distance in lattice coordinates, negative or positive inside.
PlaneSampler sphere(const LatticeGeometry& g, const double (&centre)[3], double radius,
                    bool insideAbove) {
    return [g, centre = std::vector<double>(centre, centre + 3), radius,
            insideAbove](std::int64_t k, double* out) {
        for (std::int64_t j = 0; j < g.size[1]; ++j) {
            for (std::int64_t i = 0; i < g.size[0]; ++i) {
                const double d[3] = {g.coordinate[0][std::size_t(i)] - centre[0],
                                     g.coordinate[1][std::size_t(j)] - centre[1],
                                     g.coordinate[2][std::size_t(k)] - centre[2]};
                const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) - radius;
                out[j * g.size[0] + i] = insideAbove ? -r : r;
            }
        }
    };
}

LatticeResult closedExtraction(const LatticeGeometry& g, const PlaneSampler& inner,
                               bool insideAbove, int threads, bool normals = false) {
    LatticeOptions options;
    options.insideAbove = insideAbove;
    options.threads = threads;
    options.normals = normals;
    return extractClosed(g, inner, options);
}

// The volume of a ball of radius r cut by the planes x = a, y = b, z = c through or
// beside it (keeping the side of larger coordinates), by the cap formula where one
// plane cuts it, and exactly a half, quarter or eighth where the planes meet at the
// centre.
struct Cut {
    const char* name;
    double centre[3];
    double radius;
    double volume;
};

std::int64_t flatTriangles(const IndexedMesh& mesh) {
    std::int64_t flat = 0;
    for (const auto& f : mesh.faces) {
        const Vertex& a = mesh.vertices[f[0]];
        const Vertex& b = mesh.vertices[f[1]];
        const Vertex& c = mesh.vertices[f[2]];
        const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
        const double w[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                             u[0] * w[1] - u[1] * w[0]};
        flat += n[0] == 0.0 && n[1] == 0.0 && n[2] == 0.0 ? 1 : 0;
    }
    return flat;
}

double capVolume(double r, double h) {
    return pi * h * h * (3.0 * r - h) / 3.0;
}

} // namespace

TEST(ClosedLattice, CutSpheresAreClosedWithinTheBoundsAndEncloseTheCutBall) {
    const double r = 8.0;
    const double ball = 4.0 / 3.0 * pi * r * r * r;
    const Cut cuts[] = {
        {"whole, inside", {10.0, 10.0, 10.0}, r, ball},
        {"cut by one face", {3.0, 10.0, 10.0}, r, ball - capVolume(r, r - 3.0)},
        {"halved by one face", {0.0, 10.0, 10.0}, r, ball / 2.0},
        {"quartered at an edge", {0.0, 0.0, 10.0}, r, ball / 4.0},
        {"an eighth at a corner", {0.0, 0.0, 0.0}, r, ball / 8.0},
        {"cut by the far faces", {20.0, 20.0, 10.0}, r, ball / 4.0},
    };
    const int n = 21;
    const double spacing = 0.5;
    for (const Cut& cut : cuts) {
        for (const bool insideAbove : {false, true}) {
            for (const bool descending : {false, true}) {
                for (const bool flipAxis : {false, true}) {
                    SCOPED_TRACE(std::string(cut.name) + (insideAbove ? ", inside above" : "") +
                                 (descending ? ", descending" : "") +
                                 (flipAxis ? ", mirrored" : ""));
                    const LatticeGeometry g = grid(n, spacing, descending, flipAxis);
                    const LatticeResult result = closedExtraction(
                        g, sphere(g, cut.centre, cut.radius, insideAbove), insideAbove, 1);
                    const MeshStats stats =
                        computeStats(result.mesh, result.cells, Precision::Double);
                    EXPECT_TRUE(stats.closed);
                    EXPECT_EQ(stats.euler, 2);
                    // Positive: the faces point out of the solid in every frame.
                    const double expected = cut.volume * spacing * spacing * spacing;
                    EXPECT_NEAR(stats.volume, expected, 0.02 * expected);
                    const bool cutByBorder = cut.volume < ball;
                    EXPECT_EQ(result.borderTriangles > 0, cutByBorder);
                    // The edge and corner cells' triangles, of no area, merged away:
                    // no two vertices share a position, no triangle is flat.
                    std::set<std::tuple<double, double, double>> positions;
                    for (const Vertex& v : result.mesh.vertices) {
                        positions.insert({v.x, v.y, v.z});
                    }
                    EXPECT_EQ(positions.size(), result.mesh.vertices.size());
                    EXPECT_EQ(flatTriangles(result.mesh), 0);
                    for (const Vertex& v : result.mesh.vertices) {
                        for (const double x : {v.x, v.y, v.z}) {
                            ASSERT_GE(x, 0.0);
                            ASSERT_LE(x, spacing * (n - 1));
                        }
                    }
                }
            }
        }
    }
}

TEST(ClosedLattice, CapsAreTheSameForEveryThreadCountAndHaveTheBorderPlanesNormals) {
    const LatticeGeometry g = grid(33, 1.0, false, false);
    const double centre[3] = {0.0, 16.0, 30.0};
    for (const bool insideAbove : {false, true}) {
        SCOPED_TRACE(insideAbove ? "inside above" : "inside below");
        const PlaneSampler inner = sphere(g, centre, 12.0, insideAbove);
        const LatticeResult one = closedExtraction(g, inner, insideAbove, 1, true);
        for (const int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            const LatticeResult many = closedExtraction(g, inner, insideAbove, threads, true);
            ASSERT_EQ(many.mesh.vertices.size(), one.mesh.vertices.size());
            ASSERT_EQ(many.mesh.faces, one.mesh.faces);
            EXPECT_EQ(many.borderTriangles, one.borderTriangles);
            for (std::size_t v = 0; v < one.mesh.vertices.size(); ++v) {
                ASSERT_EQ(many.mesh.vertices[v].x, one.mesh.vertices[v].x);
                ASSERT_EQ(many.mesh.vertices[v].y, one.mesh.vertices[v].y);
                ASSERT_EQ(many.mesh.vertices[v].z, one.mesh.vertices[v].z);
                ASSERT_EQ(std::memcmp(&many.mesh.normals[v], &one.mesh.normals[v], sizeof(Point)),
                          0);
            }
        }
        // Every normal is a unit vector; those of the vertices inside a cap (on no edge
        // of the surface proper) are the outward normal of their border plane.
        std::int64_t capVertices = 0;
        for (std::size_t v = 0; v < one.mesh.vertices.size(); ++v) {
            const Vertex& p = one.mesh.vertices[v];
            const Point& nv = one.mesh.normals[v];
            const double length =
                std::sqrt(double(nv.x) * nv.x + double(nv.y) * nv.y + double(nv.z) * nv.z);
            ASSERT_NEAR(length, 1.0, 1e-6);
            const double d = std::sqrt((p.x - centre[0]) * (p.x - centre[0]) +
                                       (p.y - centre[1]) * (p.y - centre[1]) +
                                       (p.z - centre[2]) * (p.z - centre[2]));
            // (A vertex on both planes, at the edge between them, has either's normal.)
            if (d < 11.0 && p.x == 0.0 && p.z != 32.0) {
                ++capVertices;
                EXPECT_EQ(nv.x, -1.0f);
            } else if (d < 11.0 && p.z == 32.0 && p.x != 0.0) {
                ++capVertices;
                EXPECT_EQ(nv.z, 1.0f);
            }
        }
        EXPECT_GT(capVertices, 100);
    }
}

TEST(ClosedLattice, PaddingKeepsItsPlaceAndOnlyTheEndStepsMayBeEmpty) {
    LatticeGeometry g = grid(3, 2.0, false, false);
    const LatticeGeometry border = padLattice(g, PaddingPlace::AtTheBorder);
    const LatticeGeometry out = padLattice(g, PaddingPlace::OneStepOut);
    EXPECT_EQ(border.size[0], 5);
    EXPECT_EQ(border.coordinate[0], (std::vector<double>{0.0, 0.0, 1.0, 2.0, 2.0}));
    EXPECT_EQ(out.coordinate[0], (std::vector<double>{-1.0, 0.0, 1.0, 2.0, 3.0}));
    // The padded sampler: the inner samples in the middle, the outside value round them.
    const PlaneSampler inner = [](std::int64_t k, double* o) {
        for (int q = 0; q < 9; ++q) {
            o[q] = double(100 * k + q);
        }
    };
    const PlaneSampler padded = padSampler(inner, g, -7.0);
    std::vector<double> plane(25);
    padded(0, plane.data());
    EXPECT_EQ(plane, std::vector<double>(25, -7.0));
    padded(2, plane.data());
    EXPECT_EQ(plane[0], -7.0);
    EXPECT_EQ(plane[6], 100.0);
    EXPECT_EQ(plane[18], 108.0);
    EXPECT_EQ(plane[19], -7.0);
    // The outside value is outside at any level, and no crossing is pulled off the
    // border when the level is huge.
    EXPECT_LT(outsideValue(true), -1e308);
    EXPECT_GT(outsideValue(false), 1e308);
    for (const double level : {-1e308, 0.0, 1e308}) {
        LatticeOptions options;
        options.isoLevel = level;
        options.insideAbove = true;
        options.snap = 0.0;
        const LatticeGeometry p = padLattice(g, PaddingPlace::AtTheBorder);
        const LatticeResult result = extractLattice(
            p,
            padSampler([](std::int64_t, double* o) { std::fill(o, o + 9, 1e308 * 1.5); }, g,
                       outsideValue(true)),
            options);
        // Every inner sample is inside: the mesh is the box of the samples, all cap.
        const MeshStats stats = computeStats(result.mesh, result.cells, Precision::Double);
        EXPECT_TRUE(stats.closed) << level;
        EXPECT_EQ(result.borderTriangles, std::int64_t(result.mesh.faces.size())) << level;
        EXPECT_NEAR(stats.volume, 64.0, 1e-9) << level;
    }
    // A sample at the border that is not a number leaves the cap cells round it out, as
    // it leaves the cells inside: a hole there. A sample at the level is outside, so a
    // ball whose border samples all lie at the level gets no cap.
    {
        const LatticeGeometry h = grid(9, 1.0, false, false);
        const double centre[3] = {0.0, 4.0, 4.0};
        const PlaneSampler ball = sphere(h, centre, 3.0, false);
        const PlaneSampler holed = [ball](std::int64_t k, double* out) {
            ball(k, out);
            if (k == 4) {
                out[4 * 9] = std::numeric_limits<double>::quiet_NaN(); // (0, 4, 4)
            }
        };
        const LatticeResult result = closedExtraction(h, holed, false, 1);
        EXPECT_GT(result.nanCells, 0);
        EXPECT_FALSE(computeStats(result.mesh, result.cells, Precision::Double).closed);
        const PlaneSampler tied = [ball](std::int64_t k, double* out) {
            ball(k, out);
            for (int j = 0; j < 9; ++j) {
                out[j * 9] = 0.0; // the face x = 0 at the level
            }
        };
        const LatticeResult flat = closedExtraction(h, tied, false, 1);
        EXPECT_GT(flat.mesh.faces.size(), 0u);
        EXPECT_EQ(flat.borderTriangles, 0);
        EXPECT_TRUE(computeStats(flat.mesh, flat.cells, Precision::Double).closed);
    }
    // Steps of no length elsewhere than at the ends are refused.
    LatticeGeometry bad = border;
    bad.coordinate[1] = {0.0, 1.0, 1.0, 2.0, 3.0};
    EXPECT_THROW(extractLattice(bad, padded, LatticeOptions{}), std::invalid_argument);
}
