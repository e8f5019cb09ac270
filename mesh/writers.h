// The three mesh file formats: OBJ as text, PLY and STL as binary little-endian.
#pragma once

#include "mesh/weld.h"

#include <cstdio>
#include <string>
#include <vector>

// Each writes the whole mesh to `out` and returns false if a write failed (errno then
// says why). The comment goes into the file's header (OBJ comment line, PLY comment,
// STL header). An empty mesh gives a file that readers take as an empty mesh. The
// vertex coordinates are floats, each rounded once to the nearest float
// (singlePoint), unless OBJ and PLY are given Precision::Double, which writes the
// doubles themselves; STL holds floats only. The normals are floats, written as
// they are.
//
// `threads` format the file, as the tool's --threads: 0 (also where it is not given)
// for every core, 1 for the calling thread alone; the bytes are the same for every
// count. The file is formatted in pieces of about 256 KB and written with few large
// writes straight to the stream's descriptor (block_writer.h), holding a few megabytes
// besides the mesh whatever its size.

// Float coordinates with nine significant digits, enough to read every float back
// exactly; double ones with seventeen, enough for every double. With normals, a
// `vn` line follows each `v` line and faces name both (`f a//a b//b c//c`).
bool writeObj(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);
bool writeObj(std::FILE* out, const IndexedMesh& mesh, const std::string& comment,
              Precision precision, int threads = 0);

// float (or double) x, y, z per vertex, then float nx, ny, nz with normals; a uchar
// count and three int indices per face.
bool writePly(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);
bool writePly(std::FILE* out, const IndexedMesh& mesh, const std::string& comment,
              Precision precision, int threads = 0);

// Each face with its flat unit normal, or a zero normal where the face has no area.
// The 80-byte header holds as much of the comment as fits in whole clauses (or,
// failing that, whole words), padded with spaces. A mesh without faces is written as an empty text
// STL solid instead.
bool writeStl(std::FILE* out, const IndexedMesh& mesh, const std::string& comment);
bool writeStl(std::FILE* out, const IndexedMesh& mesh, const std::string& comment, int threads);

// The same files for a triangle array taken as the mesh whose every corner is a
// vertex of its own, byte for byte what the writers above give for
// indexTriangles(triangles), read straight from the triangles.
bool writeObj(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment);
bool writeObj(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment,
              Precision precision, int threads = 0);
bool writePly(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment);
bool writePly(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment,
              Precision precision, int threads = 0);
bool writeStl(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment);
bool writeStl(std::FILE* out, const std::vector<Triangle>& triangles, const std::string& comment,
              int threads);

// The same files for a mesh held as a row of blocks, byte for byte what the writers
// above give for the blocks joined into one mesh, without that copy. Block after
// block, the vertices are the mesh's; each block's faces name vertices by their
// numbers in the whole mesh, its own or those of the next block (never further:
// STL's corners are read from there). Normals are written where every block has one
// per vertex and some block has any. Every block's vertices and faces are formatted
// on all the threads, in few large writes, as the writers above do.
bool writeObj(std::FILE* out, const std::vector<IndexedMesh>& blocks, const std::string& comment,
              Precision precision, int threads);
bool writePly(std::FILE* out, const std::vector<IndexedMesh>& blocks, const std::string& comment,
              Precision precision, int threads);
bool writeStl(std::FILE* out, const std::vector<IndexedMesh>& blocks, const std::string& comment,
              int threads);

// Writes `v` as printf's "%.9g" would, without a terminating null, and returns the
// end; `to` has room for at least 16 characters.
char* formatCoordinate(char* to, float v);

// Writes `v` as printf's "%.17g" would, without a terminating null, and returns the
// end; `to` has room for at least 24 characters.
char* formatDoubleCoordinate(char* to, double v);

// Whether a file of the given precision holds the mesh's positions faithfully. The
// faults, the first that applies reported:
//   NotFinite    a coordinate is not finite (no file holds it): `position` is the
//                first such vertex
//   BeyondFloat  with Precision::Float, the float of a coordinate is infinite:
//                `position` is the first such vertex
//   TooCoarse    with Precision::Float, rounding to float moves a coordinate by more
//                than `tolerance`: `position` is the vertex it moves most
// `error` is the largest move of a coordinate by the rounding to float over the
// vertices checked (zero with Precision::Double, and when a fault above is found);
// with no fault, `position` is the vertex it moves most.
struct PositionCheck {
    enum Fault { None, NotFinite, BeyondFloat, TooCoarse };
    Fault fault = None;
    Vertex position;
    double error = 0.0;
};
PositionCheck checkPositions(const IndexedMesh& mesh, Precision precision, double tolerance);
// The same check of a mesh held as a row of blocks, their vertices taken in order:
// the blocks checked on `threads` threads (0 for every core), the result the same.
PositionCheck checkPositions(const std::vector<IndexedMesh>& blocks, Precision precision,
                             double tolerance, int threads);

// The 80 header bytes writeStl gives this comment.
std::string stlHeader(const std::string& comment);
