// What the extraction benchmarks share: one family of names,
// BM_Extract/<mode>/<cells>/threads:<n>, the thread counts they run on, the sphere's
// lattice at a given cell count, the floor of a lattice and the time per cell.
#pragma once

#include "extract/lattice_pass.h"
#include "field/builtin_lattice.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One thread and every core; with 2, 4 and 8 between them for the speed-up table.
std::vector<int> extractThreadCounts(bool withSteps);

// Registers `run(state, cells, threads)` as BM_Extract/<mode>/<cells>/threads:<n> for
// 160^3 and 320^3 cells and every count of extractThreadCounts(withSteps).
void registerExtract(const std::string& mode, bool withSteps,
                     const std::function<void(benchmark::State&, int, int)>& run);

// The built-in lattice whose walk over the box has exactly n cells per axis.
LatticeGeometry sphereLatticeOf(int n);

// What no extraction of a lattice can avoid, on one thread: every lattice point
// sampled once, plane by plane with two planes live, and every cell classified from
// its eight corners; nothing stored.
void latticeFloor(benchmark::State& state, const LatticeGeometry& geometry,
                  const PlaneSampler& sample);

// Time per cell: the inverse of the cell rate, printed with its SI prefix (n for ns).
void setPerCell(benchmark::State& state, std::int64_t cells);
