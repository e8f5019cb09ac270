// The volumes the extraction is timed on: a dense surface (a gyroid, triply periodic,
// about 1.5 million triangles over 32.8 million cells at 321^3 points) and a sparse
// one (a sphere, 0.6 million triangles there), as float32 raw NRRD files such as a
// scanner's float volumes are.
#pragma once

#include <string>

enum class BenchSurface { Gyroid, Sphere };

// The surface named "gyroid" or "sphere"; false for any other name.
bool benchSurfaceNamed(const std::string& name, BenchSurface& surface);

// Whether this machine stores its numbers least significant byte first, as the
// benchmarks' NRRD headers say.
bool hostIsLittleEndian();

// Writes the volume of `surface` at `points` points per axis (at least 2) to `path`
// as a float32 raw NRRD in the host's byte order, unit spacing, its surface at level
// 0: the values are computed in double and rounded once to float. Returns an empty
// string, or what went wrong.
std::string writeBenchVolume(BenchSurface surface, int points, const std::string& path);
