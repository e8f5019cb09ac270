// Figures of a pass: area, volume and topology on small meshes with known answers,
// and on the viewer's sphere and torus against their exact area and volume.
#include "tools/mesh_stats.h"

#include "app/view_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

// Keeps the corners in the order given. That order is the winding, on which the sign of the volume
// and the closed check depend.
Triangle triangle(Point a, Point b, Point c) {
    return Triangle{{a, b, c}};
}

// The unit corner tetrahedron, every face wound counter-clockwise seen from outside.
std::vector<Triangle> tetrahedron() {
    // The slanted face x, y, z comes last, and the tests rely on it: pop_back removes that face,
    // and index 3 reverses it.
    const Point o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    return {triangle(o, y, x), triangle(o, x, z), triangle(o, z, y), triangle(x, y, z)};
}

// Only the triangles of the pass are filled in, so its cell count is whatever a new MeshPass holds
// and should not be checked through this helper. The figures draw on both the raw triangles and
// their welded mesh.
MeshStats statsOf(const std::vector<Triangle>& triangles) {
    MeshPass pass;
    pass.triangles = triangles;
    return computeStats(pass, weldVertices(triangles));
}

} // namespace

// Starts from the closed tetrahedron, with 4 vertices, 6 edges and 4 faces, so an Euler
// characteristic of 4 - 6 + 4 = 2, and damages it in one way per case.
TEST(MeshStats, TetrahedronAndItsFaults) {
    struct Case {
        const char* name;
        std::vector<Triangle> triangles;
        bool closed;
        std::int64_t euler;
        // Faces that lose their area because two of their corners weld into one vertex.
        std::int64_t collapsed;
    };
    // Without the slanted face its three edges have one face each, so the mesh is open, and the
    // sum becomes 4 - 6 + 3 = 1.
    std::vector<Triangle> open = tetrahedron();
    open.pop_back();
    std::vector<Triangle> flipped = tetrahedron();
    // The counts of vertices, edges and faces stay, so Euler is still 2. The mesh is not closed
    // because the reversed face runs along its edges in the same direction as its neighbours: two
    // faces on an edge are not enough, they must run opposite ways.
    std::swap(flipped[3].vertex[1], flipped[3].vertex[2]);
    // The extra face counts as collapsed and is left out of the topology, so closed and Euler stay
    // those of the plain tetrahedron.
    std::vector<Triangle> withSliver = tetrahedron();
    // Collapses onto the edge from (1,0,0) to (0,1,0) once welded.
    withSliver.push_back(triangle({1, 0, 0}, {single(1.0 + 3e-7), 0, 0}, {0, 1, 0}));
    std::vector<Triangle> doubled = tetrahedron();
    // A repeated face adds no vertex or edge, giving 4 - 6 + 5 = 3, and puts three faces on each
    // of its edges, so the mesh is not closed.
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
        // Counts the triangles as they came, collapsed ones included: 5 for the sliver case.
        EXPECT_EQ(s.triangles, std::int64_t(c.triangles.size())) << c.name;
    }
    const MeshStats closed = statsOf(tetrahedron());
    EXPECT_DOUBLE_EQ(closed.volume, 1.0 / 6.0);
    // Three right triangles of area 1/2 make 1.5, and the slanted face, equilateral with side
    // sqrt(2), adds sqrt(3)/2.
    EXPECT_DOUBLE_EQ(closed.area, 1.5 + std::sqrt(3.0) / 2.0);
    // The four faces bring 12 corners, which weld into 4 vertices.
    EXPECT_EQ(closed.weldedVertices, 4);
    // Turned inside out, the enclosed volume changes sign.
    std::vector<Triangle> inverted = tetrahedron();
    // All faces are turned together, so neighbours still agree; turning just one gives the open
    // case above.
    for (Triangle& t : inverted) {
        std::swap(t.vertex[1], t.vertex[2]);
    }
    EXPECT_DOUBLE_EQ(statsOf(inverted).volume, -1.0 / 6.0);
}

TEST(MeshStats, SphereAndTorusAreClosedAndCloseToTheExactFigures) {
    struct Case {
        int surface;
        std::int64_t euler;
        // The sphere has radius 0.5: area 4 pi 0.25 = pi and volume pi/6. The torus has radii 0.5
        // and 0.2: area 4 pi^2 0.5 0.2 and volume 2 pi^2 0.5 0.04, where 0.04 is 0.2 squared.
        double area, volume;
    };
    const double pi = std::acos(-1.0);
    for (const Case& c : {Case{Sphere, 2, pi, pi / 6.0},
                          Case{Torus, 0, 4.0 * pi * pi * 0.5 * 0.2, 2.0 * pi * pi * 0.5 * 0.04}}) {
        const MeshPass pass = buildMesh(c.surface, 0.05f, 0.0);
        const MeshStats s = computeStats(pass, weldVertices(pass.triangles));
        EXPECT_TRUE(s.closed) << c.surface;
        EXPECT_EQ(s.euler, c.euler) << c.surface;
        // 41 positions a side, 41^3 = 68921, whatever the surface.
        EXPECT_EQ(s.cells, 68921);
        EXPECT_EQ(s.triangles, std::int64_t(pass.triangles.size()));
        // Makes sure the pass really contains triangles that collapse, so that the closed check
        // above is made with them present.
        EXPECT_GT(s.collapsedTriangles, 0) << c.surface;
        // The mesh is inscribed: a little smaller than the surface, by well under 2 %
        // in area and under 3 % in volume at this cell size.
        EXPECT_LT(s.area, c.area);
        EXPECT_GT(s.area, 0.98 * c.area);
        EXPECT_LT(s.volume, c.volume);
        EXPECT_GT(s.volume, 0.97 * c.volume);

        const AnalyticFigures exact = analyticFigures(c.surface, 0.0);
        // Stops here if no figures are known, as the two numbers would then mean nothing.
        ASSERT_TRUE(exact.known);
        EXPECT_NEAR(exact.area, c.area, 1e-15);
        EXPECT_NEAR(exact.volume, c.volume, 1e-15);
    }
}

TEST(MeshStats, FinerCellsComeCloserToTheSphere) {
    const double pi = std::acos(-1.0);
    // A relative error of 1 is 100 %, so the coarsest mesh already has to beat an empty one.
    double lastError = 1.0;
    // Must run from coarse to fine, because each error is compared with the one before it.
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
    // Both surfaces continue past the box, so the mesh ends at its walls with edges that have one
    // face. They have no exact figures even at iso level 0.
    for (int surface : {Cone, Spindle}) {
        const MeshPass pass = buildMesh(surface, 0.05f, 0.0);
        EXPECT_FALSE(computeStats(pass, weldVertices(pass.triangles)).closed) << surface;
        EXPECT_FALSE(analyticFigures(surface, 0.0).known);
    }
}

TEST(MeshStats, TableShowsExactFiguresOnlyWhereTheyApply) {
    // Filled by hand, since only the layout is under test. An area of 3 against pi gives (3 - pi)
    // / pi = -0.04507, the error expected below.
    MeshStats s;
    s.cells = 68921;
    s.triangles = 12;
    s.area = 3.0;
    s.volume = 0.5;
    s.closed = true;
    s.euler = 2;
    const std::string sphere = formatStats("sphere", 0.05f, 0.0, s, analyticFigures(Sphere, 0.0));
    // The searched text includes the padding, which puts values after 22 characters, and the line
    // end, which shows that nothing follows the value. The enclosed volume of a closed mesh
    // therefore carries no note.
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
        // Searches for the bare word, so any row with it fails, whichever figure it belongs to.
        EXPECT_EQ(table.find("analytic"), std::string::npos) << table;
        EXPECT_EQ(table.find("error"), std::string::npos) << table;
    }
}

TEST(MeshStats, FiguresStayShortAtEveryMagnitude) {
    struct Case {
        double v;
        const char* text;
    };
    // Pairs on both sides of the change to exponents: 123456789.5 is still written out while 1e9
    // is not, and -0.00125 is while 4e-7 is not. Zero stays plain despite being small.
    for (const Case& c : {Case{0.0, "0.000000000"}, Case{3.5, "3.500000000"},
                          Case{-0.00125, "-0.001250000"}, Case{123456789.5, "123456789.500000000"},
                          Case{1e9, "1.000000000e+09"}, Case{-2.5e77, "-2.500000000e+77"},
                          Case{4e-7, "4.000000000e-07"}, Case{1e308, "1.000000000e+308"}}) {
        EXPECT_EQ(figure(c.v), c.text);
    }
    // Real topology with the two sums replaced. Written out in full, 7.5e76 alone would take 77
    // digits and break the row limit below.
    MeshStats huge = statsOf(tetrahedron());
    huge.area = 7.5e76;
    huge.volume = -1.25e77;
    const std::string table = formatStats("cone", 1e19f, 0.0, huge, AnalyticFigures{});
    std::istringstream rows(table);
    for (std::string row; std::getline(rows, row);) {
        EXPECT_LT(row.size(), 72u) << row;
    }
}

TEST(MeshStats, EmptyMeshIsNotClosedAndHasNoErrorFigure) {
    // One cell spans the whole box with its corners at -1 and 1, all outside the sphere of radius
    // 0.5, so no triangle is made.
    const MeshPass empty = buildMesh(Sphere, 2.0f, 0.0, 1);
    ASSERT_TRUE(empty.triangles.empty());
    const MeshStats s = computeStats(empty, weldVertices(empty.triangles));
    // Having no open edge is not enough: a mesh without faces must not pass as closed.
    EXPECT_FALSE(s.closed);
    EXPECT_EQ(s.euler, 0);
    const std::string table = formatStats("sphere", 2.0f, 0.0, s, analyticFigures(Sphere, 0.0));
    EXPECT_NE(table.find("analytic area         3.141592654\n"), std::string::npos) << table;
    EXPECT_NE(table.find("enclosed volume       0.000000000 (empty mesh)\n"), std::string::npos)
        << table;
    // The exact figures are still listed, but an error against an empty mesh is left out.
    EXPECT_EQ(table.find("error"), std::string::npos) << table;
}

TEST(MeshStats, SharedVertexMeshGivesThePassFigures) {
    // The welded sphere as an indexed mesh, collapsed faces and all: the same
    // topology, and area and volume within rounding of the pass's own sums.
    const MeshPass pass = buildMesh(Torus, 0.05f, 0.0);
    // The mesh is the torus, which is why Euler is expected to be 0 below. Collapsed faces stay in
    // the indexed mesh, so both ways of counting find the same number.
    const IndexedMesh welded = weldVertices(pass.triangles);
    const MeshStats fromPass = computeStats(pass, welded);
    // An indexed mesh does not know how many cells were visited, so the count is passed in.
    const MeshStats fromMesh = computeStats(welded, pass.cells);
    EXPECT_EQ(fromMesh.closed, fromPass.closed);
    EXPECT_TRUE(fromMesh.closed);
    EXPECT_EQ(fromMesh.euler, 0);
    EXPECT_EQ(fromMesh.collapsedTriangles, fromPass.collapsedTriangles);
    // Relative, and not exact, because welding replaces nearly equal corners by one and so shifts
    // the sums slightly.
    EXPECT_NEAR(fromMesh.area, fromPass.area, 1e-5 * fromPass.area);
    EXPECT_NEAR(fromMesh.volume, fromPass.volume, 1e-5 * fromPass.volume);
}

TEST(MeshStats, VolumeReportNamesTheFileItsLevelAndItsPhases) {
    StatsReport report;
    // Only some fields are set, so the rows expected below also pin the defaults: spacing 1 and
    // origin 0 on the untouched axes, and a lowest value of 0.
    VolumeFacts volume;
    volume.path = "ball.nrrd";
    volume.size[0] = 64;
    volume.size[1] = 48;
    volume.size[2] = 32;
    volume.type = "uint8";
    volume.spacing[2] = 2.5;
    volume.origin[0] = -10.0;
    volume.maxValue = 255.0;
    volume.isoFromRange = true;
    report.volume = volume;
    // The middle of 0 to 255, set by hand to agree with isoFromRange, the flag that adds the words
    // in brackets to the row.
    report.isoLevel = 127.5;
    report.stats = computeStats(weldVertices(tetrahedron()), 98304);
    report.nanCells = 3;
    PhaseTimes times;
    // Only reading and extraction are timed, so a phase without a time, such as welding, must get
    // no row.
    times.read = 0.25;
    times.extract = 1.5;
    report.times = times;
    std::string table = formatReport(report);
    for (const char* row :
         {"volume                ball.nrrd\n", "dimensions            64 x 48 x 32\n",
          "sample type           uint8\n", "spacing               1 1 2.5\n",
          "origin                -10 0 0\n", "value range           0 to 255\n",
          "iso level             127.5 (middle of the value range)\n",
          "cells                 98304\n", "cells skipped (NaN)   3\n",
          "enclosed volume       0.166666667\n", "closed                yes\n",
          "time read             0.250 s\n", "time extract          1.500 s\n"}) {
        EXPECT_NE(table.find(row), std::string::npos) << row << table;
    }
    // These belong to a built-in surface or to a phase that was not timed. They are searched
    // anywhere in the table, so no other row may use the words either.
    for (const char* absent : {"surface", "cell size", "non-empty", "time weld", "analytic"}) {
        EXPECT_EQ(table.find(absent), std::string::npos) << absent << table;
    }
    // Open, the volume has no enclosed volume to show.
    report.stats.closed = false;
    // Only the closed flag differs from the first report. The table of a built-in surface keeps
    // this row for an open mesh and adds a note; the volume report drops it.
    table = formatReport(report);
    EXPECT_EQ(table.find("enclosed volume"), std::string::npos) << table;
}
