#!/usr/bin/env bash
# Renders the real viewer on a private virtual X server, drives it with real key
# events, and saves its pictures to docs/: the four surfaces, the wireframe, and
# the voxel view with lighting off.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target marching-cubes marching-cubes-drive
mkdir -p docs

scripts/with-xvfb.sh bash -c '
    set -eu
    build=$1
    drive() { "$build/support/x11/marching-cubes-drive" "$@"; }
    shoot() { # KEYS FILE: a fresh viewer, the keys typed into it, its picture saved
        "$build/marching-cubes" </dev/null >/dev/null &
        local viewer=$!
        local status=0
        drive --keys "$1" --pace 150 --png "docs/$2" || status=$?
        kill "$viewer" 2>/dev/null || true
        wait "$viewer" 2>/dev/null || true
        [ "$status" -eq 0 ] && echo "docs/$2"
        return "$status"
    }
    shoot ""     sphere.png
    shoot "s"    torus.png
    shoot "ss"   cone.png
    shoot "sss"  spindle.png
    shoot "sw"   torus-wireframe.png
    shoot "ml"   sphere-voxels.png
    shoot "mlss" cone-voxels.png
' snapshots "$build"
