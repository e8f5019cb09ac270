// Triangulation of one cell at an iso level.
#pragma once

#include "mc/geometry.h"

// A value this close to the iso level puts the crossing on that corner itself; it also
// keeps the division in interpolateEdge away from two nearly equal values. The
// lattice pass takes the same distance for the built-in fields.
constexpr double snapDistance = 1e-5;

// Where the iso level crosses the segment p1-p2, whose ends have the values f1 and f2.
Point interpolateEdge(double isoLevel, Point p1, Point p2, double f1, double f2);

// The case number: bit i set when value[i] is strictly below the iso level.
int cubeIndex(const Cell& cell, double isoLevel);

// Writes the cell's triangles into triangles[0 .. n - 1] and returns n (0 to 5).
// Slots from n on are left untouched.
int polygonizeCell(const Cell& cell, double isoLevel, Triangle* triangles);
