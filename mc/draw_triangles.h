// Immediate-mode drawing of the stored triangle list.
#pragma once

#include "mc/geometry.h"

// Draws every triangle of the view state's list, in list order.
void drawTriangles();
// Issues the GL calls of one triangle: its flat normal when asked for, then the primitive.
void drawTriangle(Triangle triangle);
