// The rules the view state and the GL state keep between any two callbacks.
#pragma once

#include <string>

// The records of one marching pass with the start values: 41 cells per axis.
constexpr unsigned long long cellsPerPass = 41ull * 41ull * 41ull;

// The largest departure of the 3 x 3 part of a column-major 4 x 4 matrix from an
// orthonormal one: the largest |ci . cj - (i == j)| over its columns.
double orthonormalDeparture(const float* m);

// The first rule broken, in words, or an empty string when all hold. Reads the
// driver's state, so it runs on the thread that owns the viewer's GL context.
// afterSurfaceFrame: a surface-view frame has just been drawn, so the triangle
// list must hold a full pass.
std::string brokenInvariant(bool afterSurfaceFrame);
