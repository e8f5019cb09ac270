// The marching-cubes case tables and the corner pair of each cell edge.
#pragma once

#include <cstdint>

// Entry i: bit e set when edge e joins a corner below the iso level to one that is not.
extern const std::int32_t edgeFlags[256];
// Row i: the triangles of case i as triples of edge numbers, then -1 to the end.
extern const std::int32_t triangleTable[256][16];
// First and second corner of each edge, in the order the interpolation takes them.
extern const int edgeCorners[12][2];
