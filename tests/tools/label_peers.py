#!/usr/bin/python3
"""Writes a random label map for the mesh tool's tests and VTK's figures of its labels.

usage: label_peers.py FOLDER

Into FOLDER go map.nrrd (int16 samples, written here byte by byte with numpy: blobs
round random seeds, a plate one sample thick, a rod one sample wide and a single
sample) and peers.txt, one line a label:

    LABEL VOXELS SHARE MIXED BORDER AREA

VOXELS is the label's number of samples; SHARE their share of the tetrahedra of the
cube diagonal triangulation (every cube between samples cut into six round its
diagonal from (0,0,0) to (1,1,1)), a quarter of each tetrahedron per corner, in
cells; MIXED the number of those tetrahedra that hold the label and another one;
BORDER 1 if the label has a sample on the volume's border, else 0; AREA the area of
vtkDiscreteMarchingCubes' surface of that label alone, extracted from the map padded
with background one label at a time, so that it is closed, then cut off at the
volume's boundary planes and capped there by vtkClipClosedSurface, as the tool's is.
"""

import os
import sys

import numpy as np
from vtkmodules.util import numpy_support
from vtkmodules.vtkCommonDataModel import vtkImageData, vtkPlane, vtkPlaneCollection
from vtkmodules.vtkFiltersCore import vtkMassProperties
from vtkmodules.vtkFiltersGeneral import vtkClipClosedSurface, vtkDiscreteMarchingCubes

SIZE = (23, 19, 27)  # x, y, z


def label_map():
    rng = np.random.default_rng(22)
    nx, ny, nz = SIZE
    z, y, x = np.mgrid[0:nz, 0:ny, 0:nx].astype(np.float64)
    seeds = rng.uniform(0, 1, (14, 3)) * np.array([nx, ny, nz])
    distance = np.stack([(x - s[0]) ** 2 + (y - s[1]) ** 2 + (z - s[2]) ** 2 for s in seeds])
    labels = (np.argmin(distance, axis=0) + 1).astype(np.int16)  # z, y, x
    labels[(x + 2 * y + z) < 9] = 0
    labels[:, :, 7] = 40                 # a plate one sample thick
    labels[13, 4, :] = 41                # a rod one sample wide
    labels[5, 15, 18] = 42               # a single sample
    return labels


def write_nrrd(path, labels):
    nz, ny, nx = labels.shape
    header = ("NRRD0004\ntype: int16\ndimension: 3\nsizes: %d %d %d\n"
              "spacings: 1 1 1\nencoding: raw\nendian: little\n\n" % (nx, ny, nz))
    with open(path, "wb") as f:
        f.write(header.encode() + labels.astype("<i2").tobytes())


def tetrahedra(labels, label):
    """The label's share of the tetrahedra of the cubes between samples, in cells, and
    the number of those tetrahedra holding `label` and another label."""
    nz, ny, nx = labels.shape

    def corner(c):
        dx, dy, dz = c & 1, (c >> 1) & 1, (c >> 2) & 1
        return labels[dz:nz - 1 + dz, dy:ny - 1 + dy, dx:nx - 1 + dx] == label

    corners = [corner(c) for c in range(8)]
    share = 0
    count = 0
    for t in ((0, 1, 3, 7), (0, 1, 5, 7), (0, 2, 3, 7), (0, 2, 6, 7), (0, 4, 5, 7), (0, 4, 6, 7)):
        mine = sum(corners[c].astype(np.int64) for c in t)
        share += int(mine.sum())
        count += int(np.count_nonzero((mine > 0) & (mine < 4)))
    return share / 24.0, count


def vtk_area(padded, label):
    image = vtkImageData()
    nz, ny, nx = padded.shape
    image.SetDimensions(nx, ny, nz)
    image.SetOrigin(-1.0, -1.0, -1.0)
    image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(padded.ravel(), deep=True))
    cubes = vtkDiscreteMarchingCubes()
    cubes.SetInputData(image)
    cubes.SetValue(0, float(label))
    cubes.ComputeNormalsOff()
    # The volume's six boundary planes, each keeping the side of the samples.
    planes = vtkPlaneCollection()
    for axis, high in enumerate((nx - 3, ny - 3, nz - 3)):
        for at, facing in ((0.0, 1.0), (float(high), -1.0)):
            origin = [0.0, 0.0, 0.0]
            normal = [0.0, 0.0, 0.0]
            origin[axis] = at
            normal[axis] = facing
            plane = vtkPlane()
            plane.SetOrigin(origin)
            plane.SetNormal(normal)
            planes.AddItem(plane)
    clipped = vtkClipClosedSurface()
    clipped.SetInputConnection(cubes.GetOutputPort())
    clipped.SetClippingPlanes(planes)
    mass = vtkMassProperties()
    mass.SetInputConnection(clipped.GetOutputPort())
    mass.Update()
    return mass.GetSurfaceArea()


def main():
    folder = sys.argv[1]
    labels = label_map()
    write_nrrd(os.path.join(folder, "map.nrrd"), labels)
    padded = np.pad(labels, 1).astype(np.int32)
    lines = []
    inner = labels[1:-1, 1:-1, 1:-1]
    for label in np.unique(labels):
        if label == 0:
            continue
        share, mixed = tetrahedra(labels, label)
        count = np.count_nonzero(labels == label)
        border = 1 if np.count_nonzero(inner == label) < count else 0
        lines.append("%d %d %.17g %d %d %.17g\n" % (label, count, share, mixed, border,
                                                    vtk_area(padded, label)))
    with open(os.path.join(folder, "peers.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
