// Figures of a pass: area, volume and topology on small meshes with known answers,
// and on the viewer's sphere and torus against their exact area and volume.
#include "tools/mesh_stats.h"

#include "app/view_state.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The unit corner tetrahedron, every face wound counter-clockwise seen from outside.
std::vector<Triangle> tetrahedron() {
    const Point o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    return {triangle(o, y, x), triangle(o, x, z), triangle(o, z, y), triangle(x, y, z)};
}

MeshStats statsOf(const std::vector<Triangle>& triangles) {
    MeshPass pass;
    pass.triangles = triangles;
    return computeStats(pass, weldVertices(triangles));
}

} // namespace

TEST(MeshStats, TetrahedronAndItsFaults) {
    struct Case {
        const char* name;
        std::vector<Triangle> triangles;
        bool closed;
        std::int64_t euler;
        std::int64_t collapsed;
    };
    std::vector<Triangle> open = tetrahedron();
    open.pop_back();
    std::vector<Triangle> flipped = tetrahedron();
    std::swap(flipped[3].vertex[1], flipped[3].vertex[2]);
    std::vector<Triangle> withSliver = tetrahedron();
    // Collapses onto the edge from (1,0,0) to (0,1,0) once welded.
    withSliver.push_back(triangle({1, 0, 0}, {single(1.0 + 3e-7), 0, 0}, {0, 1, 0}));
    std::vector<Triangle> doubled = tetrahedron();
    doubled.push_back(doubled[0]);

    const Case cases[] = {
        {"closed", tetrahedron(), true, 2, 0},       {"one face missing", open, false, 1, 0},
        {"one face reversed", flipped, false, 2, 0}, {"sliver collapses", withSliver, true, 2, 1},
        {"face twice", doubled, false, 3, 0},
    };
    for (const Case& c : cases) {
        const MeshStats s = statsOf(c.triangles);
        EXPECT_EQ(s.closed, c.closed) << c.name;
        EXPECT_EQ(s.euler, c.euler) << c.name;
        EXPECT_EQ(s.collapsedTriangles, c.collapsed) << c.name;
        EXPECT_EQ(s.triangles, std::int64_t(c.triangles.size())) << c.name;
    }
    const MeshStats closed = statsOf(tetrahedron());
    EXPECT_DOUBLE_EQ(closed.volume, 1.0 / 6.0);
    EXPECT_DOUBLE_EQ(closed.area, 1.5 + std::sqrt(3.0) / 2.0);
    EXPECT_EQ(closed.weldedVertices, 4);
    // Turned inside out, the enclosed volume changes sign.
    std::vector<Triangle> inverted = tetrahedron();
    for (Triangle& t : inverted) {
        std::swap(t.vertex[1], t.vertex[2]);
    }
    EXPECT_DOUBLE_EQ(statsOf(inverted).volume, -1.0 / 6.0);
}

TEST(MeshStats, SphereAndTorusAreClosedAndCloseToTheExactFigures) {
    struct Case {
        int surface;
        std::int64_t euler;
        double area, volume;
    };
    const double pi = std::acos(-1.0);
    for (const Case& c : {Case{Sphere, 2, pi, pi / 6.0},
                          Case{Torus, 0, 4.0 * pi * pi * 0.5 * 0.2, 2.0 * pi * pi * 0.5 * 0.04}}) {
        const MeshPass pass = buildMesh(c.surface, 0.05f, 0.0);
        const MeshStats s = computeStats(pass, weldVertices(pass.triangles));
        EXPECT_TRUE(s.closed) << c.surface;
        EXPECT_EQ(s.euler, c.euler) << c.surface;
        EXPECT_EQ(s.cells, 68921);
        EXPECT_EQ(s.triangles, std::int64_t(pass.triangles.size()));
        EXPECT_GT(s.collapsedTriangles, 0) << c.surface;
        // The mesh is inscribed: a little smaller than the surface, by well under 2 %
        // in area and under 3 % in volume at this cell size.
        EXPECT_LT(s.area, c.area);
        EXPECT_GT(s.area, 0.98 * c.area);
        EXPECT_LT(s.volume, c.volume);
        EXPECT_GT(s.volume, 0.97 * c.volume);

        const AnalyticFigures exact = analyticFigures(c.surface, 0.0);
        ASSERT_TRUE(exact.known);
        EXPECT_NEAR(exact.area, c.area, 1e-15);
        EXPECT_NEAR(exact.volume, c.volume, 1e-15);
    }
}

TEST(MeshStats, FinerCellsComeCloserToTheSphere) {
    const double pi = std::acos(-1.0);
    double lastError = 1.0;
    for (float cell : {0.1f, 0.05f, 0.025f}) {
        const MeshPass pass = buildMesh(Sphere, cell, 0.0);
        const MeshStats s = computeStats(pass, weldVertices(pass.triangles));
        EXPECT_TRUE(s.closed) << cell;
        EXPECT_EQ(s.euler, 2) << cell;
        const double error = std::fabs(s.volume - pi / 6.0) / (pi / 6.0);
        EXPECT_LT(error, lastError) << cell;
        lastError = error;
    }
}

TEST(MeshStats, ConeAndSpindleRunOutOfTheBox) {
    for (int surface : {Cone, Spindle}) {
        const MeshPass pass = buildMesh(surface, 0.05f, 0.0);
        EXPECT_FALSE(computeStats(pass, weldVertices(pass.triangles)).closed) << surface;
        EXPECT_FALSE(analyticFigures(surface, 0.0).known);
    }
}

TEST(MeshStats, TableShowsExactFiguresOnlyWhereTheyApply) {
    MeshStats s;
    s.cells = 68921;
    s.triangles = 12;
    s.area = 3.0;
    s.volume = 0.5;
    s.closed = true;
    s.euler = 2;
    const std::string sphere = formatStats("sphere", 0.05f, 0.0, s, analyticFigures(Sphere, 0.0));
    EXPECT_NE(sphere.find("cells                 68921\n"), std::string::npos) << sphere;
    EXPECT_NE(sphere.find("closed                yes\n"), std::string::npos) << sphere;
    EXPECT_NE(sphere.find("Euler characteristic  2\n"), std::string::npos) << sphere;
    EXPECT_NE(sphere.find("analytic area         3.141592654\n"), std::string::npos) << sphere;
    EXPECT_NE(sphere.find("area error            -4.507e-02\n"), std::string::npos) << sphere;
    EXPECT_NE(sphere.find("analytic volume       0.523598776\n"), std::string::npos) << sphere;
    EXPECT_NE(sphere.find("enclosed volume       0.500000000\n"), std::string::npos) << sphere;
    s.closed = false;
    const std::string open = formatStats("cone", 0.05f, 0.0, s, analyticFigures(Cone, 0.0));
    EXPECT_NE(open.find("enclosed volume       0.500000000 (open mesh: from the origin)\n"),
              std::string::npos)
        << open;
    // Away from iso level 0 the zero set is another surface: no exact figures.
    for (const std::string& table :
         {formatStats("sphere", 0.05f, 0.1, s, analyticFigures(Sphere, 0.1)),
          formatStats("cone", 0.05f, 0.0, s, analyticFigures(Cone, 0.0))}) {
        EXPECT_EQ(table.find("analytic"), std::string::npos) << table;
        EXPECT_EQ(table.find("error"), std::string::npos) << table;
    }
}
