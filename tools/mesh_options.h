// The command line of marching-cubes-mesh: what it asks for, checked in full
// before any work is done or any file is touched.
#pragma once

#include <cstdint>
#include <string>

enum class MeshFormat { Obj, Ply, Stl };

struct MeshOptions {
    int surface = 0;
    std::string surfaceName;
    MeshFormat format = MeshFormat::Obj;
    // Empty for standard output.
    std::string output;
    bool weld = false;
    bool stats = false;
    bool help = false;
    float cellSize = 0.05f;
    double isoLevel = 0.0;
};

// More cells than this would take minutes and gigabytes; the default grid has 68921.
constexpr std::int64_t maxMeshCells = 100000000;

// Reads argv[1] .. argv[argc - 1] into `options`. Returns an empty string when the
// command line is sound, otherwise the one-line complaint (no program name, no newline).
std::string parseMeshOptions(int argc, const char* const* argv, MeshOptions& options);

bool isBinaryFormat(MeshFormat format);

// The --help text.
const char* meshUsage();
