#!/usr/bin/env bash
# Builds the viewer (Release) and starts it. With no display it runs the viewer on
# a private virtual X server instead, saves its first frame as a PNG, prints the
# path and stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF \
    -DMC_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"

if [[ -n "${DISPLAY:-}" ]]; then
    exec "$build/marching-cubes" "$@"
fi

shot="$PWD/$build/first-frame.png"
scripts/with-xvfb.sh bash -c '
    set -u
    "$1/marching-cubes" </dev/null >/dev/null &
    viewer=$!
    status=0
    "$1/support/x11/marching-cubes-drive" --png "$2" || status=$?
    kill "$viewer" 2>/dev/null || true
    wait "$viewer" 2>/dev/null || true
    exit "$status"
' run-viewer "$build" "$shot"
echo "No display: the viewer ran on a virtual X server. Its first frame: $shot"
