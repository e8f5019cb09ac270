// Triangulation of one cell: case number, crossing points on the cut edges, and the
// triangles of the case copied out in table order.
#include "mc/polygonize.h"

#include "mc/cube_tables.h"

#include <cmath>
#include <cstdint>

Point interpolateEdge(double isoLevel, Point p1, Point p2, double f1, double f2) {
    if (std::fabs(isoLevel - f1) < snapDistance) {
        return p1;
    }
    if (std::fabs(isoLevel - f2) < snapDistance) {
        return p2;
    }
    if (std::fabs(f1 - f2) < snapDistance) {
        return p1;
    }
    const double mu = (isoLevel - f1) / (f2 - f1);
    Point p;
    p.x = single(double(p1.x) + (double(p2.x) - double(p1.x)) * mu);
    p.y = single(double(p1.y) + (double(p2.y) - double(p1.y)) * mu);
    p.z = single(double(p1.z) + (double(p2.z) - double(p1.z)) * mu);
    return p;
}

int cubeIndex(const Cell& cell, double isoLevel) {
    int index = 0;
    for (int i = 0; i < 8; ++i) {
        if (isoLevel > cell.value[i]) {
            index |= 1 << i;
        }
    }
    return index;
}

int polygonizeCell(const Cell& cell, double isoLevel, Triangle* triangles) {
    const int index = cubeIndex(cell, isoLevel);
    const std::int32_t cutEdges = edgeFlags[index];
    if (cutEdges == 0) {
        return 0;
    }

    // Only the cut edges get a point: the triangle rows name no other edge.
    Point edgeVertices[12];
    for (int e = 0; e < 12; ++e) {
        if ((cutEdges & (1 << e)) != 0) {
            const int first = edgeCorners[e][0];
            const int second = edgeCorners[e][1];
            edgeVertices[e] = interpolateEdge(isoLevel, cell.corner[first], cell.corner[second],
                                              cell.value[first], cell.value[second]);
        }
    }

    // Rows hold whole triples and always end in -1, so testing the first of each triple
    // is enough and stops after five triangles at most.
    const std::int32_t* row = triangleTable[index];
    int n = 0;
    for (int k = 0; row[k] != -1; k += 3) {
        for (int j = 0; j < 3; ++j) {
            triangles[n].vertex[j] = edgeVertices[row[k + j]];
        }
        ++n;
    }
    return n;
}
