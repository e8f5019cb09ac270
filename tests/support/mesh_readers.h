// Test support for the mesh stage and the tool: readers for the three file formats
// written here from the formats alone, and the library's own marching pass to
// compare against.
#pragma once

#include "mc/geometry.h"
#include "mesh/indexed_mesh.h"
#include "tests/support/test_helpers.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ReadMesh {
    // The vertex coordinates as floats: those the file holds, or for a file of
    // doubles each rounded once to float.
    std::vector<Point> vertices;
    // The same coordinates as doubles: the floats widened, the doubles of a PLY file
    // as they are, an OBJ file's numbers read as doubles.
    std::vector<Vertex> positions;
    // PLY: whether x, y and z are double properties.
    bool doubles = false;
    std::vector<std::array<std::int64_t, 3>> faces;
    // STL only: the stored normal of each face.
    std::vector<Point> normals;
    // OBJ and PLY: one normal per vertex, when the file has them.
    std::vector<Point> vertexNormals;
    // Empty when the file was well formed.
    std::string error;
};

// Whether a mesh's vertex holds exactly these coordinates, bit for bit (the sign of
// zero too).
bool sameBits(const Vertex& a, const Vertex& b);
bool sameBits(const Vertex& a, const Point& b);
bool sameBits(const Point& a, const Vertex& b);

std::string fileBytes(const std::string& path);

ReadMesh readObj(const std::string& bytes);
ReadMesh readPly(const std::string& bytes);
ReadMesh readStl(const std::string& bytes);

// The triangles of the mesh, each face's vertices looked up.
std::vector<Triangle> faceTriangles(const ReadMesh& mesh);

// Triangle i becomes face (3i, 3i + 1, 3i + 2) over copies of its own corners: the
// mesh the writers of a triangle array write.
IndexedMesh indexTriangles(const std::vector<Triangle>& triangles);

// The pass exactly as the viewer's pipeline builds it, straight from the grid walk,
// the cells and the polygonisation, with the box of half extent 1 and bound 2.
std::vector<Triangle> libraryPass(int surface, float cellSize, double isoLevel);
