#!/usr/bin/python3
"""Writes DICOM series for the mesh tool's tests, their NRRD twins and scikit-image's
meshes of them, all from what pydicom reads back.

usage: dicom_peers.py FOLDER

Into FOLDER go the series of tests/volume/make_dicom.py (written by pydicom). Each
case is then read back with pydicom alone: its files, the slices sorted by their
ImagePositionPatient along the normal of ImageOrientationPatient, the pixel arrays
rescaled as RescaleSlope and RescaleIntercept (or RT Dose's DoseGridScaling) say,
and the frame taken from those attributes and PixelSpacing. For each case:

  NAME.nrrd      the same samples (float64) on the same frame, written as NRRD by
                 tests/volume/make_volumes.py; only where the slices are evenly
                 spaced, which NRRD's frame can say
  NAME.vertices  scikit-image's vertices in world coordinates, float64 x y z each
and one line in peers.txt:

    NAME LEVEL VERTICES TRIANGLES AREA XMIN YMIN ZMIN XMAX YMAX ZMAX

from marching_cubes(..., method='lorensen', allow_degenerate=False) on the array at
the middle of its value range, its index vertices taken to world coordinates through
pydicom's frame: the slice positions along the normal where the spacing is uneven.
"""

import os
import sys

import numpy as np
import pydicom
from skimage.measure import marching_cubes

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "volume"))
import make_dicom  # noqa: E402
import make_volumes  # noqa: E402


def frames_of(path):
    """(position, pixels, slope, intercept) per frame of a DICOM file or folder, and
    the orientation and pixel spacing, as pydicom reads them."""
    frames = []
    files = [path] if os.path.isfile(path) else [
        os.path.join(path, n) for n in sorted(os.listdir(path))]
    for name in files:
        try:
            ds = pydicom.dcmread(name)
        except pydicom.errors.InvalidDicomError:
            continue
        if "PixelData" not in ds:
            continue
        pixels = ds.pixel_array
        if "PerFrameFunctionalGroupsSequence" in ds:
            shared = ds.SharedFunctionalGroupsSequence[0]
            orientation = shared.PlaneOrientationSequence[0].ImageOrientationPatient
            spacing = shared.PixelMeasuresSequence[0].PixelSpacing
            transform = shared.PixelValueTransformationSequence[0]
            for f, item in enumerate(ds.PerFrameFunctionalGroupsSequence):
                position = item.PlanePositionSequence[0].ImagePositionPatient
                frames.append((position, pixels[f], transform.RescaleSlope,
                               transform.RescaleIntercept))
        elif "GridFrameOffsetVector" in ds:
            orientation, spacing = ds.ImageOrientationPatient, ds.PixelSpacing
            o = [float(v) for v in orientation]
            n = make_dicom.unit_normal(o[:3], o[3:])
            ipp = [float(v) for v in ds.ImagePositionPatient]
            offsets = [float(v) for v in ds.GridFrameOffsetVector]
            for f, g in enumerate(offsets):
                position = [ipp[c] + (g - offsets[0]) * n[c] for c in range(3)]
                frames.append((position, pixels[f], float(ds.DoseGridScaling), 0.0))
        else:
            orientation, spacing = ds.ImageOrientationPatient, ds.PixelSpacing
            frames.append((ds.ImagePositionPatient, pixels, ds.get("RescaleSlope", 1.0),
                           ds.get("RescaleIntercept", 0.0)))
    return frames, [float(v) for v in orientation], [float(v) for v in spacing]


def volume_of(path):
    frames, o, spacing = frames_of(path)
    row, column = o[:3], o[3:]
    n = make_dicom.unit_normal(row, column)
    frames.sort(key=lambda f: make_dicom.dot([float(v) for v in f[0]], n))
    values = np.stack([f[1].astype(np.float64) * float(f[2]) + float(f[3]) for f in frames])
    p = [[float(v) for v in f[0]] for f in frames]
    along = [make_dicom.dot(q, n) for q in p]
    steps = len(p) - 1
    mean = (along[-1] - along[0]) / steps
    even = all(abs((along[k] - along[0]) - k * mean) <= 1e-6 * mean for k in range(len(p)))
    axes = [[row[c] * spacing[1] for c in range(3)], [column[c] * spacing[0] for c in range(3)],
            [(p[-1][c] - p[0][c]) / steps for c in range(3)]]
    coordinates = None if even else [a - along[0] for a in along]
    if not even:
        axes[2] = n
    return values, p[0], axes, coordinates


def world(vertices, origin, axes, coordinates):
    # marching_cubes gives (k, j, i) for an array of numpy shape (k, j, i).
    index = vertices[:, ::-1].astype(np.float64)
    if coordinates is not None:
        k = index[:, 2]
        low = np.minimum(np.floor(k).astype(int), len(coordinates) - 2)
        c = np.asarray(coordinates)
        index[:, 2] = c[low] + (k - low) * (c[low + 1] - c[low])
    return np.asarray(origin) + index @ np.asarray(axes, dtype=np.float64)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: dicom_peers.py FOLDER")
    folder = sys.argv[1]
    make_dicom.good_series(folder)
    with open(os.path.join(folder, "peers.txt"), "w") as out:
        for name in ("oblique", "enhanced.dcm", "tilted", "uneven", "pydicom_rtdose.dcm"):
            values, origin, axes, coordinates = volume_of(os.path.join(folder, name))
            if coordinates is None:
                make_volumes.write_nrrd(os.path.join(folder, name + ".nrrd"), values,
                                        directions=axes, origin=origin)
            level = values.min() / 2.0 + values.max() / 2.0
            snap = 1e-5 * (values.max() - values.min())
            if np.abs(values - level).min() < snap:
                sys.exit("dicom_peers.py: %s has samples within %g of the level" % (name, snap))
            vertices, faces, _, _ = marching_cubes(values, level, method="lorensen",
                                                   allow_degenerate=False)
            w = world(vertices, origin, axes, coordinates)
            w.astype("<f8").tofile(os.path.join(folder, name + ".vertices"))
            a, b, c = w[faces[:, 0]], w[faces[:, 1]], w[faces[:, 2]]
            area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum()
            out.write("%s %r %d %d %r %s %s\n" % (
                name, float(level), len(w), len(faces), float(area),
                " ".join(repr(float(v)) for v in w.min(axis=0)),
                " ".join(repr(float(v)) for v in w.max(axis=0))))


if __name__ == "__main__":
    main()
