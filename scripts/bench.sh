#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them on a private virtual X server, so
# the frame benchmarks have the viewer's window. Arguments go to the benchmark
# program, for example --benchmark_filter=MarchingPass.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
build=build/tests
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=ON -DMC_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target marching-cubes-bench
scripts/with-xvfb.sh "$build/bench/marching-cubes-bench" "$@"
