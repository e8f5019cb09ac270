// Welding: which corners merge, which coordinates the merged vertex keeps, and
// which faces collapse.
#include "mesh/weld.h"

#include "app/view_state.h"
#include "extract/viewer_exact_pass.h"
#include "tests/support/mesh_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

TEST(MeshWeld, IndexTrianglesGivesEveryCornerItsOwnVertex) {
    // The triangles share (0, 0, 0) and (0, 1, 0) exactly, yet six vertices are expected: nothing
    // is merged here, not even identical corners.
    const std::vector<Triangle> soup = {triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
                                        triangle({0, 0, 0}, {0, 1, 0}, {0, 0, 1})};
    const IndexedMesh mesh = indexTriangles(soup);
    ASSERT_EQ(mesh.vertices.size(), 6u);
    ASSERT_EQ(mesh.faces.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        for (std::uint32_t j = 0; j < 3; ++j) {
            EXPECT_EQ(mesh.faces[i][j], 3 * i + j);
            EXPECT_TRUE(sameBits(mesh.vertices[3 * i + j], soup[i].vertex[j]));
        }
    }
}

TEST(MeshWeld, MergesCornersWithinTheToleranceOnEveryAxis) {
    const float x = 0.3f;
    // This is the next float above x, about 3e-8 higher, not the size of the step.
    const float ulp = std::nextafter(x, 1.0f);
    struct Case {
        Point second;
        bool merged;
    };
    // The tolerance is bracketed from both sides: 0.9e-6 off still merges, 1.5e-6 on a single axis
    // does not. A NaN compares false with everything, so its corner gets a vertex of its own.
    const Case cases[] = {
        {Point{x, x, x}, true},
        {Point{ulp, x, x}, true},
        {Point{x, single(0.3 + 0.9e-6), single(0.3 - 0.9e-6)}, true},
        {Point{x, x, single(0.3 + 1.5e-6)}, false},
        {Point{single(0.3 - 1.5e-6), x, x}, false},
        {Point{x, x, std::numeric_limits<float>::quiet_NaN()}, false},
    };
    for (const Case& c : cases) {
        const std::vector<Triangle> soup = {triangle({x, x, x}, {1, 0, 0}, {0, 1, 0}),
                                            triangle(c.second, {0, 1, 0}, {0, 0, 1})};
        const IndexedMesh mesh = weldVertices(soup);
        // The other corners are (1, 0, 0), (0, 1, 0), which both triangles have, and (0, 0, 1).
        // With the first corner that makes 4 vertices, or 5 if the second one stays apart.
        EXPECT_EQ(mesh.vertices.size(), c.merged ? 4u : 5u) << c.second.x << " " << c.second.z;
        EXPECT_EQ(mesh.faces[1][0] == mesh.faces[0][0], c.merged);
        // The shared vertex keeps the coordinates of the first corner that made it.
        EXPECT_TRUE(sameBits(mesh.vertices[mesh.faces[0][0]], Point{x, x, x}));
        EXPECT_EQ(mesh.faces[1][1], mesh.faces[0][2]);
    }
}

TEST(MeshWeld, FacesThatNameAVertexTwiceCollapse) {
    const float near = single(0.5 + 4e-7);
    const std::vector<Triangle> soup = {triangle({0.5f, 0, 0}, {near, 0, 0}, {0, 1, 0}),
                                        triangle({0.5f, 0, 0}, {0, 1, 0}, {0, 0, 1})};
    // `near` is 4e-7 from 0.5, so the first face becomes {0, 0, 1} and the second {0, 1, 2}. The
    // collapsed face stays in the list, which keeps faces lined up with the triangles they came
    // from.
    const IndexedMesh mesh = weldVertices(soup);
    EXPECT_TRUE(isCollapsed(mesh.faces[0]));
    EXPECT_FALSE(isCollapsed(mesh.faces[1]));
    // Together with the face above, these cover each pair of positions that can be equal.
    EXPECT_TRUE(isCollapsed({7, 8, 7}));
    EXPECT_TRUE(isCollapsed({8, 7, 7}));
}

TEST(MeshWeld, RealPassWeldsToExactCornersAndLeavesNoPairWithinTheTolerance) {
    for (int surface : {Sphere, Spindle}) {
        const TriangleSoup pass = viewerTriangles(surface, 0.05f, 0.0);
        const IndexedMesh mesh = weldVertices(pass.triangles);
        ASSERT_EQ(mesh.faces.size(), pass.triangles.size());
        // Neighbouring cells disagree on shared planes by a float step, so welding
        // must merge far more than exact copies would.
        std::set<std::array<std::uint32_t, 3>> exact;
        // Corners are compared by their bits, so the set's size is the number of vertices that
        // merging exact copies alone would leave.
        for (const Triangle& t : pass.triangles) {
            for (const Point& p : t.vertex) {
                exact.insert({bitsOf(p.x), bitsOf(p.y), bitsOf(p.z)});
            }
        }
        EXPECT_LT(mesh.vertices.size(), exact.size()) << surface;
        for (std::size_t i = 0; i < mesh.faces.size(); ++i) {
            for (int j = 0; j < 3; ++j) {
                const Vertex& w = mesh.vertices[mesh.faces[i][j]];
                const Point& p = pass.triangles[i].vertex[j];
                ASSERT_LE(std::fabs(double(w.x) - p.x), weldTolerance);
                ASSERT_LE(std::fabs(double(w.y) - p.y), weldTolerance);
                ASSERT_LE(std::fabs(double(w.z) - p.z), weldTolerance);
            }
        }
        // A vertex must survive the trip to float and back and be one of the input corners; an
        // average of merged corners would fail this.
        for (const Vertex& v : mesh.vertices) {
            const Point w = singlePoint(v);
            ASSERT_TRUE(sameBits(v, w));
            EXPECT_EQ(exact.count({bitsOf(w.x), bitsOf(w.y), bitsOf(w.z)}), 1u);
        }
        // Compares each pair once, which takes time quadratic in the number of vertices; a finer
        // cell size makes this test slow quickly.
        for (std::size_t a = 0; a < mesh.vertices.size(); ++a) {
            for (std::size_t b = a + 1; b < mesh.vertices.size(); ++b) {
                const Vertex& p = mesh.vertices[a];
                const Vertex& q = mesh.vertices[b];
                ASSERT_FALSE(std::fabs(double(p.x) - q.x) <= weldTolerance &&
                             std::fabs(double(p.y) - q.y) <= weldTolerance &&
                             std::fabs(double(p.z) - q.z) <= weldTolerance)
                    << "vertices " << a << " and " << b << " of surface " << surface;
            }
        }
    }
}

namespace {

// The weld's rule spelled out by brute force: each corner joins the earliest
// vertex within the tolerance on all three axes, or becomes a new one.
IndexedMesh weldByScanning(const std::vector<Triangle>& triangles) {
    IndexedMesh mesh;
    for (const Triangle& t : triangles) {
        std::array<std::uint32_t, 3> face{};
        for (int j = 0; j < 3; ++j) {
            const Point& p = t.vertex[j];
            std::uint32_t v = 0;
            // If no vertex is near enough, `v` ends at the size, which is the index the new vertex
            // gets. Corners are measured against vertices, not against corners that joined
            // earlier: in steps of 0.7e-6, the second joins the first, but the third is 1.4e-6
            // away and starts a new vertex.
            for (; v < mesh.vertices.size(); ++v) {
                const Vertex& q = mesh.vertices[v];
                if (std::fabs(double(p.x) - q.x) <= weldTolerance &&
                    std::fabs(double(p.y) - q.y) <= weldTolerance &&
                    std::fabs(double(p.z) - q.z) <= weldTolerance) {
                    break;
                }
            }
            if (v == mesh.vertices.size()) {
                mesh.vertices.push_back(widened(p));
            }
            face[std::size_t(j)] = v;
        }
        mesh.faces.push_back(face);
    }
    return mesh;
}

} // namespace

TEST(MeshWeld, SameVerticesAndFacesAsTheRuleByBruteForce) {
    // Real passes, and a cloud packed around bucket sides and chains of corners
    // each within the tolerance of the next but not of the one after.
    std::vector<std::vector<Triangle>> soups = {viewerTriangles(Sphere, 0.1f, 0.0).triangles,
                                                viewerTriangles(Spindle, 0.07f, 0.0).triangles};
    std::mt19937 random(5);
    std::uniform_int_distribution<int> side(-40, 40);
    std::uniform_real_distribution<double> offset(-2.5e-6, 2.5e-6);
    std::vector<Triangle> cloud;
    for (int n = 0; n < 3000; ++n) {
        Triangle t;
        for (Point& p : t.vertex) {
            // Corners gather around multiples of 64e-6, off by up to 2.5e-6 either way. The
            // remainder keeps the sign, so y has five centres, from -2 to 2 times 64e-6; with 81
            // for x, the 9000 corners share 405 spots and many fall close together.
            p = Point{single(side(random) * 64e-6 + offset(random)),
                      single(side(random) % 3 * 64e-6 + offset(random)),
                      single(0.25 + offset(random))};
        }
        cloud.push_back(t);
    }
    for (int n = 0; n < 50; ++n) {
        // The second corner of each triangle is the first of the next, which forms the chain. The
        // third corners form another on the negative side, with a negative zero in y whose sign a
        // bitwise comparison can see.
        cloud.push_back(triangle({single(0.5 + n * 0.7e-6), 0.5f, 0.5f},
                                 {single(0.5 + (n + 1) * 0.7e-6), 0.5f, 0.5f},
                                 {single(-0.5 - n * 0.9e-6), -0.0f, 0.0f}));
    }
    soups.push_back(cloud);
    for (std::size_t s = 0; s < soups.size(); ++s) {
        const IndexedMesh fast = weldVertices(soups[s]);
        const IndexedMesh slow = weldByScanning(soups[s]);
        ASSERT_EQ(fast.vertices.size(), slow.vertices.size()) << s;
        // Equal faces mean equal numbering, so the weld must also number its vertices in order of
        // first appearance, as the scan does.
        ASSERT_EQ(fast.faces, slow.faces) << s;
        for (std::size_t v = 0; v < fast.vertices.size(); ++v) {
            ASSERT_TRUE(sameBits(fast.vertices[v], slow.vertices[v])) << s << " " << v;
        }
    }
}
