// Area and volume as sums over the triangles in double; closedness and the Euler
// characteristic from the directed edges of the welded faces and the fans round
// their vertices.
#include "mesh/figures.h"

#include "mesh/mesh_tally.h"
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
Vec minus(const Vec& a, const Vec& b) {
    return Vec{a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec cross(const Vec& a, const Vec& b) {
    return Vec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vec& a, const Vec& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

void topology(const IndexedMesh& mesh, MeshStats& stats) {
    const TopologyTally tally = meshTopology(mesh);
    stats.collapsedTriangles += tally.collapsedFaces;
    stats.closed = tally.closed();
    stats.euler = tally.euler();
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

MeshStats computeStats(const IndexedMesh& mesh, std::int64_t cells, Precision precision) {
    MeshStats stats;
    stats.cells = cells;
    stats.nonEmptyCells = -1;
    stats.triangles = std::int64_t(mesh.faces.size());
    stats.weldedVertices = std::int64_t(mesh.vertices.size());
    topology(mesh, stats);
    PositionBounds bounds;
    bounds.add(mesh.vertices.data(), mesh.vertices.size(), precision);
    SurfaceSums sums(bounds, stats.closed, precision);
    sums.add(mesh.vertices.data(), mesh.faces.data(), mesh.faces.size());
    stats.area = sums.area();
    stats.volume = sums.volume();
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
    if (report.ranks) {
        addRow(table, "ranks",
               std::to_string(*report.ranks) + " (" + std::to_string(report.threadsPerRank) +
                   (report.threadsPerRank == 1 ? " thread" : " threads") + " each)");
    }
    if (report.windows) {
        addRow(table, "streamed windows", std::to_string(*report.windows));
    }
    if (report.times) {
        addTimeRows(table, *report.times);
    }
    if (report.memoryBudget) {
        addRow(table, "memory budget", printed("%.1f MB", double(*report.memoryBudget) / 1e6));
    }
    if (report.memory) {
        addMemoryRows(table, *report.memory);
    }
    return table;
}
