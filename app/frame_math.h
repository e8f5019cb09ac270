// The arithmetic of the frame that needs no window: the projection's sides and
// the test that keeps an unusable trackball increment out of the rotation matrix.
#pragma once

#include "mc/geometry.h"

// Left and right of the orthographic projection, 6 units high, for a drawing area
// of width x height pixels. Returns false, leaving both untouched, when either side
// is zero or negative: there is no aspect ratio to follow then.
bool orthoSides(int width, int height, double& left, double& right);

// Whether a rotation by angle degrees about axis is defined: finite angle and axis
// and an axis of non-zero length.
bool foldIsUsable(float angle, Point axis);
