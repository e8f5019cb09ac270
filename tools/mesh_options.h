// The command line of marching-cubes-mesh: what it asks for, checked in full
// before any work is done or any file is touched.
#pragma once

#include "mesh/indexed_mesh.h"

#include <cstdint>
#include <string>
#include <vector>

enum class MeshFormat { Obj, Ply, Stl };

// How the mesh is made: the viewer-exact pass (the viewer's own triangles), or the
// lattice extraction, on a built-in surface (--watertight) or on the samples of a
// volume file.
enum class MeshMode { ViewerExact, Lattice, Volume };

struct MeshOptions {
    MeshMode mode = MeshMode::ViewerExact;
    // The built-in surface, for the viewer-exact and lattice modes.
    int surface = 0;
    std::string surfaceName;
    // The volume file, for the volume mode.
    std::string volumePath;
    // Read data files that the volume's header names outside its own folder.
    bool dataAnywhere = false;
    // --series: the DICOM series (its SeriesInstanceUID) to take from a folder that
    // holds several; empty for the only one.
    std::string series;
    // --frame N: the volume of a four-dimensional file to take, from 0.
    std::int64_t frame = 0;
    bool frameGiven = false;
    // --format, else what the output's extension asks for (.obj, .ply, .stl, in any
    // case), else OBJ.
    MeshFormat format = MeshFormat::Obj;
    // How the file holds the vertex coordinates: floats, or doubles (OBJ and PLY).
    Precision precision = Precision::Float;
    // Empty for standard output.
    std::string output;
    bool weld = false;
    bool stats = false;
    bool normals = false;
    bool quiet = false;
    bool help = false;
    float cellSize = 0.05f;
    double isoLevel = 0.0;
    // Without --iso a volume is cut at the middle of its sample range.
    bool isoGiven = false;
    // --iso otsu: a volume cut at Otsu's threshold of its samples (isoGiven is set too).
    bool isoOtsu = false;
    // --close: the surface capped where it leaves the volume, in its boundary planes.
    bool close = false;
    // --space RAS|LPS: the volume's positions put in that space; empty to keep the
    // file's.
    std::string space;
    // Values above the iso level are the inside: the default for volumes, whose
    // bright objects are the solids; the built-in fields are negative inside.
    bool insideAbove = false;
    // 0 for every core.
    int threads = 0;
    // --memory SIZE: the bytes a lattice run may hold; 0 for what the machine can spare.
    // A run whose samples take more than half of it is streamed a window of planes at
    // a time.
    std::int64_t memory = 0;
    // --labels: the surfaces of a label map, of every label but the background, or of
    // those listed (ascending, each once).
    bool labels = false;
    std::vector<std::int32_t> labelList;
    std::int32_t background = 0;
    // --split: one file a label, named by -o with %d for the label.
    bool split = false;
};

// More cells than this would take minutes and gigabytes in the viewer's pass; the
// default grid has 68921.
constexpr std::int64_t maxMeshCells = 100000000;
// The lattice extraction keeps two planes of samples per thread beside its output,
// not a record per cell, so it is held to a larger count.
constexpr std::int64_t maxLatticeCells = 1000000000;
// A --labels list may name this many labels (as many as one pass extracts).
constexpr std::int64_t maxLabelList = 65535;
// The smallest --memory: a few planes of a large scan.
constexpr std::int64_t minMemoryBudget = std::int64_t(1) << 20;
// A thread count above this is surely a typing error.
constexpr int maxThreads = 1024;

// Reads argv[1] .. argv[argc - 1] into `options`. Returns an empty string when the
// command line is sound, otherwise the one-line complaint (no program name, no newline).
std::string parseMeshOptions(int argc, const char* const* argv, MeshOptions& options);

// Whether the field is finite at every cell corner of the walk with this cell size.
// Cells so large that it overflows at their far corners give no surface, whatever
// the iso level.
bool fieldFiniteOnGrid(int surface, float cellSize);

bool isBinaryFormat(MeshFormat format);

// Reads a --labels list, "3,7,12" or with ranges "1-5,-3--1", into `labels`
// (ascending, each once). Returns "" or the complaint.
std::string readLabelList(const std::string& text, std::vector<std::int32_t>& labels);

// Reads a --memory size, bytes or a whole number with K, M, G or T (powers of 1024),
// into `bytes`. Returns "" or the complaint.
std::string readMemorySize(const std::string& text, std::int64_t& bytes);

// The --help text.
const char* meshUsage();
