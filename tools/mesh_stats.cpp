// Area and volume as sums over the triangles in double; closedness and the Euler
// characteristic from the directed edges of the welded faces.
#include "tools/mesh_stats.h"

#include "field/surface.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

namespace {

// Measures a finished mesh, sets it against exact figures where these are known, and lays the
// result out as text. computeStats looks at the surface twice: the pass's own triangles give area
// and volume, so welding cannot shift them, while the welded faces give the topology, because
// edges can only be matched once corners share an index. analyticFigures does not depend on the
// mesh, and formatStats joins both results, leaving out the comparison rows when no exact figure
// is known.
struct Vec {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Widened before any subtraction, so that differences of nearby coordinates are not rounded to
// float.
Vec widen(const Point& p) {
    return Vec{double(p.x), double(p.y), double(p.z)};
}
Vec minus(const Vec& a, const Vec& b) {
    return Vec{a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec cross(const Vec& a, const Vec& b) {
    return Vec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vec& a, const Vec& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The direction is part of the key: 2 to 5 gives 0x0000000200000005, 5 to 2 gives
// 0x0000000500000002. computeStats splits the halves again in the same order.
std::uint64_t edgeKey(std::uint32_t from, std::uint32_t to) {
    return (std::uint64_t(from) << 32) | std::uint64_t(to);
}

const double pi = 3.14159265358979323846;

void addRow(std::string& table, const char* label, const std::string& value) {
    char line[160] = {};
    std::snprintf(line, sizeof line, "%-22s%s\n", label, value.c_str());
    table += line;
}

std::string number(const char* format, double v) {
    char text[64] = {};
    std::snprintf(text, sizeof text, format, v);
    return text;
}

} // namespace

MeshStats computeStats(const MeshPass& pass, const IndexedMesh& welded) {
    MeshStats stats;
    stats.cells = pass.cells;
    stats.nonEmptyCells = pass.nonEmptyCells;
    stats.triangles = std::int64_t(pass.triangles.size());
    stats.weldedVertices = std::int64_t(welded.vertices.size());

    // The faces point out of the solid, so the signed volumes of the tetrahedra
    // from the origin over each face add up to the volume it encloses.
    for (const Triangle& t : pass.triangles) {
        const Vec a = widen(t.vertex[0]);
        const Vec n = cross(minus(widen(t.vertex[1]), a), minus(widen(t.vertex[2]), a));
        // The cross product is as long as twice the triangle's area: two legs of 1 at a right
        // angle give length 1 and area 0.5.
        stats.area += 0.5 * std::sqrt(dot(n, n));
        stats.volume += dot(a, cross(widen(t.vertex[1]), widen(t.vertex[2]))) / 6.0;
    }

    std::unordered_map<std::uint64_t, int> directed;
    std::unordered_set<std::uint32_t> used;
    std::int64_t faces = 0;
    for (const auto& f : welded.faces) {
        if (isCollapsed(f)) {
            ++stats.collapsedTriangles;
            continue;
        }
        ++faces;
        for (int j = 0; j < 3; ++j) {
            used.insert(f[j]);
            ++directed[edgeKey(f[j], f[(j + 1) % 3])];
        }
    }
    std::int64_t edges = 0;
    stats.closed = true;
    for (const auto& [key, count] : directed) {
        const std::uint32_t from = std::uint32_t(key >> 32);
        const std::uint32_t to = std::uint32_t(key & 0xFFFFFFFFu);
        // Looked up with find, because operator[] would insert a missing reverse edge into the map
        // being walked and could rehash it.
        const auto back = directed.find(edgeKey(to, from));
        const int reverse = back == directed.end() ? 0 : back->second;
        // A count above 1 means several faces run along the edge the same way; a reverse of 0
        // means a border. A mesh without faces has no edges to fail here and stays closed.
        if (count != 1 || reverse != 1) {
            stats.closed = false;
        }
        // An edge met only one way is counted here; one met both ways once, from its
        // lower end.
        if (reverse == 0 || from < to) {
            ++edges;
        }
    }
    // Vertices named only by collapsed faces are not in `used`, so they do not raise the sum. A
    // tetrahedron has 12 directed edges counted as 6, giving 4 - 6 + 4 = 2.
    stats.euler = std::int64_t(used.size()) - edges + faces;
    return stats;
}

AnalyticFigures analyticFigures(int surface, double isoLevel) {
    AnalyticFigures exact;
    // The formulas below hold for the zero set alone; at another level `known` stays false.
    if (isoLevel != 0.0) {
        return exact;
    }
    if (surface == Sphere) {
        const double r = 0.5;
        exact = AnalyticFigures{true, 4.0 * pi * r * r, 4.0 / 3.0 * pi * r * r * r};
    } else if (surface == Torus) {
        const double ring = 0.5;
        const double tube = 0.2;
        exact =
            AnalyticFigures{true, 4.0 * pi * pi * ring * tube, 2.0 * pi * pi * ring * tube * tube};
    }
    return exact;
}

std::string formatStats(const std::string& surfaceName, float cellSize, double isoLevel,
                        const MeshStats& stats, const AnalyticFigures& exact) {
    std::string table;
    addRow(table, "surface", surfaceName);
    addRow(table, "cell size", number("%.9g", double(cellSize)));
    addRow(table, "iso level", number("%.17g", isoLevel));
    addRow(table, "cells", std::to_string(stats.cells));
    addRow(table, "non-empty cells", std::to_string(stats.nonEmptyCells));
    addRow(table, "triangles", std::to_string(stats.triangles));
    addRow(table, "collapsed triangles", std::to_string(stats.collapsedTriangles));
    addRow(table, "welded vertices", std::to_string(stats.weldedVertices));
    addRow(table, "area", number("%.9f", stats.area));
    // Over an open mesh the sum is only the signed volume of the cone from the origin.
    addRow(table, "enclosed volume",
           number("%.9f", stats.volume) + (stats.closed ? "" : " (open mesh: from the origin)"));
    addRow(table, "closed", stats.closed ? "yes" : "no");
    addRow(table, "Euler characteristic", std::to_string(stats.euler));
    if (exact.known) {
        addRow(table, "analytic area", number("%.9f", exact.area));
        // Signed and relative to the exact figure: 3.10 measured on the sphere's 3.141593 prints
        // -1.324e-02.
        addRow(table, "area error", number("%+.3e", (stats.area - exact.area) / exact.area));
        addRow(table, "analytic volume", number("%.9f", exact.volume));
        addRow(table, "volume error",
               number("%+.3e", (stats.volume - exact.volume) / exact.volume));
    }
    return table;
}
