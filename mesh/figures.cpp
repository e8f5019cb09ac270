// Area and volume as sums over the triangles in double; closedness and the Euler
// characteristic from the directed edges of the welded faces and the fans round
// their vertices.
#include "mesh/figures.h"

#include "mesh/weld.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <utility>
#include <vector>

namespace {

struct Vec {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

Vec widen(const Point& p) {
    return Vec{double(p.x), double(p.y), double(p.z)};
}
Vec widen(const Vertex& v) {
    return Vec{v.x, v.y, v.z};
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

// Closedness and the Euler characteristic from the directed edges of the faces
// that do not collapse, grouped by their first vertex: each vertex's outgoing
// edges sit together, so matching an edge with its reverse is a short scan. Each
// outgoing edge keeps the third corner of its face, the step of the vertex's link
// that the face makes: round a vertex of a closed surface those steps form one
// cycle, and two cycles are two fans meeting at one point (two cones joined at
// their apex pass every count of edges).
void topology(const IndexedMesh& mesh, MeshStats& stats) {
    const std::size_t n = mesh.vertices.size();
    std::vector<std::uint32_t> start(n + 1, 0);
    std::int64_t faces = 0;
    for (const auto& f : mesh.faces) {
        if (isCollapsed(f)) {
            ++stats.collapsedTriangles;
            continue;
        }
        ++faces;
        for (int j = 0; j < 3; ++j) {
            ++start[f[std::size_t(j)] + 1];
        }
    }
    for (std::size_t v = 0; v < n; ++v) {
        start[v + 1] += start[v];
    }
    // The face (from, to, next): the edge from -> to, and the step to -> next of
    // from's link.
    struct Step {
        std::uint32_t to = 0;
        std::uint32_t next = 0;
        bool operator<(const Step& other) const { return to < other.to; }
    };
    std::vector<Step> step(start[n]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const auto& f : mesh.faces) {
        if (!isCollapsed(f)) {
            for (int j = 0; j < 3; ++j) {
                step[fill[f[std::size_t(j)]]++] =
                    Step{f[std::size_t((j + 1) % 3)], f[std::size_t((j + 2) % 3)]};
            }
        }
    }
    auto count = [&](std::uint32_t from, std::uint32_t target) {
        int c = 0;
        for (std::uint32_t e = start[from]; e < start[from + 1]; ++e) {
            c += step[e].to == target ? 1 : 0;
        }
        return c;
    };
    std::int64_t used = 0;
    std::int64_t edges = 0;
    stats.closed = faces > 0;
    for (std::uint32_t from = 0; from < n; ++from) {
        const std::uint32_t first = start[from];
        const std::uint32_t last = start[from + 1];
        used += first < last ? 1 : 0;
        std::sort(step.begin() + first, step.begin() + last);
        for (std::uint32_t e = first; e < last; ++e) {
            if (e > first && step[e].to == step[e - 1].to) {
                stats.closed = false;
                continue;
            }
            const int reverse = count(step[e].to, from);
            if (reverse != 1 || (e + 1 < last && step[e + 1].to == step[e].to)) {
                stats.closed = false;
            }
            // An edge met only one way is counted here; one met both ways once,
            // from its lower end.
            if (reverse == 0 || from < step[e].to) {
                ++edges;
            }
        }
    }
    // Every edge met once each way: each vertex's link steps then go from every
    // neighbour to exactly one other. One fan is one cycle through all of them.
    for (std::uint32_t from = 0; from < n && stats.closed; ++from) {
        const auto first = step.begin() + start[from];
        const auto last = step.begin() + start[from + 1];
        if (first == last) {
            continue;
        }
        std::uint32_t at = first->next;
        std::uint32_t length = 1;
        while (at != first->to) {
            at = std::lower_bound(first, last, Step{at, 0})->next;
            ++length;
        }
        stats.closed = length == std::uint32_t(last - first);
    }
    stats.euler = used - edges + faces;
}

void addRow(std::string& table, const char* label, const std::string& value) {
    // The label padded to 22 columns; the value whole, however long (a note).
    std::string line = label;
    line.resize(std::max<std::size_t>(line.size(), 22), ' ');
    table += line + value + "\n";
}

// `v` as printf prints it with `format`.
std::string printed(const char* format, double v) {
    char text[64] = {};
    std::snprintf(text, sizeof text, format, v);
    return text;
}

} // namespace

MeshStats computeStats(const std::vector<Triangle>& triangles, std::int64_t cells,
                       std::int64_t nonEmptyCells, const IndexedMesh& welded) {
    assert(welded.faces.size() == triangles.size());
    MeshStats stats;
    stats.cells = cells;
    stats.nonEmptyCells = nonEmptyCells;
    stats.triangles = std::int64_t(triangles.size());
    stats.weldedVertices = std::int64_t(welded.vertices.size());

    // The faces point out of the solid, so the signed volumes of the tetrahedra
    // from the origin over each face add up to the volume it encloses.
    for (const Triangle& t : triangles) {
        const Vec a = widen(t.vertex[0]);
        const Vec n = cross(minus(widen(t.vertex[1]), a), minus(widen(t.vertex[2]), a));
        stats.area += 0.5 * std::sqrt(dot(n, n));
        stats.volume += dot(a, cross(widen(t.vertex[1]), widen(t.vertex[2]))) / 6.0;
    }

    topology(welded, stats);
    return stats;
}

namespace {

// The apex of the cones whose signed volumes add up to the enclosed volume: the
// origin, unless the mesh is closed and lies farther from it than its own size,
// where the cones from the origin grow with the square of the distance and cancel
// each other's digits away; then the middle of its bounds, which gives the same
// volume for a closed mesh without that loss. An open mesh's sum is the cone from
// the origin, as the table says.
Vec volumeApex(const IndexedMesh& mesh, Precision precision, bool closed) {
    if (!closed || mesh.vertices.empty()) {
        return Vec{};
    }
    Vec low = widen(asWritten(mesh.vertices[0], precision));
    Vec high = low;
    for (const Vertex& vertex : mesh.vertices) {
        const Vec v = widen(asWritten(vertex, precision));
        low = Vec{std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z)};
        high = Vec{std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z)};
    }
    const double size = std::max({high.x - low.x, high.y - low.y, high.z - low.z});
    const bool near = low.x - size <= 0.0 && 0.0 <= high.x + size && low.y - size <= 0.0 &&
                      0.0 <= high.y + size && low.z - size <= 0.0 && 0.0 <= high.z + size;
    if (near) {
        return Vec{};
    }
    return Vec{0.5 * low.x + 0.5 * high.x, 0.5 * low.y + 0.5 * high.y, 0.5 * low.z + 0.5 * high.z};
}

} // namespace

MeshStats computeStats(const IndexedMesh& mesh, std::int64_t cells, Precision precision) {
    MeshStats stats;
    stats.cells = cells;
    stats.nonEmptyCells = -1;
    stats.triangles = std::int64_t(mesh.faces.size());
    stats.weldedVertices = std::int64_t(mesh.vertices.size());
    topology(mesh, stats);
    const Vec apex = volumeApex(mesh, precision, stats.closed);
    // A mesh of coordinates beyond 2^200 or within 2^-200 (a lattice spaced 1e200 or
    // 1e-110 apart, written in double) would overflow or underflow the squares and
    // cubes below: it is measured scaled by a power of two, exactly, and the sums
    // scaled back. Every other mesh is measured as it is.
    double largest = 0.0;
    for (const Vertex& vertex : mesh.vertices) {
        const Vec v = widen(asWritten(vertex, precision));
        largest = std::max({largest, std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    }
    // (A mesh with a coordinate beyond double, a float file's infinity, is measured as
    // it is: its figures are not numbers, and the file is refused.)
    const bool scale =
        std::isfinite(largest) && (largest > 0x1p200 || (largest > 0.0 && largest < 0x1p-200));
    const int exponent = scale ? std::ilogb(largest) : 0;
    const auto scaled = [exponent](const Vec& v) {
        return Vec{std::ldexp(v.x, -exponent), std::ldexp(v.y, -exponent),
                   std::ldexp(v.z, -exponent)};
    };
    const Vec origin = scaled(apex);
    for (const auto& f : mesh.faces) {
        const Vec a = scaled(widen(asWritten(mesh.vertices[f[0]], precision)));
        const Vec b = scaled(widen(asWritten(mesh.vertices[f[1]], precision)));
        const Vec c = scaled(widen(asWritten(mesh.vertices[f[2]], precision)));
        const Vec n = cross(minus(b, a), minus(c, a));
        stats.area += 0.5 * std::sqrt(dot(n, n));
        const Vec ra = minus(a, origin);
        stats.volume += dot(ra, cross(minus(b, origin), minus(c, origin))) / 6.0;
    }
    stats.area = std::ldexp(stats.area, 2 * exponent);
    stats.volume = std::ldexp(stats.volume, 3 * exponent);
    return stats;
}

std::string figure(double v) {
    // Fixed point where nine decimals say something and the integer part is short;
    // elsewhere ten significant digits with an exponent, so no row runs to dozens
    // of digits however large or small the mesh.
    const double magnitude = std::fabs(v);
    if (v == 0.0 || (magnitude >= 1e-3 && magnitude < 1e9)) {
        return printed("%.9f", v);
    }
    return printed("%.9e", v);
}

namespace {

std::string triple(const double v[3]) {
    return printed("%.9g", v[0]) + " " + printed("%.9g", v[1]) + " " + printed("%.9g", v[2]);
}

// Whether every lattice coordinate is its point's index: then the matrix maps indices.
bool coordinatesAreIndices(const LatticeGeometry& lattice) {
    for (const auto& axis : lattice.coordinate) {
        for (std::size_t i = 0; i < axis.size(); ++i) {
            if (axis[i] != double(i)) {
                return false;
            }
        }
    }
    return true;
}

// The sign of the determinant of the axes (the columns of the matrix to world), taken
// on each axis scaled by a power of two so that no product overflows or underflows;
// 0 for axes that are not independent.
int axesOrientation(const double (&axes)[3][3]) {
    double a[3][3];
    for (int r = 0; r < 3; ++r) {
        scaleToUnitRange(axes[r], a[r]);
    }
    const double det = (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                        a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    return det > 0.0 ? 1 : det < 0.0 ? -1 : 0;
}

// The frame of a volume's lattice: the space its positions are in, where the frame
// came from, the matrix that takes lattice coordinates (u, v, w, 1) to world
// coordinates (the axes and the origin as its columns, 17 significant digits, so that
// the numbers read back are the ones used), its handedness, and the reader's notes.
void frameRows(std::string& table, const VolumeInfo& info, const LatticeGeometry& lattice) {
    addRow(table, "space", info.space.empty() ? "unknown" : info.space);
    if (!info.frameSource.empty()) {
        addRow(table, "frame source", info.frameSource);
    }
    const bool indices = coordinatesAreIndices(lattice);
    for (int r = 0; r < 4; ++r) {
        std::string line;
        for (int c = 0; c < 4; ++c) {
            const double v = r == 3   ? (c == 3 ? 1.0 : 0.0)
                             : c == 3 ? lattice.origin[r]
                                      : lattice.axes[c][r];
            line += (c > 0 ? " " : "") + printed("%.17g", v);
        }
        addRow(table, r > 0 ? "" : indices ? "index to world" : "lattice to world", line);
    }
    const int orientation = axesOrientation(lattice.axes);
    addRow(table, "handedness",
           orientation > 0   ? "right"
           : orientation < 0 ? "left"
                             : "none (singular axes)");
    for (const std::string& note : info.notes) {
        addRow(table, "note", note);
    }
    if (!indices) {
        addRow(table, "note",
               "the matrix maps lattice coordinates, which are not the sample indices along "
               "every axis (the positions of uneven planes)");
    }
}

void meshRows(std::string& table, const MeshStats& stats, bool volumeWhenOpen, Precision precision,
              const std::optional<std::int64_t>& capping) {
    addRow(table, "triangles", std::to_string(stats.triangles));
    if (capping) {
        // Of the triangles, those in the volume's boundary planes that close it.
        addRow(table, "capping triangles", std::to_string(*capping));
    }
    addRow(table, "collapsed triangles", std::to_string(stats.collapsedTriangles));
    addRow(table, "welded vertices", std::to_string(stats.weldedVertices));
    if (precision == Precision::Double) {
        // The figures below are those of the doubles such a file holds.
        addRow(table, "coordinates", "double");
    }
    addRow(table, "area", figure(stats.area));
    if (stats.triangles == 0) {
        addRow(table, "enclosed volume", figure(0.0) + " (empty mesh)");
    } else if (stats.closed || volumeWhenOpen) {
        // Over an open mesh the sum is only the signed volume of the cone from the origin.
        addRow(table, "enclosed volume",
               figure(stats.volume) + (stats.closed ? "" : " (open mesh: from the origin)"));
    }
    addRow(table, "closed", stats.closed ? "yes" : "no");
    addRow(table, "Euler characteristic", std::to_string(stats.euler));
}

} // namespace

void addTimeRows(std::string& table, const PhaseTimes& times) {
    const std::pair<const char*, double> phases[] = {
        {"time read", times.read}, {"time extract", times.extract}, {"time write", times.write}};
    for (const auto& [label, seconds] : phases) {
        if (seconds >= 0.0) {
            addRow(table, label, printed("%.3f s", seconds));
        }
    }
}

void addMemoryRows(std::string& table, const MemoryUse& memory) {
    const std::pair<const char*, double> rows[] = {{"memory peak", memory.peak},
                                                   {"memory mapped files", memory.mappedFiles}};
    for (const auto& [label, bytes] : rows) {
        if (bytes >= 0.0) {
            addRow(table, label, printed("%.1f MB", bytes / 1e6));
        }
    }
}

std::string formatReport(const StatsReport& report) {
    const MeshStats& stats = report.stats;
    std::string table;
    if (report.volume) {
        const VolumeInfo& v = report.volume->info;
        addRow(table, "volume", report.volume->path);
        addRow(table, "dimensions",
               std::to_string(v.size[0]) + " x " + std::to_string(v.size[1]) + " x " +
                   std::to_string(v.size[2]));
        addRow(table, "sample type", v.type);
        addRow(table, "spacing", triple(v.spacing));
        addRow(table, "origin", triple(v.origin));
        if (report.lattice) {
            frameRows(table, v, *report.lattice);
        }
        addRow(table, "value range",
               printed("%.9g", v.minimum) + " to " + printed("%.9g", v.maximum));
        addRow(table, "iso level",
               printed("%.17g", report.isoLevel) +
                   (report.isoFromOtsu            ? " (Otsu's threshold of the samples)"
                    : report.volume->isoFromRange ? " (middle of the value range)"
                                                  : ""));
    } else {
        addRow(table, "surface", report.surfaceName);
        addRow(table, "cell size", printed("%.9g", double(report.cellSize)));
        addRow(table, "iso level", printed("%.17g", report.isoLevel));
    }
    addRow(table, "cells", std::to_string(stats.cells));
    if (report.nanCells) {
        // Cells that touch a sample that is NaN or infinite give no triangles.
        addRow(table, "skipped (NaN or inf)", std::to_string(*report.nanCells));
    }
    if (stats.nonEmptyCells >= 0) {
        addRow(table, "non-empty cells", std::to_string(stats.nonEmptyCells));
    }
    meshRows(table, stats, !report.volume, report.precision, report.cappingTriangles);
    const AnalyticFigures& exact = report.exact;
    if (exact.known) {
        addRow(table, "analytic area", figure(exact.area));
        // A relative error needs a mesh to measure.
        if (stats.triangles > 0) {
            addRow(table, "area error", printed("%+.3e", (stats.area - exact.area) / exact.area));
        }
        addRow(table, "analytic volume", figure(exact.volume));
        if (stats.triangles > 0) {
            addRow(table, "volume error",
                   printed("%+.3e", (stats.volume - exact.volume) / exact.volume));
        }
    }
    // The lattice pass runs on fewer threads than asked when their planes would take
    // too much memory, or when no more threads could be started; a run that got what
    // it asked for has no row.
    if (report.threads && report.threads->ran < report.threads->requested) {
        const ThreadCount& t = *report.threads;
        assert(t.ran >= 1);
        addRow(table, "threads",
               std::to_string(t.ran) + " of " + std::to_string(t.requested) + " asked for (" +
                   (t.planned > t.ran ? "no more threads could be started"
                                      : "capped by the memory of their planes") +
                   ")");
    }
    if (report.times) {
        addTimeRows(table, *report.times);
    }
    if (report.memory) {
        addMemoryRows(table, *report.memory);
    }
    return table;
}
