// The three mesh file formats: OBJ as text, PLY and STL as binary little-endian.
#pragma once

#include "mesh/weld.h"

#include <cstdio>
#include <string>
#include <vector>

// Each writes the whole mesh to `out` in large blocks and returns false if a write
// failed. The comment goes into the file's header (OBJ comment line, PLY comment,
// STL header). An empty mesh gives a file that readers take as an empty mesh. Every
// format holds floats: each vertex coordinate is rounded once to the nearest float
// (singlePoint), and the normals are written as they are.

// Coordinates with nine significant digits, enough to read every float back
// exactly. With normals, a `vn` line follows each `v` line and faces name both
// (`f a//a b//b c//c`).
bool writeObj(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);

// float x, y, z per vertex (then nx, ny, nz with normals); a uchar count and three
// int indices per face.
bool writePly(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);

// Each face with its flat unit normal, or a zero normal where the face has no area.
// The 80-byte header holds as much of the comment as fits in whole clauses (or,
// failing that, whole words), padded with spaces. A mesh without faces is written as an empty text
// STL solid instead.
bool writeStl(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);

// The same files for a triangle array taken as the mesh whose every corner is a
// vertex of its own, byte for byte what the writers above give for
// indexTriangles(triangles), read straight from the triangles.
bool writeObj(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment);
bool writePly(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment);
bool writeStl(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment);

// Writes `v` as printf's "%.9g" would, without a terminating null, and returns the
// end; `to` has room for at least 16 characters.
char* formatCoordinate(char* to, float v);

// The 80 header bytes writeStl gives this comment.
std::string stlHeader(const std::string& comment);
