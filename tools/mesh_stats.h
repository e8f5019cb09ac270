// The figures of one marching pass: counts, area, enclosed volume and the topology
// of the welded mesh, with the exact figures of the surfaces that have them.
#pragma once

#include "tools/mesh_build.h"
#include "tools/mesh_weld.h"

#include <cstdint>
#include <string>

struct MeshStats {
    std::int64_t cells = 0;
    std::int64_t nonEmptyCells = 0;
    std::int64_t triangles = 0;
    std::int64_t weldedVertices = 0;
    // Triangles that name one vertex twice once welded: they stay in the mesh but
    // take no part in the topology.
    std::int64_t collapsedTriangles = 0;
    double area = 0.0;
    double volume = 0.0;
    // Every edge of the welded mesh borders exactly two faces, once in each direction.
    bool closed = false;
    std::int64_t euler = 0;
};

// Area and volume come from the pass's own triangles; the topology from `welded`,
// the same triangles welded, without the collapsed ones.
MeshStats computeStats(const MeshPass& pass, const IndexedMesh& welded);

// The exact area and volume of the zero set, for the sphere and the torus only.
struct AnalyticFigures {
    bool known = false;
    double area = 0.0;
    double volume = 0.0;
};
AnalyticFigures analyticFigures(int surface, double isoLevel);

// The table --stats prints, one "label  value" row per line.
std::string formatStats(const std::string& surfaceName, float cellSize, double isoLevel,
                        const MeshStats& stats, const AnalyticFigures& exact);
