#!/usr/bin/python3
"""Renders a mesh file (OBJ) to a PNG with VTK, off screen, for the README's pictures.

    render_mesh.py MESH.obj PICTURE.png [--elevation DEG] [--azimuth DEG]
                   [--from DX DY DZ] [--zoom Z]

--from puts the camera at that offset from the mesh's centre, z up; --elevation and
--azimuth turn it from where it is; the view is then fitted to the mesh and zoomed.
Run it on a display (scripts/with-xvfb.sh gives a private one).
"""

import argparse

import vtk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mesh")
    parser.add_argument("picture")
    parser.add_argument("--elevation", type=float, default=0.0)
    parser.add_argument("--azimuth", type=float, default=0.0)
    parser.add_argument("--from", dest="offset", type=float, nargs=3)
    parser.add_argument("--zoom", type=float, default=1.0)
    options = parser.parse_args()

    reader = vtk.vtkOBJReader()
    reader.SetFileName(options.mesh)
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
    camera = renderer.GetActiveCamera()
    if options.offset:
        renderer.ResetCamera()
        focal = camera.GetFocalPoint()
        camera.SetPosition(*(f + d for f, d in zip(focal, options.offset)))
        camera.SetViewUp(0.0, 0.0, 1.0)
    if options.elevation:
        camera.Elevation(options.elevation)
    if options.azimuth:
        camera.Azimuth(options.azimuth)
    renderer.ResetCamera()
    camera.Zoom(options.zoom)
    window.Render()
    shot = vtk.vtkWindowToImageFilter()
    shot.SetInput(window)
    shot.Update()
    writer = vtk.vtkPNGWriter()
    writer.SetFileName(options.picture)
    writer.SetInputConnection(shot.GetOutputPort())
    writer.Write()


if __name__ == "__main__":
    main()
