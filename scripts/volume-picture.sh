#!/usr/bin/env bash
# Makes docs/volume-mesh.png: a volume of raw samples (numpy) is given a NRRD header
# with teem's unu make, as the README shows, its surface is extracted with
# marching-cubes-mesh --normals, and the mesh is rendered by VTK (Debian's
# python3-vtk9) on a private virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh docs
if ! /usr/bin/python3 -c "import vtk" 2>/dev/null; then
    echo "volume-picture.sh: VTK's Python module is not installed (Debian package python3-vtk9)" >&2
    exit 1
fi
build=build/release
configure "$build" -DCMAKE_BUILD_TYPE=Release -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=OFF
cmake --build "$build" --target marching-cubes-mesh
unu=$(command -v teem-unu || command -v unu)
work=$(mktemp -d "${TMPDIR:-/tmp}/mc-volume-picture.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Three blended blobs and a hole drilled through them, as 16-bit samples with a
# slice spacing twice the pixel spacing, the way a scanner writes them.
/usr/bin/python3 - "$work/blobs.raw" <<'PY'
import sys
import numpy as np
k, j, i = np.meshgrid(np.arange(60), np.arange(96), np.arange(96), indexing="ij")
x, y, z = (i - 47.5) * 0.5, (j - 47.5) * 0.5, (k - 29.5) * 1.0
field = np.zeros(x.shape)
for cx, cy, cz, r in ((-8.0, -3.0, 0.0, 9.0), (8.0, -3.0, 2.0, 8.0), (0.0, 10.0, -3.0, 7.5)):
    field += np.exp(-((x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2) / (r * r))
field *= 1.0 - np.exp(-((np.hypot(x, z + 2.0) / 4.5) ** 4))
(field * 1000.0).astype("<u2").tofile(sys.argv[1])
PY
# unu names the data file in the header as it was given: relative, beside the header.
(cd "$work" && "$unu" make -i blobs.raw -t uint16 -e raw -en little -s 96 96 60 \
    -sp 0.5 0.5 1.0 -h -o blobs.nhdr)
"$build/tools/marching-cubes-mesh" "$work/blobs.nhdr" --iso 400 --normals -o "$work/blobs.obj"

scripts/with-xvfb.sh /usr/bin/python3 scripts/render_mesh.py "$work/blobs.obj" docs/volume-mesh.png \
    --elevation -70 --azimuth 30 --zoom 1.3
echo docs/volume-mesh.png
