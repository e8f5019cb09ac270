// The label pass: on small label maps every label's surface is a closed, oriented
// 2-manifold with the Euler characteristic and the enclosed volume its rule gives
// (counted here independently, from the samples alone), every interface once in the
// joint mesh; the output is the same for every thread count; and what is no label map
// is refused with the first sample that is none.
#include "extract/label_pass.h"

#include "mesh/label_figures.h"
#include "mesh/label_mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct Map {
    std::int64_t n[3] = {1, 1, 1};
    std::vector<double> values; // x fastest
    double at(std::int64_t x, std::int64_t y, std::int64_t z) const {
        return values[std::size_t((z * n[1] + y) * n[0] + x)];
    }
};

Map makeMap(std::int64_t nx, std::int64_t ny, std::int64_t nz,
            const std::function<double(std::int64_t, std::int64_t, std::int64_t)>& label) {
    Map m;
    m.n[0] = nx;
    m.n[1] = ny;
    m.n[2] = nz;
    for (std::int64_t z = 0; z < nz; ++z) {
        for (std::int64_t y = 0; y < ny; ++y) {
            for (std::int64_t x = 0; x < nx; ++x) {
                m.values.push_back(label(x, y, z));
            }
        }
    }
    return m;
}

LatticeGeometry geometryOf(const Map& m) {
    LatticeGeometry g;
    for (int a = 0; a < 3; ++a) {
        g.size[a] = m.n[a];
        for (std::int64_t i = 0; i < m.n[a]; ++i) {
            g.coordinate[a].push_back(double(i));
        }
    }
    return g;
}

PlaneSampler samplerOf(const Map& m) {
    return [&m](std::int64_t k, double* out) {
        const std::size_t plane = std::size_t(m.n[0] * m.n[1]);
        std::memcpy(out, m.values.data() + std::size_t(k) * plane, plane * sizeof(double));
    };
}

LabelResult extract(const Map& m, int threads = 1, std::vector<std::int32_t> labels = {},
                    const LatticeGeometry* geometry = nullptr) {
    LabelOptions options;
    options.threads = threads;
    options.labels = std::move(labels);
    return extractLabels(geometry ? *geometry : geometryOf(m), samplerOf(m), options);
}

// The label at padded-free position, background 0 outside.
std::int32_t labelAt(const Map& m, std::int64_t x, std::int64_t y, std::int64_t z) {
    if (x < 0 || y < 0 || z < 0 || x >= m.n[0] || y >= m.n[1] || z >= m.n[2]) {
        return 0;
    }
    return std::int32_t(m.at(x, y, z));
}

int bit(int corner, int axis) {
    return (corner >> axis) & 1;
}

const int tetras[6][4] = {{0, 1, 3, 7}, {0, 1, 5, 7}, {0, 2, 3, 7},
                          {0, 2, 6, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

// Twice the Euler characteristic of the simplices of the cube-diagonal triangulation
// whose corners are all L.
std::int64_t expectedEuler(const Map& m, std::int32_t label) {
    std::int64_t chi = 0;
    for (std::int64_t z = -1; z <= m.n[2]; ++z) {
        for (std::int64_t y = -1; y <= m.n[1]; ++y) {
            for (std::int64_t x = -1; x <= m.n[0]; ++x) {
                auto is = [&](int d) {
                    return labelAt(m, x + bit(d, 0), y + bit(d, 1), z + bit(d, 2)) == label;
                };
                if (!is(0)) {
                    continue;
                }
                ++chi;
                for (int d2 = 1; d2 < 8; ++d2) {
                    chi -= is(d2) ? 1 : 0;
                    for (int d1 = 1; d1 < 8; ++d1) {
                        if ((d1 & d2) == d1 && d1 != d2 && is(d1) && is(d2)) {
                            ++chi;
                        }
                    }
                }
                for (const auto& t : tetras) {
                    chi -= is(t[1]) && is(t[2]) && is(t[3]) ? 1 : 0;
                }
            }
        }
    }
    return 2 * chi;
}

// The label's enclosed volume by the rule's shares, from the labels alone: the
// tetrahedra of the cubes between samples, the volume ending at its border samples.
double expectedVolume(const Map& m, std::int32_t label) {
    double volume = 0.0;
    for (std::int64_t z = 0; z + 1 < m.n[2]; ++z) {
        for (std::int64_t y = 0; y + 1 < m.n[1]; ++y) {
            for (std::int64_t x = 0; x + 1 < m.n[0]; ++x) {
                for (const auto& t : tetras) {
                    std::int32_t l[4];
                    for (int i = 0; i < 4; ++i) {
                        l[i] = labelAt(m, x + bit(t[i], 0), y + bit(t[i], 1), z + bit(t[i], 2));
                    }
                    const std::set<std::int32_t> kinds(l, l + 4);
                    const int mine = int(std::count(l, l + 4, label));
                    double share = 0.0;
                    if (kinds.size() == 1) {
                        share = mine == 4 ? 1.0 : 0.0;
                    } else if (kinds.size() == 2) {
                        const double shares[5] = {0.0, 0.125, 0.5, 0.875, 1.0};
                        share = shares[mine];
                    } else {
                        for (int omit = 0; omit < 4; ++omit) {
                            std::vector<std::int32_t> f;
                            for (int i = 0; i < 4; ++i) {
                                if (i != omit) {
                                    f.push_back(l[i]);
                                }
                            }
                            const std::set<std::int32_t> fk(f.begin(), f.end());
                            const int in = int(std::count(f.begin(), f.end(), label));
                            if (fk.size() == 1) {
                                share += in == 3 ? 0.25 : 0.0;
                            } else if (fk.size() == 2) {
                                share += (in == 2 ? 0.75 : in == 1 ? 0.25 : 0.0) / 4.0;
                            } else {
                                share += (in == 1 ? 1.0 / 3.0 : 0.0) / 4.0;
                            }
                        }
                    }
                    volume += share / 6.0;
                }
            }
        }
    }
    return volume;
}

struct Shape {
    bool closed = true;   // every directed edge met once, and its reverse once
    bool manifold = true; // every vertex's faces form one fan
    std::int64_t euler = 0;
    double volume = 0.0;
};

Shape shapeOf(const IndexedMesh& mesh) {
    Shape s;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    std::vector<std::map<std::uint32_t, std::uint32_t>> around(mesh.vertices.size());
    for (const auto& f : mesh.faces) {
        for (int e = 0; e < 3; ++e) {
            const std::uint32_t a = f[std::size_t(e)];
            const std::uint32_t b = f[std::size_t((e + 1) % 3)];
            const std::uint32_t c = f[std::size_t((e + 2) % 3)];
            ++directed[{a, b}];
            if (!around[a].emplace(b, c).second) {
                s.manifold = false;
            }
        }
        const Vertex& p = mesh.vertices[f[0]];
        const Vertex& q = mesh.vertices[f[1]];
        const Vertex& r = mesh.vertices[f[2]];
        s.volume += (p.x * (q.y * r.z - q.z * r.y) - p.y * (q.x * r.z - q.z * r.x) +
                     p.z * (q.x * r.y - q.y * r.x)) /
                    6.0;
    }
    std::int64_t edges = 0;
    for (const auto& e : directed) {
        const auto back = directed.find({e.first.second, e.first.first});
        if (e.second != 1 || back == directed.end() || back->second != 1) {
            s.closed = false;
        }
        edges += e.first.first < e.first.second ? 1 : 0;
    }
    std::int64_t used = 0;
    for (const auto& fan : around) {
        if (fan.empty()) {
            continue;
        }
        ++used;
        // One cycle through every neighbour.
        std::uint32_t at = fan.begin()->first;
        std::size_t steps = 0;
        do {
            const auto next = fan.find(at);
            if (next == fan.end()) {
                s.manifold = false;
                break;
            }
            at = next->second;
            ++steps;
        } while (at != fan.begin()->first && steps <= fan.size());
        s.manifold = s.manifold && steps == fan.size();
    }
    s.euler = used - edges + std::int64_t(mesh.faces.size());
    return s;
}

struct Fixture {
    const char* name;
    std::int64_t n[3];
    std::function<double(std::int64_t, std::int64_t, std::int64_t)> label;
    // Each label's Euler characteristic, as the rule gives it by hand.
    std::map<std::int32_t, std::int64_t> euler;
};

std::vector<Fixture> fixtures() {
    return {
        {"single voxel at a corner",
         {3, 3, 3},
         [](auto x, auto y, auto z) { return x + y + z == 0 ? 5.0 : 0.0; },
         {{5, 2}}},
        {"single voxel at the far corner",
         {3, 2, 2},
         [](auto x, auto y, auto z) { return x == 2 && y == 0 && z == 1 ? 5.0 : 0.0; },
         {{5, 2}}},
        {"two along a face",
         {6, 5, 5},
         [](auto x, auto, auto) { return x < 3 ? 1.0 : 2.0; },
         {{1, 2}, {2, 2}}},
        // Flat faces across every axis, side by side with flat faces of other labels,
        // with steps, and with faces across other axes.
        {"terraces",
         {9, 8, 10},
         [](auto x, auto y, auto z) { return double(1 + (x / 3 + y / 4 + z / 5) % 3); },
         {}},
        {"three along a line",
         {4, 4, 3},
         [](auto x, auto y, auto) { return x < 2 ? 1.0 : (y < 2 ? 2.0 : 3.0); },
         {{1, 2}, {2, 2}, {3, 2}}},
        {"eight around a point",
         {2, 2, 2},
         [](auto x, auto y, auto z) { return double(1 + x + 2 * y + 4 * z); },
         {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}}},
        {"nested",
         {5, 5, 5},
         [](auto x, auto y, auto z) {
             const bool core = x >= 1 && x <= 3 && y >= 1 && y <= 3 && z >= 1 && z <= 3;
             return x == 2 && y == 2 && z == 2 ? 3.0 : (core ? 2.0 : 1.0);
         },
         {{1, 4}, {2, 4}, {3, 2}}},
        {"ring around a hole",
         {5, 5, 2},
         [](auto x, auto y, auto) { return x == 2 && y == 2 ? 0.0 : 7.0; },
         {{7, 0}}},
        {"border and background inside",
         {3, 3, 3},
         [](auto x, auto y, auto z) { return (x + y + z) % 3 == 0 ? 0.0 : double(1 + x % 2); },
         {}},
        {"checkerboard",
         {4, 4, 4},
         [](auto x, auto y, auto z) { return double(1 + (x + y + z) % 2); },
         {}},
        {"negative labels",
         {3, 2, 2},
         [](auto x, auto, auto) { return -double(x) - 1.0; },
         {{-1, 2}, {-2, 2}, {-3, 2}}},
        // Labels filling the volume to its border, where their caps tile every face.
        {"one label filling the volume", {4, 3, 5}, [](auto, auto, auto) { return 4.0; }, {{4, 2}}},
        {"a plate across the volume",
         {5, 4, 3},
         [](auto x, auto, auto) { return x == 2 ? 2.0 : 1.0 + double(x / 3) * 2.0; },
         {{1, 2}, {2, 2}, {3, 2}}},
        {"three labels in every border triangle",
         {4, 4, 4},
         [](auto x, auto y, auto z) { return double(1 + (x + 2 * y + z) % 3); },
         {}},
        {"a checkerboard two samples thick",
         {5, 4, 2},
         [](auto x, auto y, auto z) { return double(1 + (x + y + z) % 2); },
         {}},
    };
}

TEST(LabelPass, EveryLabelIsClosedAndManifoldWithTheRulesEulerAndVolume) {
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        const Map m = makeMap(fixture.n[0], fixture.n[1], fixture.n[2], fixture.label);
        const LabelResult result = extract(m);
        const LabelSurfaces surfaces(result.mesh, result.extracted);
        std::size_t faceSides = 0;
        for (std::size_t i = 0; i < surfaces.size(); ++i) {
            const std::int32_t label = surfaces.label(i);
            SCOPED_TRACE(label);
            const IndexedMesh surface = surfaces.surface(i, false);
            faceSides += surface.faces.size();
            const Shape shape = shapeOf(surface);
            EXPECT_TRUE(shape.closed);
            EXPECT_TRUE(shape.manifold);
            EXPECT_EQ(shape.euler, expectedEuler(m, label));
            const auto hand = fixture.euler.find(label);
            if (hand != fixture.euler.end()) {
                EXPECT_EQ(shape.euler, hand->second);
            }
            EXPECT_NEAR(shape.volume, expectedVolume(m, label), 1e-9);
        }
        // Each face in the surfaces of its two labels, once each; the background has
        // none.
        std::size_t expected = 0;
        std::set<std::array<std::uint32_t, 3>> seen;
        for (std::size_t f = 0; f < result.mesh.faces.size(); ++f) {
            const LabelSides& s = result.mesh.sides[f];
            EXPECT_LT(s.back, s.front);
            expected += (s.back != 0 ? 1 : 0) + (s.front != 0 ? 1 : 0);
            std::array<std::uint32_t, 3> corners = result.mesh.faces[f];
            std::sort(corners.begin(), corners.end());
            EXPECT_TRUE(seen.insert(corners).second) << "face " << f << " twice";
        }
        EXPECT_EQ(faceSides, expected);
        // Junction edges: those of more than two faces, where three labels or more meet.
        std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
        for (const auto& f : result.mesh.faces) {
            for (int e = 0; e < 3; ++e) {
                const std::uint32_t a = f[std::size_t(e)];
                const std::uint32_t b = f[std::size_t((e + 1) % 3)];
                ++uses[{std::min(a, b), std::max(a, b)}];
            }
        }
        std::int64_t junctions = 0;
        for (const auto& u : uses) {
            junctions += u.second > 2 ? 1 : 0;
        }
        EXPECT_EQ(junctionEdges(result.mesh), junctions);
        // No two vertices at one position.
        std::set<std::array<double, 3>> positions;
        for (const Vertex& v : result.mesh.vertices) {
            EXPECT_TRUE(positions.insert({v.x, v.y, v.z}).second);
        }
    }
}

// Exact intersection tests on positions in twelfths of a cell, where every vertex of
// the rule lies (edge midpoints, face and tetrahedron centroids), as integers.
using Exact = std::array<long long, 3>;

long long orient(const Exact& a, const Exact& b, const Exact& c, const Exact& d) {
    const long long u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const long long v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const long long w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    return u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
           u[2] * (v[0] * w[1] - v[1] * w[0]);
}

int sign(long long v) {
    return (v > 0) - (v < 0);
}

// 2D, on the axes other than `drop`.
long long orient2(const Exact& a, const Exact& b, const Exact& c, int drop) {
    const int i = drop == 0 ? 1 : 0;
    const int j = drop == 2 ? 1 : 2;
    return (b[i] - a[i]) * (c[j] - a[j]) - (b[j] - a[j]) * (c[i] - a[i]);
}

bool onSegment2(const Exact& a, const Exact& b, const Exact& p, int drop) {
    for (int k = 0; k < 3; ++k) {
        if (k != drop && (p[k] < std::min(a[k], b[k]) || p[k] > std::max(a[k], b[k]))) {
            return false;
        }
    }
    return orient2(a, b, p, drop) == 0;
}

bool segmentsMeet2(const Exact& p, const Exact& q, const Exact& a, const Exact& b, int drop) {
    const int d1 = sign(orient2(p, q, a, drop));
    const int d2 = sign(orient2(p, q, b, drop));
    const int d3 = sign(orient2(a, b, p, drop));
    const int d4 = sign(orient2(a, b, q, drop));
    if (d1 * d2 < 0 && d3 * d4 < 0) {
        return true;
    }
    return onSegment2(p, q, a, drop) || onSegment2(p, q, b, drop) || onSegment2(a, b, p, drop) ||
           onSegment2(a, b, q, drop);
}

bool insideTriangle2(const Exact& p, const Exact* t, int drop) {
    const int s0 = sign(orient2(t[0], t[1], p, drop));
    const int s1 = sign(orient2(t[1], t[2], p, drop));
    const int s2 = sign(orient2(t[2], t[0], p, drop));
    return (s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0);
}

// Whether the closed segment pq meets the closed triangle t.
bool segmentMeetsTriangle(const Exact& p, const Exact& q, const Exact* t) {
    const int o1 = sign(orient(t[0], t[1], t[2], p));
    const int o2 = sign(orient(t[0], t[1], t[2], q));
    if (o1 * o2 > 0) {
        return false;
    }
    if (o1 == 0 && o2 == 0) {
        // In the triangle's plane: on the axes its normal leans on least.
        long long n[3];
        for (int k = 0; k < 3; ++k) {
            const int i = (k + 1) % 3;
            const int j = (k + 2) % 3;
            n[k] = std::llabs((t[1][i] - t[0][i]) * (t[2][j] - t[0][j]) -
                              (t[1][j] - t[0][j]) * (t[2][i] - t[0][i]));
        }
        const int drop = n[0] >= n[1] && n[0] >= n[2] ? 0 : (n[1] >= n[2] ? 1 : 2);
        return insideTriangle2(p, t, drop) || insideTriangle2(q, t, drop) ||
               segmentsMeet2(p, q, t[0], t[1], drop) || segmentsMeet2(p, q, t[1], t[2], drop) ||
               segmentsMeet2(p, q, t[2], t[0], drop);
    }
    const int s0 = sign(orient(p, q, t[0], t[1]));
    const int s1 = sign(orient(p, q, t[1], t[2]));
    const int s2 = sign(orient(p, q, t[2], t[0]));
    return (s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0);
}

// The pairs of faces without a common vertex that meet anywhere.
std::int64_t crossings(const LabelMesh& mesh) {
    std::vector<Exact> at;
    for (const Vertex& v : mesh.vertices) {
        at.push_back(
            {std::llround(v.x * 12.0), std::llround(v.y * 12.0), std::llround(v.z * 12.0)});
    }
    std::int64_t found = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const Exact a[3] = {at[mesh.faces[f][0]], at[mesh.faces[f][1]], at[mesh.faces[f][2]]};
        for (std::size_t g = f + 1; g < mesh.faces.size(); ++g) {
            const auto& fg = mesh.faces[g];
            bool shared = false;
            for (std::uint32_t v : mesh.faces[f]) {
                shared = shared || v == fg[0] || v == fg[1] || v == fg[2];
            }
            if (shared) {
                continue;
            }
            const Exact b[3] = {at[fg[0]], at[fg[1]], at[fg[2]]};
            bool meet = false;
            for (int e = 0; e < 3 && !meet; ++e) {
                meet = segmentMeetsTriangle(a[e], a[(e + 1) % 3], b) ||
                       segmentMeetsTriangle(b[e], b[(e + 1) % 3], a);
            }
            found += meet ? 1 : 0;
        }
    }
    return found;
}

TEST(LabelPass, FacesWithoutACommonVertexNeverMeet) {
    std::vector<std::pair<std::string, Map>> maps;
    for (const Fixture& fixture : fixtures()) {
        maps.emplace_back(fixture.name,
                          makeMap(fixture.n[0], fixture.n[1], fixture.n[2], fixture.label));
    }
    std::mt19937 random(3);
    maps.emplace_back("random",
                      makeMap(6, 5, 5, [&](auto, auto, auto) { return double(random() % 5); }));
    for (const auto& [name, m] : maps) {
        SCOPED_TRACE(name);
        const LabelResult result = extract(m);
        ASSERT_FALSE(result.mesh.faces.empty());
        EXPECT_EQ(crossings(result.mesh), 0);
    }
    // The check itself finds a crossing: a vertex of the first face moved onto a
    // corner of the last one, far from it.
    LabelResult dented = extract(maps.front().second);
    auto& vertices = dented.mesh.vertices;
    vertices[dented.mesh.faces.front()[0]] = vertices[dented.mesh.faces.back()[0]];
    EXPECT_GT(crossings(dented.mesh), 0);
}

// A cube flat across an axis gives its square as two triangles where the cubes
// beside it are flat alike, and one more for each side where one is not: on the
// 4 x 4 cubes of the face between two blocks, 4 inner cubes of two triangles, 8 at
// the rim's sides of three and 4 at its corners of four.
TEST(LabelPass, AFlatFaceTakesTwoTrianglesACubeInsideItsRim) {
    const Map m = makeMap(6, 5, 5, [](auto x, auto, auto) { return x < 3 ? 1.0 : 2.0; });
    const LabelResult result = extract(m);
    // The face's triangles: those of the flat cubes, from sample 0 to 4 on y and z
    // (round its rim the caps begin), every one in the plane between the blocks.
    std::int64_t inside = 0;
    for (std::size_t i = 0; i < result.mesh.faces.size(); ++i) {
        if (result.mesh.sides[i].back != 1 || result.mesh.sides[i].front != 2) {
            continue;
        }
        const auto& f = result.mesh.faces[i];
        double y = 0.0;
        double z = 0.0;
        for (std::uint32_t v : f) {
            y += result.mesh.vertices[v].y / 3.0;
            z += result.mesh.vertices[v].z / 3.0;
        }
        if (y > 0.0 && y < 4.0 && z > 0.0 && z < 4.0) {
            ++inside;
            for (std::uint32_t v : f) {
                EXPECT_EQ(result.mesh.vertices[v].x, 2.5);
            }
        }
    }
    EXPECT_EQ(inside, 4 * 2 + 8 * 3 + 4 * 4);
}

// At the volume's border every label is closed by its share of the boundary faces:
// the caps lie in the boundary planes, the mesh within the volume's bounds, and
// where no background touches a face, the labels' caps tile it exactly.
TEST(LabelPass, CapsLieInTheBoundaryPlanesAndTileTheFacesTheLabelsFill) {
    std::mt19937 random(11);
    std::vector<std::pair<std::string, Map>> maps;
    for (const Fixture& fixture : fixtures()) {
        maps.emplace_back(fixture.name,
                          makeMap(fixture.n[0], fixture.n[1], fixture.n[2], fixture.label));
    }
    maps.emplace_back("random without background",
                      makeMap(5, 4, 6, [&](auto, auto, auto) { return double(1 + random() % 3); }));
    maps.emplace_back("random with background",
                      makeMap(6, 5, 4, [&](auto, auto, auto) { return double(random() % 4); }));
    for (const auto& [name, m] : maps) {
        SCOPED_TRACE(name);
        const LabelResult result = extract(m);
        const double high[3] = {double(m.n[0] - 1), double(m.n[1] - 1), double(m.n[2] - 1)};
        for (const Vertex& v : result.mesh.vertices) {
            const double at[3] = {v.x, v.y, v.z};
            for (int a = 0; a < 3; ++a) {
                EXPECT_GE(at[a], 0.0);
                EXPECT_LE(at[a], high[a]);
            }
        }
        bool backgroundOnBorder = false;
        for (std::int64_t z = 0; z < m.n[2]; ++z) {
            for (std::int64_t y = 0; y < m.n[1]; ++y) {
                for (std::int64_t x = 0; x < m.n[0]; ++x) {
                    const bool border = x == 0 || y == 0 || z == 0 || x == m.n[0] - 1 ||
                                        y == m.n[1] - 1 || z == m.n[2] - 1;
                    backgroundOnBorder = backgroundOnBorder || (border && m.at(x, y, z) == 0.0);
                }
            }
        }
        // The area of the caps on each of the six boundary planes (axis, low or high).
        double capArea[3][2] = {};
        for (std::size_t f = 0; f < result.mesh.faces.size(); ++f) {
            const auto& face = result.mesh.faces[f];
            const Vertex& p = result.mesh.vertices[face[0]];
            const Vertex& q = result.mesh.vertices[face[1]];
            const Vertex& r = result.mesh.vertices[face[2]];
            const double u[3] = {q.x - p.x, q.y - p.y, q.z - p.z};
            const double w[3] = {r.x - p.x, r.y - p.y, r.z - p.z};
            const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                 u[0] * w[1] - u[1] * w[0]};
            const double area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            EXPECT_GT(area, 0.0) << "face " << f;
            if (result.mesh.sides[f].back != 0 && result.mesh.sides[f].front != 0) {
                continue;
            }
            // A face with the background on one side is a cap if it lies in a boundary
            // plane; it faces out of the volume there.
            const double pa[3] = {p.x, p.y, p.z};
            const double qa[3] = {q.x, q.y, q.z};
            const double ra[3] = {r.x, r.y, r.z};
            for (int a = 0; a < 3; ++a) {
                for (int side = 0; side < 2; ++side) {
                    const double plane = side == 0 ? 0.0 : high[a];
                    if (pa[a] == plane && qa[a] == plane && ra[a] == plane) {
                        capArea[a][side] += area;
                        // The normal out of the label, into the background at the front
                        // or the back.
                        const double out = result.mesh.sides[f].back == 0 ? -n[a] : n[a];
                        EXPECT_EQ(out > 0.0, side == 1) << "cap " << f;
                    }
                }
            }
        }
        if (!backgroundOnBorder) {
            for (int a = 0; a < 3; ++a) {
                const double face = high[(a + 1) % 3] * high[(a + 2) % 3];
                EXPECT_NEAR(capArea[a][0], face, 1e-9) << a;
                EXPECT_NEAR(capArea[a][1], face, 1e-9) << a;
            }
        }
    }
}

// A voxel's share of the tetrahedra of the cubes about it is a quarter of each it is
// a corner of: its whole cell inside the volume, less at the border, where the volume
// ends at the border samples. A lone voxel encloses an eighth of each (1/48 of a
// cell): 24 of them inside, 12 on a face, 8 or 4 on an edge (the edges the cubes'
// diagonals leave from, or the others), 6 or 2 at a corner.
TEST(LabelPass, ABorderVoxelEnclosesItsShareOfTheCubesWithinTheVolume) {
    const struct {
        const char* name;
        std::int64_t at[3];
        double volume;
    } cases[] = {
        {"inside", {1, 1, 1}, 0.5},
        {"on a face", {0, 1, 1}, 0.25},
        {"on an edge from a diagonal", {0, 0, 1}, 8.0 / 48.0},
        {"on another edge", {2, 0, 1}, 4.0 / 48.0},
        {"at the diagonal's corner", {0, 0, 0}, 6.0 / 48.0},
        {"at another corner", {2, 0, 0}, 2.0 / 48.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Map m = makeMap(3, 3, 3, [&](auto x, auto y, auto z) {
            return x == c.at[0] && y == c.at[1] && z == c.at[2] ? 9.0 : 0.0;
        });
        const LabelResult result = extract(m);
        const IndexedMesh surface = LabelSurfaces(result.mesh, result.extracted).surface(0, false);
        const Shape shape = shapeOf(surface);
        EXPECT_TRUE(shape.closed);
        EXPECT_TRUE(shape.manifold);
        EXPECT_EQ(shape.euler, 2);
        EXPECT_NEAR(shape.volume, c.volume, 1e-12);
    }
}

TEST(LabelPass, ASingleVoxelEnclosesHalfItsCell) {
    const Map m = makeMap(
        3, 3, 3, [](auto x, auto y, auto z) { return x == 1 && y == 1 && z == 1 ? 9.0 : 0.0; });
    const LabelResult result = extract(m);
    const IndexedMesh surface = LabelSurfaces(result.mesh, result.extracted).surface(0, false);
    EXPECT_EQ(surface.vertices.size(), 14u);
    EXPECT_EQ(surface.faces.size(), 24u);
    EXPECT_DOUBLE_EQ(shapeOf(surface).volume, 0.5);
}

Map randomMap(unsigned seed, int labels) {
    std::mt19937 random(seed);
    // Blobs: each sample the label of its nearest of a few seeds, with noise.
    std::vector<std::array<double, 3>> seeds;
    for (int i = 0; i < labels; ++i) {
        seeds.push_back({double(random() % 20), double(random() % 18), double(random() % 40)});
    }
    return makeMap(20, 18, 40, [&](auto x, auto y, auto z) {
        if (random() % 7 == 0) {
            return double(random() % 4);
        }
        std::size_t best = 0;
        double bestDistance = 1e300;
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            const double d = std::pow(x - seeds[i][0], 2) + std::pow(y - seeds[i][1], 2) +
                             std::pow(z - seeds[i][2], 2);
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        return double(best);
    });
}

TEST(LabelPass, RandomMapIsManifoldAndTheSameForEveryThreadCount) {
    const Map m = randomMap(7, 9);
    const LabelResult one = extract(m, 1);
    const LabelSurfaces surfaces(one.mesh, one.extracted);
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        SCOPED_TRACE(surfaces.label(i));
        const Shape shape = shapeOf(surfaces.surface(i, false));
        EXPECT_TRUE(shape.closed);
        EXPECT_TRUE(shape.manifold);
        EXPECT_EQ(shape.euler, expectedEuler(m, surfaces.label(i)));
        EXPECT_NEAR(shape.volume, expectedVolume(m, surfaces.label(i)), 1e-9);
    }
    // Each label's surface is its faces in the joint mesh's order, turned out of it, on
    // its vertices in the joint mesh's order: also when the faces are filed in pieces,
    // the pieces taken in any order.
    ASSERT_GT(one.mesh.faces.size(), 2u * 4096u);
    const LabelSurfaces backwards(one.mesh, one.extracted,
                                  [](std::size_t n, const std::function<void(std::size_t)>& body) {
                                      for (std::size_t i = n; i-- > 0;) {
                                          body(i);
                                      }
                                  });
    for (std::size_t i = 0; i < backwards.size(); ++i) {
        const std::int32_t label = backwards.label(i);
        std::vector<std::array<std::uint32_t, 3>> faces;
        std::set<std::uint32_t> used;
        for (std::size_t f = 0; f < one.mesh.faces.size(); ++f) {
            const LabelSides& s = one.mesh.sides[f];
            if (s.back == label || s.front == label) {
                faces.push_back(facingOutOf(one.mesh.faces[f], s.front == label));
                used.insert(faces.back().begin(), faces.back().end());
            }
        }
        const std::vector<std::uint32_t> order(used.begin(), used.end());
        for (auto& face : faces) {
            for (std::uint32_t& v : face) {
                v = std::uint32_t(std::lower_bound(order.begin(), order.end(), v) - order.begin());
            }
        }
        const auto& made = backwards.surface(i, false).faces;
        const std::vector<std::array<std::uint32_t, 3>> madeFaces(made.begin(), made.end());
        EXPECT_EQ(madeFaces, faces) << label;
    }
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const LabelResult many = extract(m, threads);
        ASSERT_EQ(many.mesh.vertices.size(), one.mesh.vertices.size());
        EXPECT_EQ(0, std::memcmp(many.mesh.vertices.data(), one.mesh.vertices.data(),
                                 one.mesh.vertices.size() * sizeof(Vertex)));
        EXPECT_EQ(many.mesh.faces, one.mesh.faces);
        ASSERT_EQ(many.mesh.sides.size(), one.mesh.sides.size());
        for (std::size_t f = 0; f < one.mesh.sides.size(); ++f) {
            ASSERT_EQ(many.mesh.sides[f].back, one.mesh.sides[f].back);
            ASSERT_EQ(many.mesh.sides[f].front, one.mesh.sides[f].front);
        }
    }
}

TEST(LabelPass, AMirroringFrameKeepsEverySurfaceFacingOut) {
    // Cubes of three labels, and flat faces across every axis.
    const Map maps[] = {
        makeMap(3, 3, 2, [](auto x, auto y, auto) { return double(1 + (x + y) % 3); }),
        makeMap(6, 5, 7,
                [](auto x, auto y, auto z) { return double(1 + (x / 3 + y / 2 + z / 4) % 3); }),
    };
    for (const Map& m : maps) {
        LatticeGeometry mirrored = geometryOf(m);
        mirrored.axes[0][0] = -2.0;
        const LabelResult result = extract(m, 1, {}, &mirrored);
        const LabelSurfaces surfaces(result.mesh, result.extracted);
        for (std::size_t i = 0; i < surfaces.size(); ++i) {
            EXPECT_NEAR(shapeOf(surfaces.surface(i, false)).volume,
                        2.0 * expectedVolume(m, surfaces.label(i)), 1e-9);
        }
    }
}

// The vertices lie at the means of their elements' lattice coordinates: uneven steps
// (a scan's slices at their own positions) move them, and descending coordinates
// mirror the lattice, the surfaces still facing out.
TEST(LabelPass, VerticesFollowTheLatticeCoordinates) {
    const Map m = makeMap(3, 2, 3, [](auto x, auto, auto z) { return x + z == 0 ? 2.0 : 1.0; });
    for (const double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        LatticeGeometry g = geometryOf(m);
        g.coordinate[2] = {0.0, sign * 1.0, sign * 4.0};
        const LabelResult result = extract(m, 1, {}, &g);
        const LabelSurfaces surfaces(result.mesh, result.extracted);
        ASSERT_EQ(surfaces.size(), 2u);
        double total = 0.0;
        for (std::size_t i = 0; i < surfaces.size(); ++i) {
            const Shape shape = shapeOf(surfaces.surface(i, false));
            EXPECT_TRUE(shape.closed);
            EXPECT_GT(shape.volume, 0.0);
            total += shape.volume;
        }
        // Together the two labels fill the volume: 2 x 1 x 4 cells.
        EXPECT_NEAR(total, 8.0, 1e-12);
        double low = 0.0;
        double high = 0.0;
        for (const Vertex& v : result.mesh.vertices) {
            low = std::min(low, v.z);
            high = std::max(high, v.z);
            // The edge midpoints between z = 1 and 4 lie at 2.5, not 1.5.
            EXPECT_NE(std::fabs(v.z), 1.5);
        }
        EXPECT_EQ(sign > 0 ? high : -low, 4.0);
    }
}

TEST(LabelPass, AListKeepsItsLabelsAndTakesTheRestAsBackground) {
    const Map m = makeMap(4, 2, 2, [](auto x, auto, auto) { return double(x + 1); });
    const LabelResult result = extract(m, 1, {2, 4, 9, 0});
    EXPECT_EQ(result.extracted, (std::vector<std::int32_t>{2, 4}));
    EXPECT_EQ(result.missing, (std::vector<std::int32_t>{9}));
    for (const LabelSides& s : result.mesh.sides) {
        EXPECT_EQ(s.back, 0);
        EXPECT_TRUE(s.front == 2 || s.front == 4);
    }
    ASSERT_EQ(result.census.size(), 4u);
    EXPECT_EQ(result.census[0].label, 1);
    EXPECT_EQ(result.census[0].voxels, 4);
}

TEST(LabelPass, RefusesTheFirstSampleThatIsNoLabelAndTooManyLabels) {
    const struct {
        const char* name;
        double value;
        std::string message;
    } cases[] = {
        {"fraction", 2.5, "sample 2.5 at (1, 2, 3) is not a whole number, so no label"},
        {"not a number", std::nan(""),
         "sample nan at (1, 2, 3) is not a whole number, so no label"},
        {"beyond 32 bits", 3e9,
         "sample 3000000000 at (1, 2, 3) is beyond 32-bit integers, which the labels of a mesh "
         "file hold"},
        {"infinite", HUGE_VAL,
         "sample inf at (1, 2, 3) is beyond 32-bit integers, which the labels of a mesh file hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Map m = makeMap(3, 4, 5, [](auto, auto, auto) { return 1.0; });
        m.values[std::size_t((3 * 4 + 2) * 3 + 1)] = c.value;
        // A later fault too, in another slab: the first in file order is named.
        m.values.back() = 0.5;
        for (int threads : {1, 4}) {
            try {
                extract(m, threads);
                ADD_FAILURE() << "not refused";
            } catch (const LabelRefusal& refusal) {
                EXPECT_EQ(refusal.what(), c.message);
            }
        }
    }
    const Map many =
        makeMap(41, 41, 41, [](auto x, auto y, auto z) { return double((z * 41 + y) * 41 + x); });
    EXPECT_THROW(extract(many, 4), LabelRefusal);
    const Map limit =
        makeMap(256, 256, 2, [](auto x, auto y, auto) { return double(y * 256 + x); });
    EXPECT_EQ(extract(limit, 2, {7}).extracted, (std::vector<std::int32_t>{7}));
    // Every label of the limit at once, the highest of them too.
    const LabelResult all = extract(limit, 2);
    EXPECT_EQ(all.extracted.size(), std::size_t(maxLabels));
    std::int32_t highest = 0;
    for (const LabelSides& s : all.mesh.sides) {
        highest = std::max(highest, s.front);
    }
    EXPECT_EQ(highest, std::int32_t(maxLabels));
}

} // namespace
