#include "mc/draw_triangles.h"
void drawTriangles() {}
void drawTriangle(Triangle) {}
