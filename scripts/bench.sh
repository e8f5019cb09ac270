#!/usr/bin/env bash
# Builds the benchmarks (Release, in a folder of their own that needs no
# GoogleTest) and runs them on a private virtual X server, so the frame benchmarks
# have the viewer's window. Arguments go to the benchmark program, for example
# --benchmark_filter=MarchingPass.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh bench
build=build/bench
configure "$build" -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=ON
cmake --build "$build" --target marching-cubes-bench lattice-values
scripts/with-xvfb.sh "$build/bench/marching-cubes-bench" "$@"
