// The surface of one marching pass as a whole: welded, the triangles of the sphere and
// the torus close up into an oriented surface of the right shape, size and facing, and
// the cone and the spindle, cut by the sampled box, are consistently oriented inside it.
#include "field/grid.h"

#include "app/view_state.h"
#include "mc/face_normal.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;
const double weldDistance = 1e-6;

// The pass's triangles with coincident vertices merged. Triangles that collapse to a
// segment or a point (crossings snapped onto one corner) are counted, not kept.
struct Mesh {
    std::vector<Triangle> triangles; // every triangle of the pass, as stored
    std::vector<Point> vertices;     // one per welded vertex
    std::vector<std::array<int, 3>> faces;
    std::size_t collapsed = 0;
};

// The triangles of one pass over the viewer's grid, as its start values set it up.
std::vector<Triangle> marchedTriangles(int surface) {
    ViewState start;
    setStartValues(start);
    std::vector<Triangle> triangles;
    marchCells(start.cellSize, gridBound(start.halfExtent), start.halfExtent, start.cellSize,
               surface, 0.0, [&triangles](const Triangle* cell, int n) {
                   triangles.insert(triangles.end(), cell, cell + n);
               });
    return triangles;
}

int findRoot(std::vector<int>& parent, int v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

double distance(Point p, Point q) {
    const double dx = double(p.x) - double(q.x);
    const double dy = double(p.y) - double(q.y);
    const double dz = double(p.z) - double(q.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Welds every pair of vertices closer than weldDistance, through buckets of that size.
Mesh weld(std::vector<Triangle> triangles) {
    Mesh mesh;
    mesh.triangles = std::move(triangles);
    std::vector<Point> corners;
    for (const Triangle& t : mesh.triangles) {
        corners.insert(corners.end(), t.vertex, t.vertex + 3);
    }
    const int n = int(corners.size());
    std::vector<int> parent(std::size_t(n), 0);
    std::iota(parent.begin(), parent.end(), 0);
    auto bucket = [](Point p) {
        return std::array<std::int64_t, 3>{std::int64_t(std::floor(p.x / weldDistance)),
                                           std::int64_t(std::floor(p.y / weldDistance)),
                                           std::int64_t(std::floor(p.z / weldDistance))};
    };
    // Buckets that share a key only cost a few more distance tests.
    auto key = [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return (std::uint64_t(x) * 73856093u) ^ (std::uint64_t(y) * 19349663u) ^
               (std::uint64_t(z) * 83492791u);
    };
    std::unordered_map<std::uint64_t, std::vector<int>> buckets;
    for (int v = 0; v < n; ++v) {
        const auto b = bucket(corners[std::size_t(v)]);
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    auto found = buckets.find(key(b[0] + dx, b[1] + dy, b[2] + dz));
                    if (found == buckets.end()) {
                        continue;
                    }
                    for (int w : found->second) {
                        if (distance(corners[std::size_t(v)], corners[std::size_t(w)]) <=
                            weldDistance) {
                            parent[std::size_t(findRoot(parent, v))] = findRoot(parent, w);
                        }
                    }
                }
            }
        }
        buckets[key(b[0], b[1], b[2])].push_back(v);
    }
    std::vector<int> id(std::size_t(n), -1);
    for (int v = 0; v < n; ++v) {
        const int root = findRoot(parent, v);
        if (id[std::size_t(root)] < 0) {
            id[std::size_t(root)] = int(mesh.vertices.size());
            mesh.vertices.push_back(corners[std::size_t(root)]);
        }
        id[std::size_t(v)] = id[std::size_t(root)];
    }
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        const std::array<int, 3> f = {id[3 * t], id[3 * t + 1], id[3 * t + 2]};
        if (f[0] == f[1] || f[1] == f[2] || f[2] == f[0]) {
            ++mesh.collapsed;
        } else {
            mesh.faces.push_back(f);
        }
    }
    return mesh;
}

Mesh marchedMesh(int surface) {
    return weld(marchedTriangles(surface));
}

// How often each directed edge is run by the kept faces.
std::map<std::pair<int, int>, int> directedEdges(const Mesh& mesh) {
    std::map<std::pair<int, int>, int> runs;
    for (const auto& f : mesh.faces) {
        for (int j = 0; j < 3; ++j) {
            ++runs[{f[std::size_t(j)], f[std::size_t((j + 1) % 3)]}];
        }
    }
    return runs;
}

// Every edge run exactly once each way, and round every vertex the faces form a
// single fan: the faces make a closed, oriented 2-manifold. Returns its Euler
// characteristic, or a failure naming the first fault.
::testing::AssertionResult closedOrientedManifold(const Mesh& mesh, int& euler) {
    const auto runs = directedEdges(mesh);
    for (const auto& [edge, count] : runs) {
        const auto back = runs.find({edge.second, edge.first});
        const int reverse = back == runs.end() ? 0 : back->second;
        if (count != 1 || reverse != 1) {
            return ::testing::AssertionFailure()
                   << "edge " << edge.first << "-" << edge.second << " run " << count
                   << " times forwards and " << reverse << " times backwards";
        }
    }
    // The link of vertex v: for each face (v, p, q) the step p -> q. A fan is one cycle.
    std::vector<std::map<int, int>> link(mesh.vertices.size());
    std::vector<int> used(mesh.vertices.size(), 0);
    for (const auto& f : mesh.faces) {
        for (std::size_t j = 0; j < 3; ++j) {
            link[std::size_t(f[j])][f[(j + 1) % 3]] = f[(j + 2) % 3];
            used[std::size_t(f[j])] = 1;
        }
    }
    for (std::size_t v = 0; v < link.size(); ++v) {
        if (used[v] == 0) {
            continue;
        }
        const int start = link[v].begin()->first;
        int at = start;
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
    const int vertices = std::accumulate(used.begin(), used.end(), 0);
    euler = vertices - int(runs.size() / 2) + int(mesh.faces.size());
    return ::testing::AssertionSuccess();
}

// (v - u) x (w - u) in double from the float vertices.
std::array<double, 3> edgeCross(Point u, Point v, Point w) {
    const double d1[3] = {double(v.x) - u.x, double(v.y) - u.y, double(v.z) - u.z};
    const double d2[3] = {double(w.x) - u.x, double(w.y) - u.y, double(w.z) - u.z};
    return {d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2],
            d1[0] * d2[1] - d1[1] * d2[0]};
}

// Area and enclosed volume of all the pass's triangles, collapsed ones included
// (they add nothing), in double from the stored float vertices.
void measure(const Mesh& mesh, double& area, double& volume) {
    area = 0.0;
    volume = 0.0;
    for (const Triangle& t : mesh.triangles) {
        const Point& a = t.vertex[0];
        const Point& b = t.vertex[1];
        const Point& c = t.vertex[2];
        const std::array<double, 3> n = edgeCross(a, b, c);
        area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // The signed volume of the tetrahedron from the origin: a . (b x c) / 6.
        volume += (double(a.x) * (double(b.y) * c.z - double(b.z) * c.y) +
                   double(a.y) * (double(b.z) * c.x - double(b.x) * c.z) +
                   double(a.z) * (double(b.x) * c.y - double(b.y) * c.x)) /
                  6.0;
    }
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
std::size_t normalsFacingInwards(const Mesh& mesh, int surface, std::size_t& checked) {
    std::size_t wrong = 0;
    checked = 0;
    for (const Triangle& t : mesh.triangles) {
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

TEST(Mesh, SphereAndTorusAreClosedSurfacesOfTheirShapeAndSize) {
    const double R = 0.5;
    const double r = 0.2;
    struct Case {
        int surface;
        int euler;
        double area;
        double volume;
    };
    const Case cases[] = {{Sphere, 2, pi, pi / 6.0},
                          {Torus, 0, 4.0 * pi * pi * R * r, 2.0 * pi * pi * R * r * r}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.surface == Sphere ? "sphere" : "torus");
        const Mesh mesh = marchedMesh(c.surface);
        ASSERT_GT(mesh.faces.size(), 1000u);

        int euler = 1000;
        EXPECT_TRUE(closedOrientedManifold(mesh, euler));
        EXPECT_EQ(euler, c.euler);

        std::size_t checked = 0;
        EXPECT_EQ(normalsFacingInwards(mesh, c.surface, checked), 0u);
        EXPECT_GT(checked, mesh.faces.size() * 9 / 10);

        double area = 0.0;
        double volume = 0.0;
        measure(mesh, area, volume);
        EXPECT_NEAR(area, c.area, 0.01 * c.area);
        EXPECT_NEAR(volume, c.volume, 0.02 * c.volume);
    }
}

TEST(Mesh, ConeAndSpindleAreConsistentlyOrientedInsideTheBox) {
    // The box's faces: x from the first cell's x0 to the last cell's x1, y and z from
    // the last cell's y0 and z0 up to the first cell's y1 and z1.
    const float end = 1.9999992f;
    const CellBounds first = cellBounds(0.0f, 0.0f, 0.0f, 1.0f, 0.05f);
    const CellBounds last = cellBounds(end, end, end, 1.0f, 0.05f);
    const double low[3] = {first.x0, last.y0, last.z0};
    const double high[3] = {last.x1, first.y1, first.z1};
    for (int surface : {Cone, Spindle}) {
        SCOPED_TRACE(surface == Cone ? "cone" : "spindle");
        const Mesh mesh = marchedMesh(surface);
        ASSERT_GT(mesh.faces.size(), 1000u);
        auto onBoxFace = [&](Point p, Point q) {
            const double pc[3] = {p.x, p.y, p.z};
            const double qc[3] = {q.x, q.y, q.z};
            for (int k = 0; k < 3; ++k) {
                for (double plane : {low[k], high[k]}) {
                    if (std::fabs(pc[k] - plane) <= weldDistance &&
                        std::fabs(qc[k] - plane) <= weldDistance) {
                        return true;
                    }
                }
            }
            return false;
        };
        const auto runs = directedEdges(mesh);
        std::size_t unbalanced = 0;
        std::size_t boundary = 0;
        for (const auto& [edge, count] : runs) {
            const auto back = runs.find({edge.second, edge.first});
            const int reverse = back == runs.end() ? 0 : back->second;
            if (count == reverse) {
                continue;
            }
            if (onBoxFace(mesh.vertices[std::size_t(edge.first)],
                          mesh.vertices[std::size_t(edge.second)])) {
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
