// The four implicit surfaces: negative inside, zero on the surface, positive outside.
#pragma once

#include "mc/geometry.h"

// The selector of the surface, as the view state's surface field holds it.
enum Surface : int { Sphere = 0, Torus = 1, Cone = 2, Spindle = 3 };

double fieldValue(int surface, Point point);
