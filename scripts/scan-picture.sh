#!/usr/bin/env bash
# Makes docs/scan-mesh.png: a real scan's surface, straight from its NIfTI file. The
# scan is dipy's aniso_vox.nii.gz (Debian's python3-dipy ships it: an MR volume of a
# head's brain, 58 x 58 x 24 samples of 4 x 4 x 5 mm, int16, gzip); it is cut at 200
# with marching-cubes-mesh in the file's own RAS millimetres (its sform), and the mesh
# is rendered by VTK (Debian's python3-vtk9) on a private virtual X server, seen from
# the front left, the top of the head up.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh docs
scan=/usr/lib/python3/dist-packages/dipy/data/files/aniso_vox.nii.gz
if [[ ! -f "$scan" ]]; then
    echo "scan-picture.sh: $scan is missing (Debian package python3-dipy)" >&2
    exit 1
fi
if ! /usr/bin/python3 -c "import vtk" 2>/dev/null; then
    echo "scan-picture.sh: VTK's Python module is not installed (Debian package python3-vtk9)" >&2
    exit 1
fi
build=build/release
configure "$build" -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=OFF
cmake --build "$build" --target marching-cubes-mesh
work=$(mktemp -d "${TMPDIR:-/tmp}/mc-scan-picture.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/tools/marching-cubes-mesh" "$scan" --iso 200 --normals -o "$work/head.obj"

# RAS: the camera in front (+y) and to the left (-x) of the head, z up.
scripts/with-xvfb.sh /usr/bin/python3 scripts/render_mesh.py "$work/head.obj" docs/scan-mesh.png \
    --from -250 350 120 --zoom 1.4
echo docs/scan-mesh.png
