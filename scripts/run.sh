#!/usr/bin/env bash
# Builds the viewer (Release) and starts it. With no display, or one that does not
# answer, it runs the viewer on a private virtual X server instead, saves its first
# frame as a PNG, prints the path and stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh run
build=build/release
configure "$build" -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=OFF
cmake --build "$build"

if [[ -n "${DISPLAY:-}" ]]; then
    if display_answers "$build"; then
        exec "$build/marching-cubes" "$@"
    fi
    echo "DISPLAY=$DISPLAY does not answer: using a private virtual X server instead." >&2
fi

shot="$PWD/$build/first-frame.png"
scripts/with-xvfb.sh bash -c 'source scripts/lib.sh && drive_viewer "$1" --png "$2"' \
    run-viewer "$build" "$shot"
echo "The viewer ran on a private virtual X server. Its first frame: $shot"
