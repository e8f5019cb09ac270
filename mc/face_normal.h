// The flat face normal of a triangle, with the roundings the drawing uses.
#pragma once

#include "mc/geometry.h"

// a * b - c * d, in double, rounded once to float.
float det2(float a, float b, float c, float d);

// The unit face normal (B - A) x (C - A) of a triangle. Returns false, leaving
// normal untouched, when the length is zero or the result would not be finite.
bool flatNormal(const Triangle& triangle, Point& normal);
