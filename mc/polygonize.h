// Triangulation of one cell at an iso level.
#pragma once

#include "mc/geometry.h"

// Where the iso level crosses the segment p1-p2, whose ends have the values f1 and f2.
Point interpolateEdge(double isoLevel, Point p1, Point p2, double f1, double f2);

// The case number: bit i set when value[i] is strictly below the iso level.
int cubeIndex(const Cell& cell, double isoLevel);

// Writes the cell's triangles into triangles[0 .. n - 1] and returns n (0 to 5).
// Slots from n on are left untouched.
int polygonizeCell(const Cell& cell, double isoLevel, Triangle* triangles);
