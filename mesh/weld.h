// Indexed meshes from a triangle array: one vertex per triangle corner, or the
// corners that coincide within a tolerance merged into one vertex.
#pragma once

#include "mesh/indexed_mesh.h"
#include "mc/geometry.h"

#include <array>
#include <cstdint>
#include <vector>

// Corners closer than this on every axis are one vertex once welded.
constexpr double weldTolerance = 1e-6;

// Triangle i becomes face (3i, 3i + 1, 3i + 2) over copies of its own corners.
IndexedMesh indexTriangles(const std::vector<Triangle>& triangles);

// Each corner joins the earliest vertex that lies within `tolerance` of it on all
// three axes, or else becomes a new vertex with its own exact coordinates.
IndexedMesh weldVertices(const std::vector<Triangle>& triangles, double tolerance = weldTolerance);

// A face that names one vertex twice: a triangle that collapsed in the weld.
bool isCollapsed(const std::array<std::uint32_t, 3>& face);
