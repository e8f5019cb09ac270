// The figures of one marching pass: counts, area, enclosed volume and the topology
// of the welded mesh, with the exact figures of the surfaces that have them.
#pragma once

#include "field/analytic.h"
#include "field/lattice_geometry.h"
#include "mc/geometry.h"
#include "mesh/indexed_mesh.h"
#include "volume/volume_info.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct MeshStats {
    std::int64_t cells = 0;
    // Negative when the extraction does not count them: the table then leaves the
    // row out.
    std::int64_t nonEmptyCells = 0;
    std::int64_t triangles = 0;
    std::int64_t weldedVertices = 0;
    // Triangles that name one vertex twice once welded: they stay in the mesh but
    // take no part in the topology.
    std::int64_t collapsedTriangles = 0;
    double area = 0.0;
    double volume = 0.0;
    // Every edge of the welded mesh borders exactly two faces, once in each direction,
    // and the faces round every vertex make a single fan: a closed oriented manifold.
    // Two sheets that meet only at a vertex are not.
    bool closed = false;
    std::int64_t euler = 0;
};

// The figures of a triangle array (the default pass's) and of its weld.
// Inputs:
//   triangles      the mesh's triangles: area and volume are summed over them in order
//   cells          the cells the extraction visited
//   nonEmptyCells  of those, the cells that gave triangles; negative when not counted
//   welded         the same triangles welded (weldVertices): one face per triangle, in
//                  their order, collapsed faces included
// Output: the counts as given, the area and volume of `triangles`, the welded vertices
// and the topology of `welded` without its collapsed faces. A mesh without faces is
// not closed.
MeshStats computeStats(const std::vector<Triangle>& triangles, std::int64_t cells,
                       std::int64_t nonEmptyCells, const IndexedMesh& welded);

// The same figures for a mesh whose vertices are already shared (lattice and volume
// extraction).
// Inputs:
//   mesh       vertices, and faces as three indices into them
//   cells      the cells the extraction visited
//   precision  how a file holds the positions: the figures are those of the file,
//              each position as written (asWritten)
// Output: area and volume from the faces (for a closed mesh far from the origin,
// summed about the middle of its bounds so that no digits are lost; for an open one
// always the cone from the origin), the topology as above; non-empty cells unknown
// (-1). Triangles left out before this (collapsed ones) are the caller's to add to
// collapsedTriangles.
MeshStats computeStats(const IndexedMesh& mesh, std::int64_t cells,
                       Precision precision = Precision::Float);

// The volume file a mesh came from: its path as the user named it, what the reader
// found in it, and whether the iso level is the middle of its value range because
// none was given.
struct VolumeSource {
    std::string path;
    VolumeInfo info;
    bool isoFromRange = false;
};

// Wall-clock seconds of each phase; a negative time is a phase that did not run and
// gets no row.
struct PhaseTimes {
    double read = -1.0;
    double extract = -1.0;
    // Making the mesh file's bytes, in the format and precision asked for; with
    // --stats they are handed to no file.
    double write = -1.0;
};

// The run's memory, in bytes: its peak resident memory (what the kernel counts, the
// pages of files mapped in too), and apart from it the resident pages of mapped files
// (a mapped input's), the most seen at the end of a phase; negative when not known.
struct MemoryUse {
    double peak = -1.0;
    double mappedFiles = -1.0;
};

// The threads an extraction ran on, and those it was asked for (every core when
// none were named); ran is at most requested.
struct ThreadCount {
    int ran = 1;
    int requested = 1;
    // Those the memory of the planes allowed, when more than ran: no more threads
    // could be started (a limit on processes or on address space). 0 when not known.
    int planned = 0;
};

// Everything --stats can print. Fill in what the run has: a built-in surface sets
// surfaceName and cellSize, a volume sets `volume` instead; nanCells and times are
// printed only when set; exact only when known (and its error rows only when the
// mesh has triangles); threads only when set and fewer ran than were asked for.
struct StatsReport {
    std::string surfaceName;
    float cellSize = 0.0f;
    std::optional<VolumeSource> volume;
    double isoLevel = 0.0;
    MeshStats stats;
    AnalyticFigures exact;
    std::optional<std::int64_t> nanCells;
    std::optional<ThreadCount> threads;
    std::optional<PhaseTimes> times;
    std::optional<MemoryUse> memory;
    // How the file holds the positions the figures are computed from; a row says
    // so when they are doubles.
    Precision precision = Precision::Float;
    // A volume's lattice, for the frame rows: its origin and axes, the space they are
    // in and whether its coordinates are the sample indices.
    std::optional<LatticeGeometry> lattice;
    // The iso level is Otsu's threshold of the samples (--iso otsu).
    bool isoFromOtsu = false;
    // Triangles that cap the surface where it leaves the volume (--close).
    std::optional<std::int64_t> cappingTriangles;
    // A run that did not hold its samples and mesh whole: the memory budget it kept
    // to, and the windows of planes it was read in (a streamed run), or the ranks it
    // was shared out among and the threads each ran on.
    std::optional<std::int64_t> memoryBudget;
    std::optional<std::int64_t> windows;
    std::optional<std::int64_t> ranks;
    int threadsPerRank = 0;
};

// The table --stats prints, one "label  value" row per line, labels padded to 22
// columns. Rows, in order: the source (surface, cell size, iso level; or volume,
// dimensions, sample type, spacing, origin, the frame when the lattice is given (space,
// frame source, the 4x4 matrix to world, handedness, the reader's notes), value range,
// iso level), cells, the cells
// skipped for a sample that is NaN or infinite when set, non-empty cells when counted,
// triangles, capping triangles when counted, collapsed triangles, welded vertices, coordinates
// (only when double), area, enclosed volume (for a volume only when closed), closed, Euler
// characteristic, the analytic rows, the threads when they were capped, the ranks, the
// windows, then the phase times, the memory budget and the memory.
std::string formatReport(const StatsReport& report);

// The rows of the phases' times that are known ("time read", "time extract", "time
// write") and of the memory ("memory peak", "memory mapped files"), as both tables end.
void addTimeRows(std::string& table, const PhaseTimes& times);
void addMemoryRows(std::string& table, const MemoryUse& memory);

// A figure as the table shows it: nine decimals in fixed point from 1e-3 up to 1e9
// (and for zero), otherwise ten significant digits with an exponent.
std::string figure(double v);
