// The lattice runs that do not hold their samples and their mesh whole: a volume (or
// a built-in field's lattice) larger than the memory budget, read a window of planes
// at a time, and a run shared out among the ranks mpirun started. Both give the bytes
// the in-memory run gives.
#pragma once

#include "tools/mesh_options.h"
#include "tools/ranks.h"

#include <cstdint>

// The bytes a run's samples take: a volume's as the file stores them (-1 when it
// cannot be opened, or its format cannot give its planes in order: the in-memory run
// then reads it, or refuses it in its own words); a built-in field's lattice as
// doubles when the request gives --memory, else 0 (its samples are computed a plane
// at a time, never held).
std::int64_t sampleBytes(const MeshOptions& request);

// Whether the run is streamed: a lattice run (volume or --watertight, not --labels)
// whose samples take more than half of `budget`, or more than a volume held whole may.
bool streams(const MeshOptions& request, std::int64_t samples, std::int64_t budget);

// The run of one process, streamed within `budget` bytes. Throws Failure.
void streamedRun(const MeshOptions& request, std::int64_t budget);

// The run of one rank of several: each takes a range of the planes, reads only those
// (and the two past each end that its cells depend on), and writes its part of the
// one output file. Throws Failure on every rank alike; only rank 0's is printed.
void rankedRun(const MeshOptions& request, std::int64_t budget, Ranks& ranks);
