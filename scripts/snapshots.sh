#!/usr/bin/env bash
# Renders the real viewer on a private virtual X server, drives it with real key
# events, and saves its pictures to docs/: the four surfaces, the wireframe, and
# the voxel view with lighting off.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh run
build=build/release
configure "$build" -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=OFF
cmake --build "$build" --target marching-cubes marching-cubes-drive
mkdir -p docs

scripts/with-xvfb.sh bash -c '
    set -eu
    source scripts/lib.sh
    shoot() { # KEYS FILE: a fresh viewer, the keys typed into it, its picture saved
        drive_viewer "$build" --keys "$1" --pace 150 --png "docs/$2"
        echo "docs/$2"
    }
    build=$1
    shoot ""     sphere.png
    shoot "s"    torus.png
    shoot "ss"   cone.png
    shoot "sss"  spindle.png
    shoot "sw"   torus-wireframe.png
    shoot "ml"   sphere-voxels.png
    shoot "mlss" cone-voxels.png
' snapshots "$build"
