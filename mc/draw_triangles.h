// Immediate-mode drawing of the stored triangle list.
#pragma once

#include "mc/geometry.h"

// Draws every triangle of the view state's list, in list order, with the normals
// the list keeps for them.
void drawTriangles();
// Issues the GL calls of one triangle: its flat normal, worked out here, when the
// flags ask for one, then the primitive. The list's triangles get the same calls.
void drawTriangle(Triangle triangle);
