// Lattice extraction: the built-in closed surfaces come out as closed oriented
// manifolds at every cell size, the open ones are open only on the box, the output is
// the same for every thread count, and small hand-made lattices pin the crossing
// rule, snapping, not-a-number cells, orientation and normals.
#include "extract/lattice_pass.h"
#include "extract/lattice_range.h"
#include "mesh/figures.h"
#include "mesh/mesh_tally.h"
#include "mesh/writers.h"
#include "extract/slab_runner.h"
#include "field/builtin_lattice.h"

#include "app/view_state.h"
#include "field/grid.h"
#include "field/surface.h"
#include "mc/cube_tables.h"
#include "mc/polygonize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;

struct Topology {
    std::int64_t duplicateEdges = 0; // a directed edge used twice
    std::int64_t unreferenced = 0;   // vertices no face names
    std::int64_t repeatedCorners = 0;
    // Vertices whose faces do not make one fan: a cycle round it, or a path where the
    // mesh is open.
    std::int64_t pinched = 0;
    std::int64_t euler = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> open; // directed edges unmatched
};

Topology topology(const IndexedMesh& mesh) {
    Topology t;
    std::unordered_map<std::uint64_t, int> directed;
    std::vector<bool> used(mesh.vertices.size(), false);
    for (const auto& f : mesh.faces) {
        if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) {
            ++t.repeatedCorners;
        }
        for (int e = 0; e < 3; ++e) {
            const std::uint32_t a = f[e];
            const std::uint32_t b = f[(e + 1) % 3];
            used.at(a) = true;
            if (++directed[(std::uint64_t(a) << 32) | b] > 1) {
                ++t.duplicateEdges;
            }
        }
    }
    std::int64_t undirected = 0;
    for (const auto& [key, n] : directed) {
        const std::uint32_t a = std::uint32_t(key >> 32);
        const std::uint32_t b = std::uint32_t(key);
        const auto back = directed.find((std::uint64_t(b) << 32) | a);
        if (back == directed.end()) {
            t.open.emplace_back(a, b);
            ++undirected;
        } else if (a < b) {
            ++undirected;
        }
        (void)n;
    }
    std::int64_t vertices = 0;
    for (bool u : used) {
        vertices += u ? 1 : 0;
        t.unreferenced += u ? 0 : 1;
    }
    t.euler = vertices - undirected + std::int64_t(mesh.faces.size());
    // Round each vertex v, for each face (v, p, q) the step p -> q: one fan is a single
    // cycle, or a single path from the one neighbour no step reaches.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> link(mesh.vertices.size());
    for (const auto& f : mesh.faces) {
        for (int e = 0; e < 3; ++e) {
            link[f[e]].emplace_back(f[(e + 1) % 3], f[(e + 2) % 3]);
        }
    }
    for (const auto& steps : link) {
        std::map<std::uint32_t, std::uint32_t> next;
        std::map<std::uint32_t, int> reached;
        bool one = true;
        for (const auto& [p, q] : steps) {
            one = one && next.emplace(p, q).second && ++reached[q] == 1;
        }
        std::vector<std::uint32_t> starts;
        for (const auto& [p, q] : next) {
            if (reached.count(p) == 0) {
                starts.push_back(p);
            }
        }
        if (one && !steps.empty() && starts.size() <= 1) {
            const std::uint32_t first = starts.empty() ? next.begin()->first : starts[0];
            std::uint32_t at = first;
            std::size_t walked = 0;
            for (auto n = next.find(at); n != next.end() && walked <= steps.size();
                 n = next.find(at)) {
                at = n->second;
                ++walked;
                if (at == first) {
                    break;
                }
            }
            one = walked == steps.size();
        }
        t.pinched += one && starts.size() <= 1 ? 0 : 1;
    }
    return t;
}

// Area and enclosed volume (positive when the faces point outwards).
std::pair<double, double> areaAndVolume(const IndexedMesh& mesh) {
    double area = 0.0;
    double volume = 0.0;
    for (const auto& f : mesh.faces) {
        const Point p = singlePoint(mesh.vertices[f[0]]);
        const Point q = singlePoint(mesh.vertices[f[1]]);
        const Point r = singlePoint(mesh.vertices[f[2]]);
        const double u[3] = {q.x - double(p.x), q.y - double(p.y), q.z - double(p.z)};
        const double v[3] = {r.x - double(p.x), r.y - double(p.y), r.z - double(p.z)};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                             u[0] * v[1] - u[1] * v[0]};
        area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        volume += (double(p.x) * n[0] + double(p.y) * n[1] + double(p.z) * n[2]) / 6.0;
    }
    return {area, volume};
}

LatticeOptions withThreads(int threads) {
    LatticeOptions o;
    o.threads = threads;
    return o;
}

LatticeResult extractBuiltin(int surface, float cell, LatticeOptions options = withThreads(0)) {
    const LatticeGeometry g = builtinLattice(cell);
    return extractLattice(g, builtinSampler(surface, g), options);
}

TEST(Lattice, BuiltinLatticeHasTheWalksFaces) {
    for (const float h : {0.05f, 0.03f, single(0.0125)}) {
        SCOPED_TRACE(h);
        const LatticeGeometry g = builtinLattice(h);
        std::vector<float> offsets;
        // NOLINTBEGIN(clang-analyzer-security.FloatLoopCounter): the walk's own accumulator
        for (float a = 0.0f; a < 2.0f; a = single(double(a) + double(h))) {
            offsets.push_back(a);
        }
        // NOLINTEND(clang-analyzer-security.FloatLoopCounter)
        const std::size_t n = offsets.size();
        for (int axis = 0; axis < 3; ++axis) {
            ASSERT_EQ(g.size[axis], std::int64_t(n) + 1);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const CellBounds b = cellBounds(offsets[i], offsets[i], offsets[i], 1.0f, h);
            EXPECT_EQ(g.coordinate[0][i], double(b.x0));
            EXPECT_EQ(g.coordinate[1][i], double(b.y1));
            EXPECT_EQ(g.coordinate[2][i], double(b.z1));
        }
        const CellBounds last = cellBounds(offsets[n - 1], offsets[n - 1], offsets[n - 1], 1.0f, h);
        EXPECT_EQ(g.coordinate[0][n], double(last.x1));
        EXPECT_EQ(g.coordinate[1][n], double(last.y0));
        EXPECT_EQ(g.coordinate[2][n], double(last.z0));
    }
    EXPECT_EQ(builtinLattice(0.05f).size[0], 42);

    // The sampler evaluates the field at exactly those float positions, through the
    // per-axis squares on the box's own lattice and point by point on any other, as the
    // frame maps it: the box mirrored in x and moved, sheared with a unit diagonal, and
    // moved alone, none of which the squares of the coordinates describe.
    const LatticeGeometry box = builtinLattice(0.05f);
    std::vector<std::pair<const char*, LatticeGeometry>> frames(4, {"on the box", box});
    frames[1].first = "mirrored and moved";
    frames[1].second.axes[0][0] = -1.0;
    frames[1].second.origin[1] = 0.25;
    frames[2].first = "sheared";
    frames[2].second.axes[1][0] = 0.25;
    frames[2].second.axes[2][1] = -0.125;
    frames[3].first = "moved";
    frames[3].second.origin[2] = -0.0625;
    std::vector<double> plane(std::size_t(box.size[0] * box.size[1]));
    for (const auto& [name, frame] : frames) {
        const LatticeGeometry* g = &frame;
        for (const int surface : {Sphere, Torus, Cone, Spindle}) {
            const PlaneSampler sample = builtinSampler(surface, *g);
            for (std::int64_t k = 0; k < g->size[2]; ++k) {
                sample(k, plane.data());
                for (std::int64_t j = 0; j < g->size[1]; ++j) {
                    for (std::int64_t i = 0; i < g->size[0]; ++i) {
                        const double uvw[3] = {g->coordinate[0][std::size_t(i)],
                                               g->coordinate[1][std::size_t(j)],
                                               g->coordinate[2][std::size_t(k)]};
                        float at[3];
                        for (int r = 0; r < 3; ++r) {
                            at[r] = single(
                                ((g->origin[r] + uvw[0] * g->axes[0][r]) + uvw[1] * g->axes[1][r]) +
                                uvw[2] * g->axes[2][r]);
                        }
                        const double expected = fieldValue(surface, Point{at[0], at[1], at[2]});
                        const double got = plane[std::size_t(j * g->size[0] + i)];
                        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                            << "surface " << surface << " point " << i << " " << j << " " << k
                            << " " << name;
                    }
                }
            }
        }
    }
}

struct ClosedCase {
    int surface;
    float cell;
    int euler;
    double area;
    double volume;
};

TEST(Lattice, SphereAndTorusAreClosedOrientedManifoldsAtEveryCellSize) {
    const double sphereArea = pi;
    const double sphereVolume = 4.0 / 3.0 * pi * 0.125;
    const double torusArea = 4.0 * pi * pi * 0.5 * 0.2;
    const double torusVolume = 2.0 * pi * pi * 0.5 * 0.04;
    std::vector<ClosedCase> cases;
    for (const double h : {0.05, 0.04, 0.03, 0.02, 0.0125, 0.01, 0.00625, 0.0045}) {
        cases.push_back({Sphere, single(h), 2, sphereArea, sphereVolume});
        cases.push_back({Torus, single(h), 0, torusArea, torusVolume});
    }
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.surface) + " at " + std::to_string(c.cell));
        const LatticeResult r = extractBuiltin(c.surface, c.cell);
        const Topology t = topology(r.mesh);
        EXPECT_EQ(t.repeatedCorners, 0);
        EXPECT_EQ(t.duplicateEdges, 0);
        EXPECT_EQ(t.open.size(), 0u);
        EXPECT_EQ(t.unreferenced, 0);
        EXPECT_EQ(t.euler, c.euler);
        EXPECT_EQ(r.nanCells, 0);
        const auto [area, volume] = areaAndVolume(r.mesh);
        // Positive volume: the faces point out of the inside.
        EXPECT_NEAR(area / c.area, 1.0, 0.02);
        EXPECT_NEAR(volume / c.volume, 1.0, 0.03);
    }
}

TEST(Lattice, ConeAndSpindleAreOpenOnlyOnTheBoxFaces) {
    for (const int surface : {Cone, Spindle}) {
        for (const float h : {0.05f, 0.03f, single(0.0125)}) {
            SCOPED_TRACE(std::to_string(surface) + " at " + std::to_string(h));
            const LatticeGeometry g = builtinLattice(h);
            const LatticeResult r = extractLattice(g, builtinSampler(surface, g), withThreads(0));
            const Topology t = topology(r.mesh);
            EXPECT_EQ(t.repeatedCorners, 0);
            EXPECT_EQ(t.duplicateEdges, 0);
            EXPECT_EQ(t.unreferenced, 0);
            EXPECT_GT(t.open.size(), 0u);
            auto onFace = [&](Point p, int axis, double face) {
                const float c[3] = {p.x, p.y, p.z};
                return double(c[axis]) == face;
            };
            std::size_t offBox = 0;
            for (const auto& [a, b] : t.open) {
                bool shared = false;
                for (int axis = 0; axis < 3; ++axis) {
                    for (const double face :
                         {g.coordinate[axis].front(), g.coordinate[axis].back()}) {
                        shared = shared || (onFace(singlePoint(r.mesh.vertices[a]), axis, face) &&
                                            onFace(singlePoint(r.mesh.vertices[b]), axis, face));
                    }
                }
                offBox += shared ? 0 : 1;
            }
            EXPECT_EQ(offBox, 0u);
        }
    }
}

// A field given in world coordinates, sampled at the lattice's world positions.
struct WorldField {
    double centre[3] = {0.0, 0.0, 0.0};
    double radius = 0.35;
    double sign = 1.0; // -1 turns the ball into values above the level inside
    double nanBelowX = -std::numeric_limits<double>::infinity();

    double operator()(const double p[3]) const {
        if (p[0] < nanBelowX) {
            return std::nan("");
        }
        const double d[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
        return sign * ((d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) - radius * radius);
    }
};

PlaneSampler worldSampler(const LatticeGeometry& g, WorldField field) {
    return [g, field](std::int64_t k, double* out) {
        for (std::int64_t j = 0; j < g.size[1]; ++j) {
            for (std::int64_t i = 0; i < g.size[0]; ++i) {
                const double uvw[3] = {g.coordinate[0][std::size_t(i)],
                                       g.coordinate[1][std::size_t(j)],
                                       g.coordinate[2][std::size_t(k)]};
                double p[3];
                for (int r = 0; r < 3; ++r) {
                    p[r] = ((g.origin[r] + uvw[0] * g.axes[0][r]) + uvw[1] * g.axes[1][r]) +
                           uvw[2] * g.axes[2][r];
                }
                out[j * g.size[0] + i] = field(p);
            }
        }
    };
}

// n points per axis over [lo, hi], optionally descending.
std::vector<double> ramp(int n, double lo, double hi, bool descending = false) {
    std::vector<double> c(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = double(descending ? n - 1 - i : i) / double(n - 1);
        c[std::size_t(i)] = lo + (hi - lo) * t;
    }
    return c;
}

LatticeGeometry cube(int n, const std::array<bool, 3>& descending = {}) {
    LatticeGeometry g;
    for (int a = 0; a < 3; ++a) {
        g.size[a] = n;
        g.coordinate[a] = ramp(n, -0.5, 0.5, descending[std::size_t(a)]);
    }
    return g;
}

struct FrameCase {
    const char* name;
    LatticeGeometry geometry;
    // The least cosine between a vertex normal and the ball's outward direction there.
    // The ball's gradient is linear, so central differences and the interpolation along
    // an edge give it exactly, up to the float roundings.
    double worstNormal = 0.9999999;
};

std::vector<FrameCase> frameCases() {
    std::vector<FrameCase> cases;
    cases.push_back({"identity", cube(14)});
    cases.push_back({"descending y", cube(14, {false, true, false})});
    // Two descending axes turn the orientation round twice.
    cases.push_back({"descending x and z", cube(14, {true, false, true})});
    LatticeGeometry mirrored = cube(14);
    mirrored.axes[0][0] = -1.0;
    cases.push_back({"mirroring axes", mirrored});
    LatticeGeometry swapped = cube(14);
    swapped.axes[0][0] = 0.0;
    swapped.axes[0][1] = 1.0;
    swapped.axes[1][0] = 1.0;
    swapped.axes[1][1] = 0.0;
    cases.push_back({"swapped axes", swapped});
    // Index spacing 1 with anisotropic, sheared directions and an origin, as a volume
    // with space directions gives them.
    LatticeGeometry scan;
    const int n[3] = {10, 22, 15};
    for (int a = 0; a < 3; ++a) {
        scan.size[a] = n[a];
        scan.coordinate[a] = ramp(n[a], 0.0, n[a] - 1.0);
    }
    const double axes[3][3] = {{0.1, 0.0, 0.0}, {0.01, 0.045, 0.0}, {0.0, 0.0, -0.07}};
    std::memcpy(scan.axes, axes, sizeof axes);
    scan.origin[0] = -0.5;
    scan.origin[1] = -0.5;
    scan.origin[2] = 0.5;
    // The ball comes within a cell of the scan's first points in x, where the
    // differences are one-sided and lean the normals by about 0.6 degrees.
    cases.push_back({"anisotropic sheared scan", scan, 0.9999});
    return cases;
}

TEST(Lattice, FacesAndNormalsPointOutOfTheInsideInEveryFrame) {
    const double radius = 0.35;
    const double volume = 4.0 / 3.0 * pi * radius * radius * radius;
    for (const FrameCase& c : frameCases()) {
        for (const bool above : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (above ? ", inside above" : ""));
            WorldField field;
            field.sign = above ? -1.0 : 1.0;
            field.centre[0] = 0.02;
            field.centre[1] = -0.03;
            LatticeOptions o;
            o.insideAbove = above;
            o.normals = true;
            const LatticeResult r = extractLattice(c.geometry, worldSampler(c.geometry, field), o);
            const Topology t = topology(r.mesh);
            EXPECT_EQ(t.open.size(), 0u);
            EXPECT_EQ(t.duplicateEdges, 0);
            EXPECT_EQ(t.euler, 2);
            EXPECT_NEAR(areaAndVolume(r.mesh).second / volume, 1.0, 0.06);
            ASSERT_EQ(r.mesh.normals.size(), r.mesh.vertices.size());
            double worst = 1.0;
            for (std::size_t v = 0; v < r.mesh.vertices.size(); ++v) {
                const Point p = singlePoint(r.mesh.vertices[v]);
                const Point m = r.mesh.normals[v];
                const double len =
                    std::sqrt(double(m.x) * m.x + double(m.y) * m.y + double(m.z) * m.z);
                ASSERT_NEAR(len, 1.0, 1e-6);
                const double d[3] = {p.x - field.centre[0], p.y - field.centre[1],
                                     p.z - field.centre[2]};
                const double dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                worst = std::min(worst, (m.x * d[0] + m.y * d[1] + m.z * d[2]) / dl);
            }
            EXPECT_GT(worst, c.worstNormal);
        }
    }
}

TEST(Lattice, BuiltinNormalsFollowTheGradient) {
    LatticeOptions o;
    o.normals = true;
    const LatticeResult r = extractBuiltin(Sphere, 0.03f, o);
    ASSERT_EQ(r.mesh.normals.size(), r.mesh.vertices.size());
    for (std::size_t v = 0; v < r.mesh.vertices.size(); ++v) {
        const Point p = singlePoint(r.mesh.vertices[v]);
        const Point n = r.mesh.normals[v];
        const double len = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
        ASSERT_NEAR(len, 1.0, 1e-6);
        const double pl = std::sqrt(double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z);
        // The sphere's gradient is linear: only the float roundings of its values, of the
        // walk's face positions and of the normals turn it.
        ASSERT_GT((n.x * double(p.x) + n.y * double(p.y) + n.z * double(p.z)) / pl, 0.9999999);
    }
}

// A small lattice (4 x 4 x 4 unless told) with irregular float coordinates and values
// that include exact zeros, values within the snap distance and values exactly at it,
// so many crossings land on corners.
struct HandMade {
    LatticeGeometry geometry;
    std::vector<double> values;
    double at(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return values[std::size_t((k * geometry.size[1] + j) * geometry.size[0] + i)];
    }
    Point corner(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return Point{float(geometry.coordinate[0][std::size_t(i)]),
                     float(geometry.coordinate[1][std::size_t(j)]),
                     float(geometry.coordinate[2][std::size_t(k)])};
    }
    PlaneSampler sampler() const {
        const std::vector<double> v = values;
        const std::int64_t plane = geometry.size[0] * geometry.size[1];
        return [v, plane](std::int64_t k, double* out) {
            std::memcpy(out, v.data() + k * plane, std::size_t(plane) * sizeof(double));
        };
    }
};

HandMade handMade(const std::array<int, 3>& size = {4, 4, 4}) {
    HandMade h;
    const double c[3][5] = {{-0.5, 0.125, 0.75, 1.5, 1.625},
                            {1.0, 0.25, -0.5, -0.625, -0.75},
                            {0.0, 0.5, 1.5, 1.75, 2.5}};
    for (int a = 0; a < 3; ++a) {
        h.geometry.size[a] = size[std::size_t(a)];
        h.geometry.coordinate[a].assign(c[a], c[a] + size[std::size_t(a)]);
    }
    std::uint32_t seed = 12345u;
    for (int n = 0; n < size[0] * size[1] * size[2]; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const int pick = int(seed >> 28);
        double v = double(seed >> 8) / double(1u << 24) * 2.0 - 1.0;
        if (pick == 0) {
            v = 0.0;
        } else if (pick == 1) {
            v = 4e-6;
        } else if (pick == 2) {
            v = -6e-6;
        } else if (pick == 3) {
            v = (seed & 1) != 0 ? 1e-5 : -1e-5; // just outside the snap distance
        }
        h.values.push_back(v);
    }
    return h;
}

using PointKey = std::tuple<float, float, float>;

// A face as its three points, turned so the smallest comes first (winding kept).
using FaceKey = std::array<PointKey, 3>;

FaceKey faceKey(PointKey a, PointKey b, PointKey c) {
    if (b < a && b < c) {
        return {b, c, a};
    }
    if (c < a && c < b) {
        return {c, a, b};
    }
    return {a, b, c};
}

void expectTheCrossingRule(const HandMade& h) {
    LatticeOptions o;
    o.threads = 1;
    o.normals = true;
    const LatticeResult r = extractLattice(h.geometry, h.sampler(), o);

    // A cell by cell model: each cut edge's point from the viewer's rule with the ends
    // in the lattice's index order, the table's triangles, and those with two equal
    // points left out. The y coordinates descend, so the winding turns round.
    const int off[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1},
                           {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};
    std::vector<FaceKey> expected;
    std::int64_t collapsed = 0;
    int snapped = 0;
    for (int k = 0; k + 1 < h.geometry.size[2]; ++k) {
        for (int j = 0; j + 1 < h.geometry.size[1]; ++j) {
            for (int i = 0; i + 1 < h.geometry.size[0]; ++i) {
                Cell cell;
                for (int n = 0; n < 8; ++n) {
                    cell.value[n] = h.at(i + off[n][0], j + off[n][1], k + off[n][2]);
                }
                const int index = cubeIndex(cell, 0.0);
                PointKey at[12];
                for (int e = 0; e < 12; ++e) {
                    int a = edgeCorners[e][0];
                    int b = edgeCorners[e][1];
                    if (off[a][0] + off[a][1] + off[a][2] > off[b][0] + off[b][1] + off[b][2]) {
                        std::swap(a, b);
                    }
                    const Point p =
                        interpolateEdge(0.0, h.corner(i + off[a][0], j + off[a][1], k + off[a][2]),
                                        h.corner(i + off[b][0], j + off[b][1], k + off[b][2]),
                                        cell.value[a], cell.value[b]);
                    if ((edgeFlags[index] & (1 << e)) != 0 &&
                        (std::fabs(cell.value[a]) < 1e-5 || std::fabs(cell.value[b]) < 1e-5)) {
                        ++snapped;
                    }
                    at[e] = PointKey{p.x, p.y, p.z};
                }
                const std::int32_t* row = triangleTable[index];
                for (int t = 0; row[t] != -1; t += 3) {
                    const PointKey p = at[row[t]];
                    const PointKey q = at[row[t + 1]];
                    const PointKey s = at[row[t + 2]];
                    if (p == q || q == s || p == s) {
                        ++collapsed;
                    } else {
                        expected.push_back(faceKey(p, s, q));
                    }
                }
            }
        }
    }
    ASSERT_GT(snapped, 4);
    ASSERT_GT(collapsed, 0);
    EXPECT_EQ(r.collapsedTriangles, collapsed);

    std::vector<FaceKey> got;
    for (const auto& f : r.mesh.faces) {
        const Point p = singlePoint(r.mesh.vertices[f[0]]);
        const Point q = singlePoint(r.mesh.vertices[f[1]]);
        const Point s = singlePoint(r.mesh.vertices[f[2]]);
        got.push_back(
            faceKey(PointKey{p.x, p.y, p.z}, PointKey{q.x, q.y, q.z}, PointKey{s.x, s.y, s.z}));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == expected);

    // Each point is one vertex, but at a corner that pieces of surface only touch: a
    // snapped crossing is a vertex of its corner, and one fan goes round every vertex.
    std::map<PointKey, int> atPoint;
    for (const Vertex& v : r.mesh.vertices) {
        const Point p = singlePoint(v);
        ++atPoint[PointKey{p.x, p.y, p.z}];
    }
    for (const auto& [p, n] : atPoint) {
        if (n > 1) {
            const float c[3] = {std::get<0>(p), std::get<1>(p), std::get<2>(p)};
            for (int a = 0; a < 3; ++a) {
                const std::vector<double>& along = h.geometry.coordinate[a];
                EXPECT_NE(std::find(along.begin(), along.end(), double(c[a])), along.end());
            }
        }
    }
    const Topology t = topology(r.mesh);
    EXPECT_EQ(t.repeatedCorners, 0);
    EXPECT_EQ(t.unreferenced, 0);
    EXPECT_EQ(t.duplicateEdges, 0);
    EXPECT_EQ(t.pinched, 0);

    // A normal is the gradient from the differences of the samples around a point,
    // one-sided on the lattice's faces, at a corner or interpolated along the edge as
    // the crossing is. It stays with its vertex when vertices that only collapsed
    // triangles used are dropped before it.
    auto gradient = [&h](const std::int64_t at[3], double g[3]) {
        for (int a = 0; a < 3; ++a) {
            std::int64_t lo[3] = {at[0], at[1], at[2]};
            std::int64_t hi[3] = {at[0], at[1], at[2]};
            lo[a] = std::max<std::int64_t>(at[a] - 1, 0);
            hi[a] = std::min<std::int64_t>(at[a] + 1, h.geometry.size[a] - 1);
            g[a] = (h.at(hi[0], hi[1], hi[2]) - h.at(lo[0], lo[1], lo[2])) /
                   (h.geometry.coordinate[a][std::size_t(hi[a])] -
                    h.geometry.coordinate[a][std::size_t(lo[a])]);
        }
    };
    ASSERT_EQ(r.mesh.normals.size(), r.mesh.vertices.size());
    int corners = 0;
    for (std::size_t v = 0; v < r.mesh.vertices.size(); ++v) {
        // The lattice point the vertex is at, or the one before it on its edge.
        std::int64_t at[3] = {0, 0, 0};
        int along = -1;
        const Point q = singlePoint(r.mesh.vertices[v]);
        const float p[3] = {q.x, q.y, q.z};
        for (int a = 0; a < 3; ++a) {
            const std::vector<double>& c = h.geometry.coordinate[a];
            const auto on = std::find(c.begin(), c.end(), double(p[a]));
            if (on != c.end()) {
                at[a] = on - c.begin();
                continue;
            }
            along = a;
            while ((c[std::size_t(at[a])] < p[a]) == (c[std::size_t(at[a]) + 1] < p[a])) {
                ++at[a];
            }
        }
        double g[3];
        gradient(at, g);
        if (along < 0) {
            ++corners;
        } else {
            std::int64_t next[3] = {at[0], at[1], at[2]};
            ++next[along];
            double g1[3];
            gradient(next, g1);
            const double f0 = h.at(at[0], at[1], at[2]);
            const double mu = (0.0 - f0) / (h.at(next[0], next[1], next[2]) - f0);
            for (int a = 0; a < 3; ++a) {
                g[a] += (g1[a] - g[a]) * mu;
            }
        }
        const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        const Point& n = r.mesh.normals[v];
        EXPECT_NEAR(n.x, g[0] / length, 1e-6) << "vertex " << v;
        EXPECT_NEAR(n.y, g[1] / length, 1e-6) << "vertex " << v;
        EXPECT_NEAR(n.z, g[2] / length, 1e-6) << "vertex " << v;
    }
    EXPECT_GT(corners, 2);

    // The values negated with the inside above the level give the same cells, the
    // same crossing points and the same faces, byte for byte.
    HandMade negated = h;
    for (double& v : negated.values) {
        v = -v;
    }
    o.insideAbove = true;
    const LatticeResult above = extractLattice(negated.geometry, negated.sampler(), o);
    ASSERT_EQ(above.mesh.vertices.size(), r.mesh.vertices.size());
    EXPECT_EQ(std::memcmp(above.mesh.vertices.data(), r.mesh.vertices.data(),
                          r.mesh.vertices.size() * sizeof(Vertex)),
              0);
    EXPECT_TRUE(above.mesh.faces == r.mesh.faces);
    EXPECT_EQ(above.collapsedTriangles, r.collapsedTriangles);
}

TEST(Lattice, HandMadeLatticeFollowsTheCrossingRule) {
    // Planes of 16 points are classified eight at a time; 15 leave 7 to the scalar rule.
    for (const std::array<int, 3> size : {std::array<int, 3>{4, 4, 4}, {5, 3, 4}}) {
        SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " +
                     std::to_string(size[2]));
        expectTheCrossingRule(handMade(size));
    }
    // A row that starts with points just inside the level, after a row outside whose
    // crossings snap onto them: those first points are walked too. The last cell keeps
    // one corner at the level with its three crossings: the one triangle of the run that
    // collapses, and its corner no vertex.
    HandMade nearStart = handMade({4, 2, 2});
    nearStart.values = {1.0, 1.0, -1.0, 0.0,  -6e-6, -6e-6, -1.0, -1.0,
                        1.0, 1.0, -1.0, -1.0, -6e-6, -6e-6, -1.0, -1.0};
    SCOPED_TRACE("a row starting near the level");
    expectTheCrossingRule(nearStart);
}

TEST(Lattice, CellsWithASampleThatIsNotFiniteMakeNoTriangles) {
    const LatticeGeometry g = cube(14);
    LatticeOptions o;
    o.normals = true;
    // Every cell with a corner in a hole (NaN, or either infinity) loses its triangles,
    // and every vertex only such cells would use goes; the other cells keep theirs as
    // they were, and every position and normal stays finite.
    struct Hole {
        const char* name;
        WorldField field;
        bool (*nan)(std::int64_t i, std::int64_t j, std::int64_t k);
        int axis;    // when the mesh is open on a plane of points, its axis, else -1
        int edge;    // that plane
        double side; // +1 when the cells left lie above it
    };
    WorldField atTheEnd; // a ball through the points of the last plane in x
    atTheEnd.centre[0] = 0.5;
    const Hole holes[] = {
        {"below x", WorldField{}, [](std::int64_t i, std::int64_t, std::int64_t) { return i <= 5; },
         0, 6, 1.0},
        {"above z", WorldField{}, [](std::int64_t, std::int64_t, std::int64_t k) { return k >= 8; },
         2, 7, -1.0},
        // Edges from below reach clean points in the planes above z, but no cell around
        // them is clean.
        {"every other point above z", WorldField{},
         [](std::int64_t i, std::int64_t j, std::int64_t k) { return k >= 8 && (i + j) % 2 == 1; },
         2, 7, -1.0},
        // Edges whose one clean cell is on their lower side in the two other axes.
        {"a corner cut off", WorldField{},
         [](std::int64_t i, std::int64_t j, std::int64_t k) { return i + j + k >= 22; }, -1, 0,
         0.0},
        // The last points in x are clean, but every cell they belong to is not.
        {"the plane before the last in x", atTheEnd,
         [](std::int64_t i, std::int64_t, std::int64_t) { return i == 12; }, 0, 11, -1.0},
    };
    const double infinity = std::numeric_limits<double>::infinity();
    const double holeValues[] = {std::nan(""), infinity, -infinity};
    for (const Hole& hole : holes) {
        for (const double value : holeValues) {
            SCOPED_TRACE(std::string(hole.name) + " holding " + std::to_string(value));
            const PlaneSampler whole = worldSampler(g, hole.field);
            const PlaneSampler holed = [&](std::int64_t k, double* out) {
                whole(k, out);
                for (std::int64_t j = 0; j < g.size[1]; ++j) {
                    for (std::int64_t i = 0; i < g.size[0]; ++i) {
                        if (hole.nan(i, j, k)) {
                            out[j * g.size[0] + i] = value;
                        }
                    }
                }
            };
            const LatticeResult full = extractLattice(g, whole, o);
            const LatticeResult cut = extractLattice(g, holed, o);
            EXPECT_EQ(full.nanCells, 0);
            std::int64_t holedCells = 0;
            for (std::int64_t c = 0; c < 13 * 13 * 13; ++c) {
                bool touches = false;
                for (int n = 0; n < 8; ++n) {
                    touches = touches || hole.nan(c % 13 + (n & 1), c / 13 % 13 + (n >> 1 & 1),
                                                  c / 169 + (n >> 2));
                }
                holedCells += touches ? 1 : 0;
            }
            EXPECT_EQ(cut.nanCells, holedCells);
            EXPECT_GT(cut.mesh.faces.size(), 0u);
            EXPECT_LT(cut.mesh.faces.size(), full.mesh.faces.size());
            const Topology t = topology(cut.mesh);
            EXPECT_EQ(t.unreferenced, 0);
            EXPECT_EQ(t.duplicateEdges, 0);
            for (std::size_t v = 0; v < cut.mesh.vertices.size(); ++v) {
                const Vertex& p = cut.mesh.vertices[v];
                const Point& n = cut.mesh.normals[v];
                ASSERT_TRUE(std::isfinite(p.x + p.y + p.z)) << "vertex " << v;
                ASSERT_TRUE(std::isfinite(n.x + n.y + n.z)) << "normal " << v;
            }
            auto key = [](const IndexedMesh& m, const std::array<std::uint32_t, 3>& f) {
                const Point p = singlePoint(m.vertices[f[0]]);
                const Point q = singlePoint(m.vertices[f[1]]);
                const Point r = singlePoint(m.vertices[f[2]]);
                return faceKey(PointKey{p.x, p.y, p.z}, PointKey{q.x, q.y, q.z},
                               PointKey{r.x, r.y, r.z});
            };
            std::set<FaceKey> kept;
            for (const auto& f : full.mesh.faces) {
                kept.insert(key(full.mesh, f));
            }
            std::size_t changed = 0;
            for (const auto& f : cut.mesh.faces) {
                changed += kept.count(key(cut.mesh, f)) == 0 ? 1 : 0;
            }
            EXPECT_EQ(changed, 0u);
            if (hole.axis < 0) {
                continue;
            }
            // Positions stay doubles: the open plane's vertices lie on it exactly.
            const double edge = g.coordinate[hole.axis][std::size_t(hole.edge)];
            auto along = [&](const Vertex& p) { return hole.axis == 0 ? p.x : p.z; };
            for (const auto& [a, b] : t.open) {
                EXPECT_EQ(along(cut.mesh.vertices[a]), edge);
                EXPECT_EQ(along(cut.mesh.vertices[b]), edge);
            }
            for (const Vertex& p : cut.mesh.vertices) {
                EXPECT_GE((along(p) - edge) * hole.side, 0.0);
            }
        }
    }

    for (const double value : holeValues) {
        const PlaneSampler none = [&](std::int64_t, double* out) {
            std::fill(out, out + g.size[0] * g.size[1], value);
        };
        const LatticeResult empty = extractLattice(g, none, o);
        EXPECT_EQ(empty.nanCells, 13 * 13 * 13);
        EXPECT_EQ(empty.mesh.faces.size(), 0u);
        EXPECT_EQ(empty.mesh.vertices.size(), 0u);
    }
}

TEST(Lattice, SamplesOfAnyMagnitudeKeepPositionsAndNormals) {
    // The ball scaled so far that the squares of its gradient overflow or vanish, and
    // pushed to +-1.7e308, where the difference of the two ends of an edge overflows:
    // positions and normals stay those of the ball itself (the crossings of the last at
    // the middle of their edges, where the interpolation between +-1.7e308 puts them).
    const LatticeGeometry g = cube(14);
    LatticeOptions o;
    o.normals = true;
    o.snap = 0.0;
    const PlaneSampler ball = worldSampler(g, WorldField{});
    const LatticeResult plain = extractLattice(g, ball, o);
    struct Case {
        const char* name;
        double (*transform)(double);
        double positionTolerance;
    };
    const Case cases[] = {
        {"times 1e200", [](double v) { return v * 1e200; }, 1e-6},
        {"times 1e-200", [](double v) { return v * 1e-200; }, 1e-6},
        {"at +-1.7e308", [](double v) { return v < 0.0 ? -1.7e308 : 1.7e308; }, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlaneSampler scaled = [&](std::int64_t k, double* out) {
            ball(k, out);
            for (std::int64_t q = 0; q < g.size[0] * g.size[1]; ++q) {
                out[q] = c.transform(out[q]);
            }
        };
        const LatticeResult r = extractLattice(g, scaled, o);
        ASSERT_EQ(r.mesh.vertices.size(), plain.mesh.vertices.size());
        EXPECT_TRUE(r.mesh.faces == plain.mesh.faces);
        for (std::size_t v = 0; v < r.mesh.vertices.size(); ++v) {
            const Vertex& p = r.mesh.vertices[v];
            const Vertex& e = plain.mesh.vertices[v];
            ASSERT_NEAR(p.x, e.x, c.positionTolerance) << v;
            ASSERT_NEAR(p.y, e.y, c.positionTolerance) << v;
            ASSERT_NEAR(p.z, e.z, c.positionTolerance) << v;
            const Point& n = r.mesh.normals[v];
            const Point& m = plain.mesh.normals[v];
            if (c.positionTolerance < 0.01) {
                ASSERT_NEAR(n.x, m.x, 1e-6) << v;
                ASSERT_NEAR(n.y, m.y, 1e-6) << v;
                ASSERT_NEAR(n.z, m.z, 1e-6) << v;
            } else {
                // Differences of +-1.7e308 overflow: no gradient, and a zero normal.
                ASSERT_TRUE(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z));
            }
        }
    }
}

template <typename T> bool sameBytes(const MeshArray<T>& a, const MeshArray<T>& b);

// Samples on a lattice of unit steps, n[0] x n[1] x n[2] points, first axis fastest.
struct Samples {
    std::array<int, 3> n{};
    std::vector<double> values;
    LatticeGeometry geometry(bool descendingY = false) const {
        LatticeGeometry g;
        for (int a = 0; a < 3; ++a) {
            g.size[a] = n[std::size_t(a)];
            g.coordinate[a] =
                ramp(n[std::size_t(a)], 0.0, n[std::size_t(a)] - 1.0, descendingY && a == 1);
        }
        return g;
    }
    PlaneSampler sampler() const {
        const std::vector<double> v = values;
        const std::int64_t plane = std::int64_t(n[0]) * n[1];
        return [v, plane](std::int64_t k, double* out) {
            std::memcpy(out, v.data() + k * plane, std::size_t(plane) * sizeof(double));
        };
    }
};

// The samples inside a border of one point of `border` on every side.
Samples padded(const Samples& inner, double border) {
    Samples s;
    for (int a = 0; a < 3; ++a) {
        s.n[std::size_t(a)] = inner.n[std::size_t(a)] + 2;
    }
    s.values.assign(std::size_t(s.n[0]) * s.n[1] * s.n[2], border);
    for (int k = 0; k < inner.n[2]; ++k) {
        for (int j = 0; j < inner.n[1]; ++j) {
            for (int i = 0; i < inner.n[0]; ++i) {
                s.values[(std::size_t(k + 1) * s.n[1] + std::size_t(j + 1)) * s.n[0] +
                         std::size_t(i + 1)] =
                    inner.values[(std::size_t(k) * inner.n[1] + std::size_t(j)) * inner.n[0] +
                                 std::size_t(i)];
            }
        }
    }
    return s;
}

// The pieces of the mesh of integer samples at a level half a step from an integer L
// that are made only of crossings within half a step of one sample at L: at L itself
// all of them snap onto it, and the piece vanishes.
std::int64_t hollowsAt(const Samples& s, const LatticeGeometry& g, const IndexedMesh& mesh,
                       double level, bool above) {
    const double at = above ? level - 0.5 : level + 0.5;
    // Each vertex's samples at L within half a step, as lattice indices; a vertex lies
    // inside an edge, so one coordinate is not a whole index.
    std::vector<std::vector<std::array<int, 3>>> near(mesh.vertices.size());
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
        const double c[3] = {mesh.vertices[v].x, mesh.vertices[v].y, mesh.vertices[v].z};
        double index[3];
        int along = 0;
        for (int a = 0; a < 3; ++a) {
            const bool descending = g.coordinate[a][1] < g.coordinate[a][0];
            index[a] = descending ? s.n[std::size_t(a)] - 1 - c[a] : c[a];
            along = index[a] != std::floor(index[a]) ? a : along;
        }
        for (const double end : {std::floor(index[along]), std::floor(index[along]) + 1.0}) {
            std::array<int, 3> p = {int(index[0]), int(index[1]), int(index[2])};
            p[std::size_t(along)] = int(end);
            const double value =
                s.values[(std::size_t(p[2]) * s.n[1] + std::size_t(p[1])) * s.n[0] +
                         std::size_t(p[0])];
            if (std::fabs(end - index[along]) <= 0.5 && value == at) {
                near[v].push_back(p);
            }
        }
    }
    // The pieces, joined through their faces, and the samples every vertex of each
    // has near.
    std::vector<std::uint32_t> piece(mesh.vertices.size());
    for (std::uint32_t v = 0; v < piece.size(); ++v) {
        piece[v] = v;
    }
    auto root = [&piece](std::uint32_t v) {
        while (piece[v] != v) {
            v = piece[v] = piece[piece[v]];
        }
        return v;
    };
    for (const auto& f : mesh.faces) {
        piece[root(f[1])] = root(f[0]);
        piece[root(f[2])] = root(f[0]);
    }
    std::map<std::uint32_t, std::vector<std::array<int, 3>>> shared;
    for (std::uint32_t v = 0; v < piece.size(); ++v) {
        const auto found = shared.find(root(v));
        if (found == shared.end()) {
            shared[root(v)] = near[v];
            continue;
        }
        std::vector<std::array<int, 3>> both;
        for (const auto& p : found->second) {
            if (std::find(near[v].begin(), near[v].end(), p) != near[v].end()) {
                both.push_back(p);
            }
        }
        found->second = both;
    }
    std::int64_t hollows = 0;
    for (const auto& [r, points] : shared) {
        hollows += points.empty() ? 0 : 1;
    }
    return hollows;
}

// The extraction on 1, 3 and 8 threads: the same bytes, and a closed mesh, every edge
// in two faces once each way, one fan round every vertex and no face naming a vertex
// twice. Returns the one-thread result.
LatticeResult closedManifoldOnEveryThreadCount(const LatticeGeometry& g, const PlaneSampler& sample,
                                               LatticeOptions o) {
    o.threads = 1;
    const LatticeResult one = extractLattice(g, sample, o);
    const Topology t = topology(one.mesh);
    EXPECT_EQ(t.open.size(), 0u);
    EXPECT_EQ(t.duplicateEdges, 0);
    EXPECT_EQ(t.pinched, 0);
    EXPECT_EQ(t.repeatedCorners, 0);
    EXPECT_EQ(t.unreferenced, 0);
    for (const int threads : {3, 8}) {
        o.threads = threads;
        const LatticeResult r = extractLattice(g, sample, o);
        EXPECT_TRUE(sameBytes(r.mesh.vertices, one.mesh.vertices)) << threads;
        EXPECT_TRUE(sameBytes(r.mesh.faces, one.mesh.faces)) << threads;
    }
    return one;
}

// The analyzer follows libstdc++'s std::function into its heap copy of a sampler and
// loses it where the vector of cases frees it.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
TEST(Lattice, IntegerVolumesAreClosedManifoldsAtEveryLevel) {
    // Random integer samples with few values, so that many lie exactly at each integer
    // level: saddles at the level, rings round a point, edges and plates at the level
    // with the inside on both sides. A border of the lowest value (the highest with the
    // inside below) keeps the surface inside the lattice, where it must be closed:
    // every edge in two faces, once each way, one fan round every vertex, no face
    // naming a vertex twice, on every thread count alike. Between the integers no
    // sample is near the level: the same checks with nothing snapped. At an integer
    // the samples at the level are outside, as they are half a step towards the
    // inside, and the topology there is the same, but for the pieces of surface that
    // vanish into a point: those made only of crossings round one sample at the level
    // (a hollow of no size), each a sphere less.
    struct Volume {
        const char* name;
        Samples samples;
        int highest;
    };
    std::vector<Volume> volumes;
    std::uint32_t seed = 2024u;
    auto random = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // The deepest is cut into several slabs on 3 and 8 threads.
    const std::array<int, 3> sizes[] = {{5, 5, 5}, {6, 4, 7}, {8, 8, 8}, {3, 9, 5}, {5, 4, 36}};
    for (const int highest : {1, 2, 3, 5}) {
        for (const std::array<int, 3>& n : sizes) {
            Samples s;
            s.n = n;
            for (int q = 0; q < n[0] * n[1] * n[2]; ++q) {
                s.values.push_back(double(random() % std::uint32_t(highest + 1)));
            }
            volumes.push_back({"random", s, highest});
        }
    }
    // Rounded distances from a point: wide plateaus of equal values, as a scan has.
    Samples rounded;
    rounded.n = {9, 8, 7};
    for (int k = 0; k < 7; ++k) {
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < 9; ++i) {
                const double d = std::sqrt((i - 4.0) * (i - 4.0) + (j - 3.5) * (j - 3.5) +
                                           (k - 3.0) * (k - 3.0));
                rounded.values.push_back(std::round(6.0 - d));
            }
        }
    }
    volumes.push_back({"rounded distances", rounded, 6});

    int snappedRuns = 0;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        const Volume& volume = volumes[v];
        for (const bool above : {true, false}) {
            const Samples s = padded(volume.samples, above ? 0.0 : double(volume.highest));
            const LatticeGeometry g = s.geometry(v % 3 == 1);
            const PlaneSampler sample = s.sampler();
            std::vector<std::int64_t> euler;
            std::vector<std::int64_t> hollows;
            for (int twice = 0; twice <= 2 * volume.highest; ++twice) {
                const double level = twice / 2.0;
                SCOPED_TRACE(std::string(volume.name) + " " + std::to_string(v) + " level " +
                             std::to_string(level) + (above ? " inside above" : " inside below"));
                LatticeOptions o;
                o.isoLevel = level;
                o.insideAbove = above;
                const LatticeResult one = closedManifoldOnEveryThreadCount(g, sample, o);
                euler.push_back(topology(one.mesh).euler);
                hollows.push_back(twice % 2 == 1 ? hollowsAt(s, g, one.mesh, level, above) : 0);
                snappedRuns += twice % 2 == 0 && one.collapsedTriangles > 0 ? 1 : 0;
            }
            // Level L against L + 1/2 (L - 1/2 with the inside below).
            for (int level = above ? 0 : 1; level <= volume.highest - (above ? 1 : 0); ++level) {
                const std::size_t half = std::size_t(2 * level + (above ? 1 : -1));
                EXPECT_EQ(euler[std::size_t(2 * level)], euler[half] - 2 * hollows[half])
                    << volume.name << " " << v << " at " << level << (above ? " above" : " below");
            }
        }
    }
    // The levels at the integers did snap crossings together.
    EXPECT_GT(snappedRuns, 20);
}

TEST(Lattice, SamplesNearTheLevelOnBothSidesMakeClosedManifolds) {
    // Samples at the level and within the snap distance of it on either side, as the
    // hand-made lattice has them, among others well away: crossings snap onto inside
    // and outside corners alike, and an edge with both ends near gives its crossing to
    // its first end. Inside a border of outside samples the mesh is closed.
    const double picks[] = {-1.0, -6e-6, 0.0, 4e-6, 1.0, -1e-5, 1e-5, -0.5, 0.5};
    std::uint32_t seed = 77u;
    int snapped = 0;
    for (const std::array<int, 3> n : {std::array<int, 3>{6, 5, 7}, {4, 4, 30}, {7, 7, 7}}) {
        for (int round = 0; round < 6; ++round) {
            Samples s;
            s.n = n;
            for (int q = 0; q < n[0] * n[1] * n[2]; ++q) {
                seed = seed * 1664525u + 1013904223u;
                s.values.push_back(picks[(seed >> 8) % 9]);
            }
            for (const bool above : {true, false}) {
                SCOPED_TRACE(std::to_string(n[2]) + " deep, round " + std::to_string(round) +
                             (above ? ", inside above" : ", inside below"));
                const Samples bordered = padded(s, above ? -1.0 : 1.0);
                LatticeOptions o;
                o.insideAbove = above;
                const LatticeResult r = closedManifoldOnEveryThreadCount(
                    bordered.geometry(round % 2 == 1), bordered.sampler(), o);
                snapped += r.collapsedTriangles > 0 ? 1 : 0;
            }
        }
    }
    EXPECT_GT(snapped, 10);
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

template <typename T> bool sameBytes(const MeshArray<T>& a, const MeshArray<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The analyzer follows libstdc++'s std::function into its heap copy of a sampler and
// loses it where the vector of cases frees it.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
// Lattices whose output must not depend on how the work is cut: normals, snapping on
// both sides of every cut, samples that are not finite, a dense surface.
struct CutCase {
    const char* name;
    LatticeGeometry geometry;
    PlaneSampler sampler;
    LatticeOptions options;
};
std::vector<CutCase> cutCases() {
    using Case = CutCase;
    std::vector<Case> cases;
    const LatticeGeometry fine = builtinLattice(0.02f);
    LatticeOptions normals;
    normals.normals = true;
    cases.push_back({"sphere with normals", fine, builtinSampler(Sphere, fine), normals});
    cases.push_back({"torus", fine, builtinSampler(Torus, fine), LatticeOptions{}});
    cases.push_back({"cone", fine, builtinSampler(Cone, fine), LatticeOptions{}});
    const HandMade h = handMade();
    cases.push_back({"hand-made", h.geometry, h.sampler(), LatticeOptions{}});
    // Noise with the hand-made lattice's mix of exact zeros and values near the snap
    // distance, deep enough to be cut into several slabs, so crossings snap onto
    // corners on both sides of every slab boundary.
    const int side = 34;
    const LatticeGeometry deep = cube(side);
    const PlaneSampler noise = [side](std::int64_t k, double* out) {
        const std::int64_t plane = std::int64_t(side) * side;
        for (std::int64_t q = 0; q < plane; ++q) {
            std::uint32_t seed = std::uint32_t(k * plane + q) * 2654435761u;
            seed ^= seed >> 15;
            seed *= 2246822519u;
            const int pick = int(seed >> 29);
            const double picked[4] = {0.0, 4e-6, -6e-6, 1e-5};
            out[q] = pick < 4 ? picked[pick] : double(seed & 0xffff) / 32768.0 - 1.0;
        }
    };
    cases.push_back({"noise", deep, noise, normals});
    const LatticeGeometry scan = frameCases().back().geometry;
    WorldField holed;
    holed.sign = -1.0;
    holed.nanBelowX = -0.2;
    LatticeOptions above;
    above.insideAbove = true;
    above.normals = true;
    cases.push_back({"scan with holes", scan, worldSampler(scan, holed), above});
    // A dense surface, float samples of a gyroid over four periods: many triangles in
    // every slab, and crossings snapped onto corners (triangles collapsed, vertices
    // dropped) in most of them, so every slab's part moves and is numbered again.
    const int points = 97;
    const LatticeGeometry dense = cube(points);
    const PlaneSampler gyroid = [points](std::int64_t k, double* out) {
        const double step = 8.0 * std::acos(-1.0) / (points - 1);
        const double z = step * double(k);
        for (int j = 0; j < points; ++j) {
            for (int i = 0; i < points; ++i) {
                const double x = step * i;
                const double y = step * j;
                out[j * points + i] =
                    double(float(std::sin(x) * std::cos(y) + std::sin(y) * std::cos(z) +
                                 std::sin(z) * std::cos(x)));
            }
        }
    };
    cases.push_back({"dense gyroid", dense, gyroid, LatticeOptions{}});
    cases.push_back({"dense gyroid with normals", dense, gyroid, normals});
    return cases;
}

TEST(Lattice, OutputIsTheSameForEveryThreadCount) {
    for (CutCase& c : cutCases()) {
        SCOPED_TRACE(c.name);
        c.options.threads = 1;
        const LatticeResult one = extractLattice(c.geometry, c.sampler, c.options);
        ASSERT_GT(one.mesh.faces.size(), 0u);
        for (const int threads : {2, 3, 7, 8, 15}) {
            SCOPED_TRACE(threads);
            std::atomic<std::int64_t> planes{0};
            c.options.threads = threads;
            c.options.planesDone = &planes;
            const LatticeResult r = extractLattice(c.geometry, c.sampler, c.options);
            c.options.planesDone = nullptr;
            EXPECT_EQ(planes.load(), c.geometry.size[2] - 1);
            EXPECT_EQ(r.threads, threads);
            EXPECT_EQ(r.cells, one.cells);
            EXPECT_EQ(r.nanCells, one.nanCells);
            EXPECT_EQ(r.collapsedTriangles, one.collapsedTriangles);
            ASSERT_EQ(r.mesh.vertices.size(), one.mesh.vertices.size());
            ASSERT_EQ(r.mesh.normals.size(), one.mesh.normals.size());
            ASSERT_EQ(r.mesh.faces.size(), one.mesh.faces.size());
            EXPECT_TRUE(sameBytes(r.mesh.vertices, one.mesh.vertices));
            EXPECT_TRUE(sameBytes(r.mesh.normals, one.mesh.normals));
            EXPECT_TRUE(sameBytes(r.mesh.faces, one.mesh.faces));
        }
    }
}

// The bytes a writer put into a regular file (its descriptor written straight to, as
// the tool's output is).
std::string fileOf(const std::function<bool(std::FILE*)>& write) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    EXPECT_TRUE(write(file));
    std::fflush(file);
    std::rewind(file);
    std::string bytes;
    char buffer[65536];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.append(buffer, n);
    }
    std::fclose(file);
    return bytes;
}

// The mesh handed out as the slabs' parts, on one thread or many, is extractLattice's:
// the same figures, every face naming only its own part's vertices or the next
// part's, and in every format the file of the parts written in order is the file of
// the whole mesh, and their positions check alike.
TEST(Lattice, PartsWrittenInOrderAreTheWholeMeshsFiles) {
    using Parts = std::vector<IndexedMesh>;
    struct Format {
        const char* name;
        std::function<bool(std::FILE*, const IndexedMesh&)> whole;
        std::function<bool(std::FILE*, const Parts&, int)> parts;
    };
    const Format formats[] = {
        {"obj", [](std::FILE* f, const IndexedMesh& m) { return writeObj(f, m, "m"); },
         [](std::FILE* f, const Parts& p, int t) {
             return writeObj(f, p, "m", Precision::Float, t);
         }},
        {"obj of doubles",
         [](std::FILE* f, const IndexedMesh& m) {
             return writeObj(f, m, "m", Precision::Double, 2);
         },
         [](std::FILE* f, const Parts& p, int t) {
             return writeObj(f, p, "m", Precision::Double, t);
         }},
        {"ply", [](std::FILE* f, const IndexedMesh& m) { return writePly(f, m, "m"); },
         [](std::FILE* f, const Parts& p, int t) {
             return writePly(f, p, "m", Precision::Float, t);
         }},
        {"ply of doubles",
         [](std::FILE* f, const IndexedMesh& m) {
             return writePly(f, m, "m", Precision::Double, 2);
         },
         [](std::FILE* f, const Parts& p, int t) {
             return writePly(f, p, "m", Precision::Double, t);
         }},
        {"stl", [](std::FILE* f, const IndexedMesh& m) { return writeStl(f, m, "m"); },
         [](std::FILE* f, const Parts& p, int t) { return writeStl(f, p, "m", t); }},
    };
    for (CutCase& c : cutCases()) {
        SCOPED_TRACE(c.name);
        c.options.threads = 2;
        const LatticeResult whole = extractLattice(c.geometry, c.sampler, c.options);
        std::vector<std::string> files;
        for (const Format& format : formats) {
            files.push_back(fileOf([&](std::FILE* f) { return format.whole(f, whole.mesh); }));
            EXPECT_GT(files.back().size(), 100u);
        }
        for (const int threads : {1, 3, 15}) {
            SCOPED_TRACE(threads);
            c.options.threads = threads;
            const LatticeParts p = extractLatticeParts(c.geometry, c.sampler, c.options);
            EXPECT_EQ(p.threads, threads);
            EXPECT_EQ(p.cells, whole.cells);
            EXPECT_EQ(p.nanCells, whole.nanCells);
            EXPECT_EQ(p.collapsedTriangles, whole.collapsedTriangles);
            EXPECT_EQ(p.borderTriangles, whole.borderTriangles);
            // Several parts even on one thread, wherever the lattice has layers enough.
            if (c.geometry.size[2] > 16) {
                EXPECT_GT(p.parts.size(), 1u);
            }
            std::vector<std::size_t> start(p.parts.size() + 1, 0);
            for (std::size_t s = 0; s < p.parts.size(); ++s) {
                start[s + 1] = start[s] + p.parts[s].vertices.size();
                EXPECT_EQ(p.parts[s].normals.size(),
                          c.options.normals ? p.parts[s].vertices.size() : 0u);
            }
            ASSERT_EQ(start.back(), whole.mesh.vertices.size());
            for (std::size_t s = 0; s < p.parts.size(); ++s) {
                const std::size_t reach = start[std::min(s + 2, p.parts.size())];
                for (const auto& f : p.parts[s].faces) {
                    for (const std::uint32_t v : f) {
                        ASSERT_TRUE(v >= start[s] && v < reach) << "part " << s << " names " << v;
                    }
                }
            }
            for (std::size_t k = 0; k < std::size(formats); ++k) {
                SCOPED_TRACE(formats[k].name);
                EXPECT_TRUE(fileOf([&](std::FILE* f) {
                                return formats[k].parts(f, p.parts, threads);
                            }) == files[k]);
            }
            for (const double tolerance : {0.0, 1.0}) {
                const PositionCheck a =
                    checkPositions(p.parts, Precision::Float, tolerance, threads);
                const PositionCheck b = checkPositions(whole.mesh, Precision::Float, tolerance);
                EXPECT_EQ(a.fault, b.fault);
                EXPECT_EQ(std::memcmp(&a.position, &b.position, sizeof(Vertex)), 0);
                EXPECT_EQ(a.error, b.error);
            }
        }
    }
}

// Ranges of layers cut anywhere, each walked alone and stitched to its neighbours in
// order, give extractLattice's mesh: a range of one layer, ranges of none, cuts just
// past the first plane and just before the last.
TEST(Lattice, RangesStitchedInOrderGiveTheWholeMesh) {
    for (CutCase& c : cutCases()) {
        SCOPED_TRACE(c.name);
        c.options.threads = 3;
        const LatticeResult whole = extractLattice(c.geometry, c.sampler, c.options);
        const std::int64_t layers = c.geometry.size[2] - 1;
        const std::vector<std::vector<std::int64_t>> cuts = {
            {0, layers},
            {0, 1, layers},
            {0, layers - 1, layers},
            {0, 1, 2, 3, layers / 2, layers / 2, layers - 1, layers},
            {0, layers / 3, 2 * layers / 3 + 1, layers},
        };
        for (auto cut : cuts) {
            for (std::int64_t& at : cut) {
                at = std::min(at, layers);
            }
            std::sort(cut.begin(), cut.end());
            std::vector<LatticeRange> ranges;
            for (std::size_t r = 0; r + 1 < cut.size(); ++r) {
                ranges.push_back(
                    extractLatticeRange(c.geometry, c.sampler, c.options, cut[r], cut[r + 1]));
            }
            IndexedMesh joined;
            // The figures made range by range, as a streamed run makes them.
            StreamedTopology topology;
            PositionBounds bounds;
            std::int64_t collapsed = 0;
            std::int64_t nanCells = 0;
            std::uint32_t offset = 0;
            // What the last range that holds planes said of its seam.
            std::vector<std::uint8_t> before;
            for (std::size_t r = 0; r < ranges.size(); ++r) {
                LatticeRange& range = ranges[r];
                if (range.first == range.end) {
                    continue;
                }
                std::size_t n = r + 1;
                while (n < ranges.size() && ranges[n].first == ranges[n].end) {
                    ++n;
                }
                const std::vector<std::uint8_t> none;
                const RangeStitch stitch(range, before,
                                         n < ranges.size() ? ranges[n].firstUsed : none, offset);
                before = range.seamUsed;
                stitchRange(range, stitch, 2);
                offset = stitch.nextOffset();
                collapsed += range.collapsedTriangles;
                nanCells += range.nanCells;
                for (const IndexedMesh& m : range.parts) {
                    topology.add(m.faces.data(), m.faces.size());
                    bounds.add(m.vertices.data(), m.vertices.size(), Precision::Float);
                    joined.vertices.insert(joined.vertices.end(), m.vertices.begin(),
                                           m.vertices.end());
                    joined.normals.insert(joined.normals.end(), m.normals.begin(), m.normals.end());
                    joined.faces.insert(joined.faces.end(), m.faces.begin(), m.faces.end());
                }
                topology.settleBelow(offset);
            }
            EXPECT_EQ(collapsed, whole.collapsedTriangles);
            EXPECT_EQ(nanCells, whole.nanCells);
            ASSERT_EQ(joined.vertices.size(), whole.mesh.vertices.size());
            ASSERT_EQ(joined.faces.size(), whole.mesh.faces.size());
            EXPECT_TRUE(sameBytes(joined.vertices, whole.mesh.vertices));
            EXPECT_TRUE(sameBytes(joined.normals, whole.mesh.normals));
            EXPECT_TRUE(sameBytes(joined.faces, whole.mesh.faces));
            topology.settleAll();
            const MeshStats stats = computeStats(whole.mesh, whole.cells);
            EXPECT_EQ(topology.tally().closed(), stats.closed);
            EXPECT_EQ(topology.tally().euler(), stats.euler);
            SurfaceSums sums(bounds, stats.closed, Precision::Float);
            for (std::size_t at = 0; at < joined.faces.size(); at += 1000) {
                sums.add(joined.vertices.data(), joined.faces.data() + at,
                         std::min<std::size_t>(1000, joined.faces.size() - at));
            }
            EXPECT_EQ(sums.area(), stats.area);
            EXPECT_EQ(sums.volume(), stats.volume);
        }
    }
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

TEST(Lattice, PlanesWithinTheMemoryLimitRunOnEveryThreadAskedFor) {
    // At 446 x 446 points a plane, 16 threads with normals hold 115 MB of planes: more
    // than the budget every machine has room for, well within an eighth of most
    // machines' memory, so none is cut. Enough planes for two slabs each on 16 threads.
    constexpr int side = 446;
    const std::int64_t planeBytes = std::int64_t(side) * side * (4 * sizeof(double) + 4);
    if (planeMemoryLimit() < 16 * planeBytes) {
        GTEST_SKIP() << "this machine's memory limit (" << planeMemoryLimit()
                     << " bytes) cuts 16 threads of these planes down";
    }
    LatticeGeometry g = cube(2);
    for (int a = 0; a < 3; ++a) {
        g.size[a] = a < 2 ? side : 257;
        g.coordinate[a] = ramp(int(g.size[a]), 0.0, 1.0);
    }
    const PlaneSampler outside = [](std::int64_t, double* out) {
        std::fill(out, out + side * side, 1.0);
    };
    for (const bool normals : {false, true}) {
        SCOPED_TRACE(normals ? "with normals" : "without normals");
        LatticeOptions o = withThreads(16);
        o.normals = normals;
        const LatticeResult r = extractLattice(g, outside, o);
        EXPECT_EQ(r.threadsPlanned, 16);
        EXPECT_EQ(r.threads, 16);
    }
}

TEST(Lattice, RejectsGeometryItCannotMap) {
    const PlaneSampler zero = [](std::int64_t, double*) {};
    std::vector<LatticeGeometry> bad(7, cube(3));
    bad[0].size[2] = 1;
    bad[0].coordinate[2].resize(1);
    bad[1].coordinate[0] = {0.0, 1.0, 0.5};
    bad[2].coordinate[1] = {0.0, 0.0, 1.0};
    bad[3].axes[2][0] = 1.0;
    bad[3].axes[2][2] = 0.0; // axes 0 and 2 coincide
    bad[4].origin[1] = std::nan("");
    bad[5].coordinate[2] = {0.0, 1.0, 1.0};
    bad[6].coordinate[0].push_back(1.0); // a coordinate too many
    for (const LatticeGeometry& g : bad) {
        EXPECT_THROW(extractLattice(g, zero, LatticeOptions{}), std::invalid_argument);
    }

    // Rows of up to 2^20 points, along either axis of a plane.
    const std::int64_t longest = std::int64_t(1) << 20;
    for (const std::int64_t n : {longest, longest + 1}) {
        for (int axis = 0; axis < 2; ++axis) {
            SCOPED_TRACE(std::to_string(n) + " points along axis " + std::to_string(axis));
            LatticeGeometry g = cube(2);
            g.size[axis] = n;
            g.coordinate[axis] = ramp(int(n), 0.0, 1.0);
            if (n > longest) {
                EXPECT_THROW(extractLattice(g, zero, withThreads(1)), std::length_error);
            } else {
                EXPECT_NO_THROW(extractLattice(g, zero, withThreads(1)));
            }
        }
    }
}

TEST(Lattice, SamplerFailuresReachTheCaller) {
    // A reader that fails part-way (truncated data, say) fails the whole extraction,
    // from whichever thread sampled the plane.
    const LatticeGeometry g = cube(20);
    const PlaneSampler sample = worldSampler(g, WorldField{});
    const PlaneSampler failing = [&sample](std::int64_t k, double* out) {
        if (k == 13) {
            throw std::runtime_error("plane 13 is missing");
        }
        sample(k, out);
    };
    for (const int threads : {1, 4}) {
        EXPECT_THROW(extractLattice(g, failing, withThreads(threads)), std::runtime_error);
    }
}

} // namespace
