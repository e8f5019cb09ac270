// Figures of a pass: area, volume and topology on small meshes with known answers,
// and on the viewer's four surfaces: the sphere and the torus closed, of their
// exact area and volume, the cone and the spindle cut open by the box.
#include "mesh/figures.h"

#include "app/view_state.h"
#include "field/analytic.h"
#include "field/grid.h"
#include "mc/face_normal.h"
#include "mesh/weld.h"
#include "tests/support/figures_table.h"
#include "tests/support/test_helpers.h"
#include "extract/viewer_exact_pass.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// The unit corner tetrahedron, every face wound counter-clockwise seen from outside.
std::vector<Triangle> tetrahedron() {
    const Point o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    return {triangle(o, y, x), triangle(o, x, z), triangle(o, z, y), triangle(x, y, z)};
}

MeshStats statsOf(const std::vector<Triangle>& triangles) {
    return computeStats(triangles, 0, 0, weldVertices(triangles));
}

// How often each directed edge is run by the faces that did not collapse.
std::map<std::pair<std::uint32_t, std::uint32_t>, int> directedEdges(const IndexedMesh& mesh) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> runs;
    for (const auto& f : mesh.faces) {
        if (isCollapsed(f)) {
            continue;
        }
        for (std::size_t j = 0; j < 3; ++j) {
            ++runs[{f[j], f[(j + 1) % 3]}];
        }
    }
    return runs;
}

// Round every vertex the faces form a single fan: with every edge run once each
// way, the faces then make a closed 2-manifold (two cones joined at their apex
// pass the edge count alone).
::testing::AssertionResult oneFanRoundEveryVertex(const IndexedMesh& mesh) {
    // The link of vertex v: for each face (v, p, q) the step p -> q. A fan is one cycle.
    std::vector<std::map<std::uint32_t, std::uint32_t>> link(mesh.vertices.size());
    for (const auto& f : mesh.faces) {
        if (isCollapsed(f)) {
            continue;
        }
        for (std::size_t j = 0; j < 3; ++j) {
            link[f[j]][f[(j + 1) % 3]] = f[(j + 2) % 3];
        }
    }
    for (std::size_t v = 0; v < link.size(); ++v) {
        if (link[v].empty()) {
            continue;
        }
        const std::uint32_t start = link[v].begin()->first;
        std::uint32_t at = start;
        std::size_t steps = 0;
        do {
            const auto next = link[v].find(at);
            if (next == link[v].end()) {
                return ::testing::AssertionFailure() << "the fan round vertex " << v << " is open";
            }
            at = next->second;
            ++steps;
        } while (at != start && steps <= link[v].size());
        if (steps != link[v].size()) {
            return ::testing::AssertionFailure() << "vertex " << v << " joins " << link[v].size()
                                                 << " faces in more than one fan";
        }
    }
    return ::testing::AssertionSuccess();
}

// The field's gradient, from the closed forms: the direction in which it grows.
std::array<double, 3> gradient(int surface, double x, double y, double z) {
    if (surface == Sphere) {
        return {2.0 * x, 2.0 * y, 2.0 * z};
    }
    // (d2 - R^2 - r^2)^2 - 4 R^2 (r^2 - z^2) with R^2 = 0.25, r^2 = 0.04.
    const double t = x * x + y * y + z * z - 0.29;
    return {4.0 * t * x, 4.0 * t * y, 4.0 * t * z + 2.0 * z};
}

// Counts the face normals that do not point to where the field is at or above zero.
std::size_t normalsFacingInwards(const std::vector<Triangle>& triangles, int surface,
                                 std::size_t& checked) {
    std::size_t wrong = 0;
    checked = 0;
    for (const Triangle& t : triangles) {
        Point normal;
        if (!flatNormal(t, normal)) {
            continue;
        }
        ++checked;
        const double cx = (double(t.vertex[0].x) + t.vertex[1].x + t.vertex[2].x) / 3.0;
        const double cy = (double(t.vertex[0].y) + t.vertex[1].y + t.vertex[2].y) / 3.0;
        const double cz = (double(t.vertex[0].z) + t.vertex[1].z + t.vertex[2].z) / 3.0;
        const auto g = gradient(surface, cx, cy, cz);
        wrong += normal.x * g[0] + normal.y * g[1] + normal.z * g[2] > 0.0 ? 0 : 1;
    }
    return wrong;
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
    // A face shrunk to a point away from the solid: its vertex is welded, but no
    // face of the topology uses it, so it is not one of the surface's vertices.
    std::vector<Triangle> withPoint = tetrahedron();
    withPoint.push_back(triangle({2, 2, 2}, {2, 2, 2}, {2, 2, 2}));
    // The tetrahedron and its mirror image through the corner they share: every edge
    // is met once each way, but two fans meet at that corner.
    std::vector<Triangle> pinched = tetrahedron();
    for (const Triangle& t : tetrahedron()) {
        auto mirrored = [](const Point& p) { return Point{-p.x, -p.y, -p.z}; };
        pinched.push_back(
            triangle(mirrored(t.vertex[0]), mirrored(t.vertex[2]), mirrored(t.vertex[1])));
    }

    const Case cases[] = {
        {"closed", tetrahedron(), true, 2, 0},       {"one face missing", open, false, 1, 0},
        {"one face reversed", flipped, false, 2, 0}, {"sliver collapses", withSliver, true, 2, 1},
        {"face twice", doubled, false, 3, 0},        {"point face", withPoint, true, 2, 1},
        {"two at one corner", pinched, false, 3, 0},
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

// The one proof that the viewer's sphere and torus close up: the tool's figures
// (closedness, Euler characteristic, area, volume) and, on the same welded mesh,
// what they do not look at: a single fan of faces round every vertex, and every
// face turned towards where the field grows.
TEST(MeshStats, SphereAndTorusAreClosedSurfacesOfTheirShapeAndSize) {
    struct Case {
        int surface;
        std::int64_t euler;
        double area, volume;
        // The table of figures, from its cells on.
        const char* table;
    };
    const double pi = std::acos(-1.0);
    const Case cases[] = {{Sphere, 2, pi, pi / 6.0,
                           "cells                 68921\n"
                           "non-empty cells       1904\n"
                           "triangles             3800\n"
                           "collapsed triangles   192\n"
                           "welded vertices       1806\n"
                           "area                  3.128546693\n"
                           "enclosed volume       0.519670118\n"
                           "closed                yes\n"
                           "Euler characteristic  2\n"
                           "analytic area         3.141592654\n"
                           "area error            -4.153e-03\n"
                           "analytic volume       0.523598776\n"
                           "volume error          -7.503e-03\n"},
                          {Torus, 0, 4.0 * pi * pi * 0.5 * 0.2, 2.0 * pi * pi * 0.5 * 0.04,
                           "cells                 68921\n"
                           "non-empty cells       2224\n"
                           "triangles             4448\n"
                           "collapsed triangles   240\n"
                           "welded vertices       2104\n"
                           "area                  3.917422916\n"
                           "enclosed volume       0.386945825\n"
                           "closed                yes\n"
                           "Euler characteristic  0\n"
                           "analytic area         3.947841760\n"
                           "area error            -7.705e-03\n"
                           "analytic volume       0.394784176\n"
                           "volume error          -1.985e-02\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.surface == Sphere ? "sphere" : "torus");
        const TriangleSoup pass = viewerTriangles(c.surface, 0.05f, 0.0);
        const IndexedMesh welded = weldVertices(pass.triangles);
        const MeshStats s = computeStats(pass.triangles, pass.cells, pass.nonEmptyCells, welded);
        EXPECT_TRUE(s.closed);
        EXPECT_EQ(s.euler, c.euler);
        EXPECT_EQ(s.cells, 68921);
        EXPECT_EQ(s.triangles, std::int64_t(pass.triangles.size()));
        EXPECT_GT(s.collapsedTriangles, 0);
        EXPECT_TRUE(oneFanRoundEveryVertex(welded));

        std::size_t checked = 0;
        EXPECT_EQ(normalsFacingInwards(pass.triangles, c.surface, checked), 0u);
        EXPECT_GT(checked, pass.triangles.size() * 9 / 10);

        // The mesh is inscribed: a little smaller than the surface, by under 1 % in
        // area and under 2 % in volume at this cell size, to the figures below.
        EXPECT_LT(s.area, c.area);
        EXPECT_LT(s.volume, c.volume);

        const AnalyticFigures exact = analyticFigures(c.surface, 0.0);
        ASSERT_TRUE(exact.known);
        EXPECT_NEAR(exact.area, c.area, 1e-15);
        EXPECT_NEAR(exact.volume, c.volume, 1e-15);
        const std::string table = formatStats("surface", 0.05f, 0.0, s, exact);
        const std::string head = "surface               surface\n"
                                 "cell size             0.0500000007\n"
                                 "iso level             0\n";
        EXPECT_EQ(table, head + c.table);
    }
}

TEST(MeshStats, FinerCellsComeCloserToTheSphere) {
    const double pi = std::acos(-1.0);
    double lastError = 1.0;
    for (float cell : {0.1f, 0.05f, 0.025f}) {
        const TriangleSoup pass = viewerTriangles(Sphere, cell, 0.0);
        const MeshStats s = computeStats(pass.triangles, pass.cells, pass.nonEmptyCells,
                                         weldVertices(pass.triangles));
        EXPECT_TRUE(s.closed) << cell;
        EXPECT_EQ(s.euler, 2) << cell;
        const double error = std::fabs(s.volume - pi / 6.0) / (pi / 6.0);
        EXPECT_LT(error, lastError) << cell;
        lastError = error;
    }
}

// Cut by the sampled box, the cone and the spindle are open, but consistently
// oriented inside it: every edge not on a face of the box is run once each way.
TEST(MeshStats, ConeAndSpindleRunOutOfTheBox) {
    // The box's faces: x from the first cell's x0 to the last cell's x1, y and z from
    // the last cell's y0 and z0 up to the first cell's y1 and z1.
    const float end = 1.9999992f;
    const CellBounds first = cellBounds(0.0f, 0.0f, 0.0f, 1.0f, 0.05f);
    const CellBounds last = cellBounds(end, end, end, 1.0f, 0.05f);
    const double low[3] = {first.x0, last.y0, last.z0};
    const double high[3] = {last.x1, first.y1, first.z1};
    auto onBoxFace = [&](Point p, Point q) {
        const double pc[3] = {p.x, p.y, p.z};
        const double qc[3] = {q.x, q.y, q.z};
        for (int k = 0; k < 3; ++k) {
            for (double plane : {low[k], high[k]}) {
                if (std::fabs(pc[k] - plane) <= weldTolerance &&
                    std::fabs(qc[k] - plane) <= weldTolerance) {
                    return true;
                }
            }
        }
        return false;
    };
    for (int surface : {Cone, Spindle}) {
        SCOPED_TRACE(surface == Cone ? "cone" : "spindle");
        const TriangleSoup pass = viewerTriangles(surface, 0.05f, 0.0);
        const IndexedMesh welded = weldVertices(pass.triangles);
        EXPECT_FALSE(computeStats(pass.triangles, pass.cells, pass.nonEmptyCells, welded).closed);
        EXPECT_FALSE(analyticFigures(surface, 0.0).known);
        ASSERT_GT(welded.faces.size(), 1000u);
        const auto runs = directedEdges(welded);
        std::size_t unbalanced = 0;
        std::size_t boundary = 0;
        for (const auto& [edge, count] : runs) {
            const auto back = runs.find({edge.second, edge.first});
            const int reverse = back == runs.end() ? 0 : back->second;
            if (count == reverse) {
                continue;
            }
            if (onBoxFace(singlePoint(welded.vertices[edge.first]),
                          singlePoint(welded.vertices[edge.second]))) {
                ++boundary;
            } else {
                ++unbalanced;
            }
        }
        EXPECT_EQ(unbalanced, 0u);
        // Both surfaces leave the box, so the cut along its faces is not empty.
        EXPECT_GT(boundary, 0u);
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

TEST(MeshStats, FiguresStayShortAtEveryMagnitude) {
    struct Case {
        double v;
        const char* text;
    };
    for (const Case& c :
         {Case{0.0, "0.000000000"}, Case{3.5, "3.500000000"}, Case{-0.00125, "-0.001250000"},
          Case{1e-3, "0.001000000"}, Case{-9.99e-4, "-9.990000000e-04"},
          Case{123456789.5, "123456789.500000000"}, Case{1e9, "1.000000000e+09"},
          Case{-2.5e77, "-2.500000000e+77"}, Case{4e-7, "4.000000000e-07"},
          Case{1e308, "1.000000000e+308"}}) {
        EXPECT_EQ(figure(c.v), c.text);
    }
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
    const TriangleSoup empty = viewerTriangles(Sphere, 2.0f, 0.0, 1);
    ASSERT_TRUE(empty.triangles.empty());
    const MeshStats s = computeStats(empty.triangles, empty.cells, empty.nonEmptyCells,
                                     weldVertices(empty.triangles));
    EXPECT_FALSE(s.closed);
    EXPECT_EQ(s.euler, 0);
    const std::string table = formatStats("sphere", 2.0f, 0.0, s, analyticFigures(Sphere, 0.0));
    EXPECT_NE(table.find("analytic area         3.141592654\n"), std::string::npos) << table;
    EXPECT_NE(table.find("enclosed volume       0.000000000 (empty mesh)\n"), std::string::npos)
        << table;
    EXPECT_NE(table.find("non-empty cells       0\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("error"), std::string::npos) << table;
}

TEST(MeshStats, SharedVertexMeshGivesThePassFigures) {
    // The welded sphere as an indexed mesh, collapsed faces and all: the same
    // topology, and area and volume within rounding of the pass's own sums.
    const TriangleSoup pass = viewerTriangles(Torus, 0.05f, 0.0);
    const IndexedMesh welded = weldVertices(pass.triangles);
    const MeshStats fromPass = computeStats(pass.triangles, pass.cells, pass.nonEmptyCells, welded);
    const MeshStats fromMesh = computeStats(welded, pass.cells);
    EXPECT_EQ(fromMesh.closed, fromPass.closed);
    EXPECT_TRUE(fromMesh.closed);
    EXPECT_EQ(fromMesh.euler, 0);
    EXPECT_EQ(fromMesh.collapsedTriangles, fromPass.collapsedTriangles);
    EXPECT_NEAR(fromMesh.area, fromPass.area, 1e-5 * fromPass.area);
    EXPECT_NEAR(fromMesh.volume, fromPass.volume, 1e-5 * fromPass.volume);
}

TEST(MeshStats, VolumeReportNamesTheFileItsLevelAndItsPhases) {
    StatsReport report;
    VolumeSource volume;
    volume.path = "ball.nrrd";
    volume.info.size[0] = 64;
    volume.info.size[1] = 48;
    volume.info.size[2] = 32;
    volume.info.type = "uint8";
    volume.info.spacing[2] = 2.5;
    volume.info.origin[0] = -10.0;
    volume.info.maximum = 255.0;
    volume.isoFromRange = true;
    report.volume = volume;
    report.isoLevel = 127.5;
    report.stats = computeStats(weldVertices(tetrahedron()), 98304);
    report.nanCells = 3;
    PhaseTimes times;
    times.read = 0.25;
    times.extract = 1.5;
    times.write = 0.004;
    report.times = times;
    report.memory = MemoryUse{226.44e6, 5.3e6};
    report.threads = ThreadCount{4, 15};
    std::string table = formatReport(report);
    for (const char* row :
         {"volume                ball.nrrd\n", "dimensions            64 x 48 x 32\n",
          "sample type           uint8\n", "spacing               1 1 2.5\n",
          "origin                -10 0 0\n", "value range           0 to 255\n",
          "iso level             127.5 (middle of the value range)\n",
          "cells                 98304\n", "skipped (NaN or inf)  3\n",
          "enclosed volume       0.166666667\n", "closed                yes\n",
          "threads               4 of 15 asked for (capped by the memory of their planes)\n"
          "time read             0.250 s\n",
          "time extract          1.500 s\n"}) {
        EXPECT_NE(table.find(row), std::string::npos) << row << table;
    }
    for (const char* absent : {"surface", "cell size", "non-empty", "time weld", "analytic"}) {
        EXPECT_EQ(table.find(absent), std::string::npos) << absent << table;
    }
    // The table ends with the phases and the memory; what is not known has no row.
    const std::string end = "time extract          1.500 s\n"
                            "time write            0.004 s\n"
                            "memory peak           226.4 MB\n"
                            "memory mapped files   5.3 MB\n";
    EXPECT_EQ(table.substr(table.size() - std::min(table.size(), end.size())), end) << table;
    report.times->write = -1.0;
    report.memory = MemoryUse{226.44e6, -1.0};
    table = formatReport(report);
    EXPECT_EQ(table.substr(table.size() - 61), "time extract          1.500 s\n"
                                               "memory peak           226.4 MB\n")
        << table;
    // Open, the volume has no enclosed volume to show; on every thread it asked for,
    // the run has no thread row.
    report.stats.closed = false;
    report.threads = ThreadCount{15, 15};
    table = formatReport(report);
    EXPECT_EQ(table.find("enclosed volume"), std::string::npos) << table;
    EXPECT_EQ(table.find("threads"), std::string::npos) << table;
    EXPECT_EQ(table.find("coordinates"), std::string::npos) << table;
    // Figures of double coordinates say so, before the first of them.
    report.precision = Precision::Double;
    table = formatReport(report);
    EXPECT_NE(table.find("welded vertices       4\ncoordinates           double\narea  "),
              std::string::npos)
        << table;
    // Fewer threads started than the planes' memory allowed: the row says why.
    report.threads = ThreadCount{2, 15, 8};
    EXPECT_NE(formatReport(report).find(
                  "threads               2 of 15 asked for (no more threads could be started)\n"),
              std::string::npos)
        << formatReport(report);
}

// The figures of a mesh are those of its positions as the file holds them: moved far
// from the origin or made very large, doubles keep the area and the volume of the
// mesh at the origin, and the floats that cannot hold them do not.
TEST(MeshStats, FiguresAreThoseOfThePositionsAsWritten) {
    const TriangleSoup pass = viewerTriangles(Sphere, 0.05f, 0.0);
    const IndexedMesh welded = weldVertices(pass.triangles);
    const MeshStats atOrigin = computeStats(welded, pass.cells, Precision::Double);
    ASSERT_TRUE(atOrigin.closed);
    struct Case {
        const char* name;
        double shift;
        double scale;
        Precision precision;
        // Whether the file's positions keep the figures: within 1e-6 of those at the
        // origin, scaled.
        bool kept;
    };
    const Case cases[] = {
        {"floats at the origin", 0.0, 1.0, Precision::Float, true},
        {"doubles 1e7 away", 1e7, 1.0, Precision::Double, true},
        {"floats 1e7 away", 1e7, 1.0, Precision::Float, false},
        {"doubles 1e39 times as large", 0.0, 1e39, Precision::Double, true},
        {"floats 1e39 times as large", 0.0, 1e39, Precision::Float, false},
        {"doubles 1e39 times as large, 1e40 away", 1e40, 1e39, Precision::Double, true},
        // Squares of the edges' cross products past the double range either way.
        {"doubles 1e100 times as large", 0.0, 1e100, Precision::Double, true},
        {"doubles 1e-100 times as large", 0.0, 1e-100, Precision::Double, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexedMesh moved = welded;
        for (Vertex& v : moved.vertices) {
            v = Vertex{c.shift + c.scale * v.x, c.shift + c.scale * v.y, c.shift + c.scale * v.z};
        }
        const MeshStats s = computeStats(moved, pass.cells, c.precision);
        EXPECT_EQ(s.closed, atOrigin.closed);
        EXPECT_EQ(s.euler, atOrigin.euler);
        const double area = atOrigin.area * c.scale * c.scale;
        const double volume = atOrigin.volume * c.scale * c.scale * c.scale;
        if (c.kept) {
            EXPECT_NEAR(s.area, area, 1e-6 * area);
            EXPECT_NEAR(s.volume, volume, 1e-6 * volume);
        } else {
            EXPECT_FALSE(std::fabs(s.area - area) <= 1e-2 * area) << s.area;
        }
    }
}

TEST(MeshStats, VolumeReportShowsTheFrameAsTheLatticeMapsIt) {
    StatsReport report;
    VolumeSource volume;
    volume.path = "series";
    volume.info.space = "LPS";
    volume.info.frameSource = "ImagePositionPatient and ImageOrientationPatient";
    volume.info.notes = {"slices sorted by their position"};
    report.volume = volume;
    report.stats = computeStats(weldVertices(tetrahedron()), 1);
    LatticeGeometry lattice;
    for (int a = 0; a < 3; ++a) {
        lattice.size[a] = 3;
        lattice.coordinate[a] = {0.0, 1.0, 2.0};
    }
    lattice.axes[0][0] = 0.1;
    lattice.axes[1][1] = -2.0; // mirrored: left-handed
    lattice.origin[2] = -1e-300;
    report.lattice = lattice;
    std::string table = formatReport(report);
    for (const char* row :
         {"space                 LPS\n",
          "frame source          ImagePositionPatient and "
          "ImageOrientationPatient\n",
          "index to world        0.10000000000000001 0 0 0\n", "                      0 -2 0 0\n",
          "                      0 0 1 -1e-300\n", "                      0 0 0 1\n",
          "handedness            left\n",
          "note                  slices sorted by their position\n"}) {
        EXPECT_NE(table.find(row), std::string::npos) << row << table;
    }
    EXPECT_EQ(table.find("lattice to world"), std::string::npos);
    // Planes at uneven positions: the matrix maps lattice coordinates, and says so.
    report.lattice->coordinate[2] = {0.0, 1.0, 2.5};
    report.volume->info.space.clear();
    table = formatReport(report);
    EXPECT_NE(table.find("lattice to world      0.10000000000000001 0 0 0\n"), std::string::npos)
        << table;
    EXPECT_NE(table.find("space                 unknown\n"), std::string::npos);
    EXPECT_NE(table.find("note                  the matrix maps lattice coordinates"),
              std::string::npos);
}
