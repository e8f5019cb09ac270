// The joint mesh of a label map in the formats that hold its two labels a face: PLY
// with two face properties, OBJ with a group per pair of labels. STL has no room for
// them. (Each label's own surface is a plain IndexedMesh, for writers.h.)
#pragma once

#include "mesh/label_mesh.h"

#include <cstdio>
#include <string>

// Binary little-endian PLY: float x, y, z per vertex; per face a uchar count, three
// int indices, then `int back` and `int front`, the labels behind and in front of
// it (it faces out of back). Returns false if a write failed. `threads` as for the
// mesh writers (writers.h): 0 for every core, the bytes the same for every count.
bool writeLabelPly(std::FILE* out, const LabelMesh& mesh, const std::string& comment,
                   int threads = 0);

// OBJ: the vertices as writeObj writes them, then the faces of each pair of labels
// under `g labels_BACK_FRONT`, the pairs in ascending order and each pair's faces in
// the mesh's order.
bool writeLabelObj(std::FILE* out, const LabelMesh& mesh, const std::string& comment,
                   int threads = 0);
