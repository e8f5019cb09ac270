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

scripts/with-xvfb.sh /usr/bin/python3 - "$work/head.obj" docs/scan-mesh.png <<'PY'
import sys
import vtk
reader = vtk.vtkOBJReader()
reader.SetFileName(sys.argv[1])
mapper = vtk.vtkPolyDataMapper()
mapper.SetInputConnection(reader.GetOutputPort())
actor = vtk.vtkActor()
actor.SetMapper(mapper)
actor.GetProperty().SetColor(0.85, 0.62, 0.42)
actor.GetProperty().SetSpecular(0.3)
actor.GetProperty().SetSpecularPower(30)
renderer = vtk.vtkRenderer()
renderer.AddActor(actor)
renderer.SetBackground(1.0, 1.0, 1.0)
window = vtk.vtkRenderWindow()
window.SetOffScreenRendering(1)
window.AddRenderer(renderer)
window.SetSize(640, 480)
# RAS: the camera in front (+y) and to the left (-x) of the head, z up.
renderer.ResetCamera()
camera = renderer.GetActiveCamera()
focal = camera.GetFocalPoint()
camera.SetPosition(focal[0] - 250.0, focal[1] + 350.0, focal[2] + 120.0)
camera.SetViewUp(0.0, 0.0, 1.0)
renderer.ResetCamera()
camera.Zoom(1.4)
window.Render()
shot = vtk.vtkWindowToImageFilter()
shot.SetInput(window)
shot.Update()
writer = vtk.vtkPNGWriter()
writer.SetFileName(sys.argv[2])
writer.SetInputConnection(shot.GetOutputPort())
writer.Write()
PY
echo docs/scan-mesh.png
