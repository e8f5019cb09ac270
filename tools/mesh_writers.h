// The three mesh file formats: OBJ as text, PLY and STL as binary little-endian.
#pragma once

#include "tools/mesh_weld.h"

#include <cstdio>
#include <string>

// Each writes the whole mesh to `out` and returns false if a write failed. The
// comment goes into the file's header (OBJ comment line, PLY comment, STL header).

// Coordinates with nine significant digits, enough to read every float back exactly.
bool writeObj(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);

// float x, y, z per vertex; a uchar count and three int indices per face.
bool writePly(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);

// Each face with its flat unit normal, or a zero normal where the face has no area.
bool writeStl(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);
