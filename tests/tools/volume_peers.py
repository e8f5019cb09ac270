#!/usr/bin/python3
"""Writes volumes for the mesh tool's tests and scikit-image's meshes of them.

usage: volume_peers.py FOLDER

Into FOLDER go the volume reader's test files (tests/volume/make_volumes.py, an
independent NRRD writer on numpy), one volume more, a big-endian int16 ellipsoid,
and peers.txt: for each volume the mesh tool is compared on, one line

    NAME LEVEL VERTICES TRIANGLES AREA XMIN YMIN ZMIN XMAX YMAX ZMAX

from scikit-image's marching_cubes(..., method='lorensen') on the very same array,
its vertices taken from index to world coordinates through the file's origin and
space directions. LEVEL is the middle of the sample range unless the case names
one, as the tool takes it.
"""

import math
import os
import sys
import zlib

import numpy as np
from skimage.measure import marching_cubes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "volume"))
import make_volumes  # noqa: E402


def ellipsoid_int16():
    """A signed distance-like field, negative inside, in the thousands."""
    i, j, k = make_volumes.grid((18, 22, 26))
    x, y, z = (i - 12.5) / 9.0, (j - 10.5) / 7.0, (k - 8.5) / 6.0
    # The scale makes the middle of the range fall between two integers.
    return np.round(3001.0 * (np.sqrt(x * x + y * y + z * z) - 1.0)).astype(np.int16)


def fine_torus():
    """A torus of tube radius 18.5 samples, in float32 as a distance to the surface.

    The samples that lie within the tool's snap distance of the level 0 (1e-5 of the
    sample range) are moved just beyond it, by at most a thousandth of a sample
    spacing: scikit-image does not snap, so only then are the two meshes made of the
    same crossings."""
    i, j, k = make_volumes.grid((42, 122, 126))
    x, y, z = i - 62.5, j - 60.5, k - 20.5
    ring = np.sqrt(x * x + y * y) - 40.0
    distance = np.sqrt(ring * ring + z * z) - 18.5
    margin = 2e-5 * (distance.max() - distance.min())
    near = np.abs(distance) < margin
    distance[near] = np.where(distance[near] < 0.0, -margin, margin)
    return distance.astype(np.float32)


def scaled_balls(folder):
    """One ball at three scales of its values, in double: scale_1e-07.nrrd and so on.

    Its distance field is moved, at a few samples, to within 3e-6 of the value
    range from the level: those crossings snap onto their corners at every scale
    when the snap distance follows the range."""
    i, j, k = make_volumes.grid((16, 17, 18))
    x, y, z = i - 8.25, j - 7.75, k - 7.5
    distance = np.sqrt(x * x + y * y + z * z) - 5.2
    level = distance.min() / 2.0 + distance.max() / 2.0
    width = distance.max() - distance.min()
    nearest = np.argsort(np.abs(distance - level).ravel())[:6]
    flat = distance.ravel()
    flat[nearest] = level + 3e-6 * width * np.sign(flat[nearest] - level)
    # (At 1.5e307 the values span more than the largest double.)
    for scale in (1e-7, 1.0, 1e3, 1.5e307):
        make_volumes.volume(folder, "scale_%g.nrrd" % scale, distance * scale)


def nifti_peers(folder):
    """VTK's NIfTI reader gives the samples nibabel gives, for each NIfTI file the tool is
    compared on; Debian's anatomical.nii is linked into FOLDER to be read in place."""
    import nibabel as nib
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOImage import vtkNIFTIImageReader
    anatomical = os.path.join(folder, "anatomical.nii")
    if not os.path.lexists(anatomical):
        os.symlink(make_volumes.NIBABEL_DATA + "/anatomical.nii", anatomical)
    for name in ("anatomical.nii", "nifti_sform.nii", "nifti_scaled_big.nii.gz",
                 "nifti_qform_flipped.nii"):
        path = os.path.join(folder, name)
        reader = vtkNIFTIImageReader()
        reader.SetFileName(path)
        reader.Update()
        output = reader.GetOutput()
        nx, ny, nz = output.GetDimensions()
        theirs = vtk_to_numpy(output.GetPointData().GetScalars()).reshape(nz, ny, nx)
        ours = np.asanyarray(nib.load(path).dataobj.get_unscaled()).T
        if reader.GetQFac() < 0:
            # VTK reverses the slices of a file whose qfac is -1, to keep its frame
            # right-handed.
            ours = ours[::-1]
        if not np.array_equal(theirs, ours, equal_nan=True):
            sys.exit("volume_peers.py: VTK and nibabel read different samples from " + name)


def scan_twins(folder, ellipsoid):
    """A 16-bit ImageJ stack (tifffile) and a compressed MetaImage file in an oblique
    frame (a header written here, the samples by zlib), each beside its twin: the
    same samples on the same frame as NRRD, twin_NAME.nrrd. Their peers' cases, with
    the samples as tifffile's and VTK's readers give them."""
    import tifffile
    import vtk
    from vtk.util import numpy_support
    import tiff_metaimage_volumes as scans

    path = lambda name: os.path.join(folder, name)
    stack = (ellipsoid.astype(np.int32) + 20000).astype(np.uint16)
    # Pixels per micrometre and the slices' spacing in micrometres; the reader's
    # millimetres as it computes them.
    tifffile.imwrite(path("ellipsoid_imagej.tif"), stack, imagej=True, resolution=(4.0, 2.0),
                     metadata={"spacing": 1.5, "unit": "um", "axes": "ZYX"})
    tiff_axes = [[1.0 / 4.0 * 1.0 / 1000.0, 0.0, 0.0], [0.0, 1.0 / 2.0 * 1.0 / 1000.0, 0.0],
                 [0.0, 0.0, 1.5 * 1.0 / 1000.0]]
    make_volumes.volume(folder, "twin_ellipsoid_imagej.tif.nrrd", stack, directions=tiff_axes,
                        origin=(0.0, 0.0, 0.0))
    tiff_array = tifffile.imread(path("ellipsoid_imagej.tif"))

    matrix = scans.oblique_matrix()
    spacing = (0.5, 0.75, 1.25)
    origin = (12.5, -40.0, 7.25)
    meta_axes = scans.meta_axes(matrix, spacing)
    packed = zlib.compress(ellipsoid.astype("<i2").tobytes())
    with open(path("ellipsoid_oblique.mha"), "wb") as f:
        f.write(scans.meta_header(ellipsoid, compressed=True, matrix=matrix, offset=origin,
                                  spacing=spacing,
                                  extra="CompressedDataSize = %d\n" % len(packed)) + packed)
    make_volumes.volume(folder, "twin_ellipsoid_oblique.mha.nrrd", ellipsoid,
                        directions=meta_axes, origin=origin)
    reader = vtk.vtkMetaImageReader()
    reader.SetFileName(path("ellipsoid_oblique.mha"))
    reader.Update()
    meta_array = numpy_support.vtk_to_numpy(
        reader.GetOutput().GetPointData().GetScalars()).reshape(ellipsoid.shape)
    return [("ellipsoid_imagej.tif", tiff_array, None, (0.0, 0.0, 0.0), tiff_axes),
            ("ellipsoid_oblique.mha", meta_array, None, origin, meta_axes)]


def world_area_and_bounds(vertices, faces, origin, axes):
    # marching_cubes gives (k, j, i) for an array of numpy shape (k, j, i); the
    # file's first axis is i.
    index = vertices[:, ::-1].astype(np.float64)
    world = np.asarray(origin, dtype=np.float64) + index @ np.asarray(axes, dtype=np.float64)
    a, b, c = world[faces[:, 0]], world[faces[:, 1]], world[faces[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum()
    return area, world.min(axis=0), world.max(axis=0)


def nib_load(path):
    import nibabel as nib
    return nib.load(path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: volume_peers.py FOLDER")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    make_volumes.good_volumes(folder)
    make_volumes.bad_volumes(folder)
    make_volumes.nifti_volumes(folder)
    nifti_peers(folder)

    spacing = (0.5, 0.75, 1.25)
    diagonal = [[spacing[a] if c == a else 0.0 for c in range(3)] for a in range(3)]
    ellipsoid = ellipsoid_int16()
    make_volumes.volume(folder, "ellipsoid_int16_big.nrrd", ellipsoid, endian="big",
                        directions=diagonal, origin=(-4.0, 2.5, 10.0))

    scaled_balls(folder)
    # A ball with one sample that is not a number, inside its surface's cells: the
    # eight cells around that sample give no triangles.
    i, j, k = make_volumes.grid((7, 8, 9))
    holed = np.sqrt((i - 4.0) ** 2 + (j - 3.5) ** 2 + (k - 3.0) ** 2) - 2.6
    holed[3, 3, 2] = np.nan
    make_volumes.volume(folder, "ball_nan.nrrd", holed)
    # The same ball with an infinite sample on either side of its surface: minus
    # infinity inside (the values below the level are), plus infinity in a corner. The
    # cells around both are skipped like those around a NaN: 8 and 1.
    holed[3, 3, 2] = -np.inf
    holed[0, 0, 0] = np.inf
    make_volumes.volume(folder, "ball_inf.nrrd", holed)

    # Bytes of four values in a border of zeros: at each integer level many samples lie
    # exactly at it, as saddles, rings round a point and edges with the inside on both
    # sides; the surface stays inside the volume.
    ties = np.zeros((8, 9, 10), dtype=np.uint8)
    ties[1:-1, 1:-1, 1:-1] = np.random.default_rng(20270101).integers(0, 4, (6, 7, 8))
    make_volumes.volume(folder, "ties_uint8.nrrd", ties)

    # The ball_uint8 samples at the origin, far from it, and 1e39 times as large: a
    # float moves the far vertices by more than the tool allows and cannot hold the
    # large ones at all, a double holds both; the far ball is the one at the origin
    # moved. Set 1.7e308 away with a step of 1e307, its positions pass the largest
    # double.
    ball = make_volumes.ball((20, 30, 40), spacing)
    far = (1e7, 1e7, 1e7)
    huge = [[1e39 * v for v in row] for row in diagonal]
    make_volumes.volume(folder, "ball_origin_0.nrrd", ball, directions=diagonal,
                        origin=(0.0, 0.0, 0.0))
    make_volumes.volume(folder, "ball_origin_1e7.nrrd", ball, directions=diagonal, origin=far)
    make_volumes.volume(folder, "ball_spacing_1e39.nrrd", ball, directions=huge,
                        origin=(0.0, 0.0, 0.0))
    beyond = [[1e307, 0.0, 0.0]] + diagonal[1:]
    make_volumes.write_nrrd(os.path.join(folder, "bad_beyond_double.nrrd"), ball,
                            directions=beyond, origin=(1.7e308, 0.0, 0.0))

    # Rotated about z by 30 degrees and sheared, so every entry of every axis counts.
    c, s = math.cos(math.pi / 6.0), math.sin(math.pi / 6.0)
    oblique = [[0.9 * c, 0.9 * s, 0.0], [-1.1 * s, 1.1 * c, 0.05], [0.1, -0.2, 0.7]]
    torus = fine_torus()
    make_volumes.volume(folder, "torus_float_gzip.nrrd", torus, encoding="gzip",
                        directions=oblique, origin=(3.5, -2.25, 100.0))
    cases = scan_twins(folder, ellipsoid)
    cases += [
        # name, array, level (None: the middle of the range), origin, axes
        ("ball_uint8.nrrd", make_volumes.ball((20, 30, 40), spacing), None,
         (-9.75, -10.875, -11.875), diagonal),
        ("torus_float_gzip.nrrd", torus, 0.0, (3.5, -2.25, 100.0), oblique),
        ("ellipsoid_int16_big.nrrd", ellipsoid, None, (-4.0, 2.5, 10.0), diagonal),
        ("ball_origin_1e7.nrrd", ball, None, far, diagonal),
        ("ball_spacing_1e39.nrrd", ball, None, (0.0, 0.0, 0.0), huge),
    ]
    # NIfTI, in the world frame the standard defines (nibabel's affine for the sform):
    # a real scan, and scaled big-endian int16 waves in a gzip stream, in an oblique sform.
    for name in ("anatomical.nii", "nifti_scaled_big.nii.gz"):
        image = nib_load(os.path.join(folder, name))
        affine, _ = make_volumes.nifti_frame(image.header)
        values = np.asanyarray(image.dataobj).astype(np.float64).T
        cases.append((name, values, None, [float(affine[c, 3]) for c in range(3)],
                      [[float(affine[c, a]) for c in range(3)] for a in range(3)]))
    with open(os.path.join(folder, "peers.txt"), "w") as out:
        for name, array, level, origin, axes in cases:
            values = array.astype(np.float64)
            if level is None:
                level = values.min() / 2.0 + values.max() / 2.0
            # No sample within the tool's snap distance of the level, or the meshes
            # would differ by design.
            snap = 1e-5 * (values.max() - values.min())
            if np.abs(values - level).min() < snap:
                sys.exit("volume_peers.py: %s has samples within %g of the level" % (name, snap))
            vertices, faces, _, _ = marching_cubes(values, level, method="lorensen",
                                                   allow_degenerate=False)
            area, low, high = world_area_and_bounds(vertices, faces, origin, axes)
            out.write("%s %r %d %d %r %s %s\n" % (name, float(level), len(vertices), len(faces),
                                                  float(area),
                                               " ".join(repr(float(v)) for v in low),
                                               " ".join(repr(float(v)) for v in high)))


if __name__ == "__main__":
    main()
