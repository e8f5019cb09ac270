// The four implicit surfaces: negative inside, zero on the surface, positive outside.
#pragma once

#include "mc/geometry.h"

double fieldValue(int surface, Point point);
