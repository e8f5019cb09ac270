// An indexed mesh from a triangle array: the corners that coincide within a
// tolerance merged into one vertex.
#pragma once

#include "mesh/indexed_mesh.h"
#include "mc/geometry.h"

#include <array>
#include <cstdint>
#include <vector>

// Corners closer than this on every axis are one vertex once welded.
constexpr double weldTolerance = 1e-6;

// Each corner joins the earliest vertex that lies within `tolerance` of it on all
// three axes, or else becomes a new vertex with its own exact coordinates.
IndexedMesh weldVertices(const std::vector<Triangle>& triangles, double tolerance = weldTolerance);

// A face that names one vertex twice: a triangle that collapsed in the weld.
bool isCollapsed(const std::array<std::uint32_t, 3>& face);
