#!/usr/bin/python3
"""Writes the DICOM series the volume reader's tests read, with pydicom.

Each series is a folder of single-frame slice files under FOLDER/dicom (or one
multi-frame file), written by pydicom from numpy samples, so the reader is checked
against a writer that shares nothing with it. Beside each good one, NAME.expect and
NAME.f64 record what the reader must give, as tests/volume/make_volumes.py does for
NRRD files: the samples in the order of the sorted slices (as the file means them:
rescaled), and the frame computed here from the very decimal text written. Folders
and files named bad_* are refused. pydicom's own test files are linked in, read in
place.
"""

import os
import random
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

PYDICOM_FILES = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")

CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"
ENHANCED_CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2.1"


def ds_text(value):
    """A decimal string of at most 16 characters, as DICOM's DS holds."""
    text = "%.10g" % value
    assert len(text) <= 16
    return text


def numbers(texts):
    return [float(t) for t in texts]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def dot(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def unit_normal(row, column):
    n = cross(row, column)
    length = float(np.linalg.norm(n))
    return [v / length for v in n]


def dataset(series_uid, description, rows, columns, stored_dtype, bits_stored=None,
            sop_class=CT_IMAGE):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "CT"
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.8.498.1"
    ds.SeriesInstanceUID = series_uid
    ds.SeriesDescription = description
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = rows
    ds.Columns = columns
    bits = np.dtype(stored_dtype).itemsize * 8
    ds.BitsAllocated = bits
    ds.BitsStored = bits if bits_stored is None else bits_stored
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 1 if np.dtype(stored_dtype).kind == "i" else 0
    return ds


def save(ds, path):
    ds.save_as(path, write_like_original=False)


def write_slice(path, plane, series_uid, description, position, orientation, spacing,
                slope=None, intercept=None, bits_stored=None, raw=None):
    """One slice file: `plane` of numpy shape (rows, columns); the texts as given."""
    ds = dataset(series_uid, description, plane.shape[0], plane.shape[1], plane.dtype,
                 bits_stored)
    ds.ImagePositionPatient = list(position)
    ds.ImageOrientationPatient = list(orientation)
    ds.PixelSpacing = list(spacing)
    if slope is not None:
        ds.RescaleSlope = slope
        ds.RescaleIntercept = intercept
    ds.PixelData = (plane.astype(plane.dtype.newbyteorder("<")).tobytes()
                    if raw is None else raw)
    save(ds, path)


class Series:
    """A series: its samples (numpy shape (slices, rows, columns)), the texts of its
    frame, and each slice's position text; written in a shuffled order."""

    def __init__(self, samples, orientation, spacing, positions, description="AXIAL",
                 uid=None, slopes=None, intercepts=None, bits_stored=None):
        self.samples = samples
        self.orientation = [ds_text(v) for v in orientation]
        self.spacing = [ds_text(v) for v in spacing]
        self.positions = [[ds_text(v) for v in p] for p in positions]
        self.description = description
        self.uid = uid or generate_uid()
        self.slopes = slopes
        self.intercepts = intercepts
        self.bits_stored = bits_stored

    def write(self, folder, seed, stored=None):
        os.makedirs(folder, exist_ok=True)
        order = list(range(len(self.positions)))
        random.Random(seed).shuffle(order)
        for n, k in enumerate(order):
            plane = self.samples[k] if stored is None else stored[k]
            slope = None if self.slopes is None else ds_text(self.slopes[k])
            intercept = None if self.intercepts is None else ds_text(self.intercepts[k])
            write_slice(os.path.join(folder, "IM%04d" % (997 * n % 1009)), plane, self.uid,
                        self.description, self.positions[k], self.orientation, self.spacing,
                        slope, intercept, self.bits_stored)

    def values(self):
        """The samples as the files mean them, in float64."""
        out = self.samples.astype(np.float64)
        if self.slopes is not None:
            for k in range(out.shape[0]):
                out[k] = out[k] * float(ds_text(self.slopes[k])) + float(
                    ds_text(self.intercepts[k]))
        return out

    def frame(self):
        """origin, axes and each slice's coordinate along axes[2], and whether the
        spacing is even, from the texts as the reader parses them."""
        o = numbers(self.orientation)
        row, column = o[:3], o[3:]
        sp = numbers(self.spacing)
        n = unit_normal(row, column)
        p = [numbers(q) for q in self.positions]
        along = [dot(q, n) for q in p]
        first, last = p[0], p[-1]
        steps = len(p) - 1
        line = [last[c] - first[c] for c in range(3)]
        span = along[-1] - along[0]
        mean = span / steps
        even = all(abs((along[k] - along[0]) - k * mean) <= 1e-6 * mean for k in range(len(p)))
        axes = [[row[c] * sp[1] for c in range(3)], [column[c] * sp[0] for c in range(3)]]
        across = [line[c] - dot(line, n) * n[c] for c in range(3)]
        sheared = float(np.linalg.norm(across)) > 1e-3 * min(sp)
        if even:
            axes.append([line[c] / steps for c in range(3)])
            coordinates = [float(k) for k in range(len(p))]
        else:
            axes.append([line[c] / span for c in range(3)] if sheared else n)
            coordinates = [a - along[0] for a in along]
        return first, axes, coordinates, even, [sp[1], sp[0], mean]


def vtk_samples(folder, name):
    """The samples VTK's vtkDICOMImageReader reads from a series' folder, in NAME.vtk.f64:
    its rows bottom-up and its slices from the last brought to the reader's order."""
    import vtk
    from vtk.util import numpy_support
    vtk.vtkObject.GlobalWarningDisplayOff()
    reader = vtk.vtkDICOMImageReader()
    reader.SetDirectoryName(os.path.join(folder, name))
    reader.Update()
    image = reader.GetOutput()
    values = numpy_support.vtk_to_numpy(image.GetPointData().GetScalars()).reshape(
        image.GetDimensions()[::-1]).astype(np.float64)
    values = values[::-1, ::-1, :] * reader.GetRescaleSlope() + reader.GetRescaleOffset()
    values.ravel().astype("<f8").tofile(os.path.join(folder, name + ".vtk.f64"))


def record(folder, name, series, type_name, encoding="raw"):
    values = series.values()
    values.ravel().astype("<f8").tofile(os.path.join(folder, name + ".f64"))
    origin, axes, coordinates, _, spacing = series.frame()
    itemsize = series.samples.dtype.itemsize
    lines = [
        "type " + type_name,
        "size %d %d %d" % (values.shape[2], values.shape[1], values.shape[0]),
        "encoding " + encoding,
        "endian " + ("little" if itemsize > 1 and encoding in ("raw", "deflate") else "-"),
        "origin " + " ".join(repr(v) for v in origin),
        "axes " + " ".join(repr(v) for a in axes for v in a),
        "spacing " + " ".join(repr(v) for v in spacing),
        "coordinates " + " ".join(repr(v) for v in coordinates),
        "minimum " + repr(float(values.min())),
        "maximum " + repr(float(values.max())),
        "nan 0",
        "infinite 0",
    ]
    with open(os.path.join(folder, name + ".expect"), "w") as f:
        f.write("\n".join(lines) + "\n")


def ball(shape, centre, radius, low, high, dtype):
    k, j, i = np.meshgrid(*[np.arange(s, dtype=np.float64) for s in shape], indexing="ij")
    d = np.sqrt((i - centre[2]) ** 2 + (j - centre[1]) ** 2 + (k - centre[0]) ** 2)
    values = np.clip(np.round(low + (high - low) * (radius + 1.0 - d) / 2.0), low, high)
    out = values.astype(dtype)
    # An odd sum of the extremes: the middle of the range lies between two integers, so
    # no sample is within the snap distance of the default level. (The brightest
    # sample, deep inside, made one brighter.)
    if (int(out.max()) + int(out.min())) % 2 == 0:
        out.flat[int(np.argmax(out))] += 1
    return out


def positions(origin, steps):
    """Positions from `origin`, each the one before plus its step vector."""
    out = [list(origin)]
    for step in steps:
        out.append([out[-1][c] + step[c] for c in range(3)])
    return out


AXIAL = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)


def oblique():
    c30, s30 = np.cos(np.pi / 6.0), np.sin(np.pi / 6.0)
    c20, s20 = np.cos(np.pi / 9.0), np.sin(np.pi / 9.0)
    row = (c30, s30, 0.0)
    column = (-s30 * c20, c30 * c20, s20)
    n = unit_normal(row, column)
    shape = (10, 14, 12)
    samples = ball(shape, (4.5, 6.8, 5.2), 3.6, -1000, 1400, np.int16)
    return Series(samples, row + column, (0.8, 0.7),
                  positions((-20.5, 13.25, 40.0), [[1.5 * v for v in n]] * (shape[0] - 1)),
                  "OBLIQUE HU", slopes=[1.0] * shape[0], intercepts=[-1024.0] * shape[0])


def uneven():
    shape = (9, 12, 11)
    gaps = [2.0, 2.5, 2.0, 2.25, 2.5, 2.0, 2.75, 2.0]
    samples = ball(shape, (4.2, 5.5, 5.0), 3.2, 0, 900, np.uint16)
    return Series(samples, AXIAL, (0.9, 0.6), positions((5.0, -7.5, -30.0),
                                                       [[0.0, 0.0, g] for g in gaps]),
                  "UNEVEN")


def per_slice():
    shape = (8, 10, 9)
    samples = ball(shape, (3.6, 4.5, 4.1), 2.9, 10, 4000, np.uint16)
    slopes = [0.25 + 0.125 * k for k in range(shape[0])]
    return Series(samples, AXIAL, (2.0, 2.0),
                  positions((0.0, 0.0, 0.0), [[0.0, 0.0, 3.0]] * (shape[0] - 1)), "PET",
                  slopes=slopes, intercepts=[0.5 * k for k in range(shape[0])])


def tilted():
    shape = (8, 12, 12)
    samples = ball(shape, (3.5, 5.5, 5.5), 3.0, 0, 250, np.uint8)
    # Each slice 2.5 mm along the normal and 0.4 mm along the column direction.
    return Series(samples, AXIAL, (1.0, 1.0),
                  positions((-6.0, -6.0, 12.0), [[0.0, 0.4, 2.5]] * (shape[0] - 1)), "TILTED")


def bits12():
    """Signed 12-bit samples in 16 bits, with the four bits above them set at random."""
    shape = (6, 8, 9)
    samples = ball(shape, (2.5, 3.5, 4.0), 2.5, -2048, 2046, np.int16)
    noise = np.random.default_rng(7).integers(0, 16, samples.shape).astype(np.uint16) << 12
    stored = ((samples.astype(np.uint16) & 0x0FFF) | noise).view(np.int16)
    series = Series(samples, AXIAL, (1.0, 1.0),
                    positions((0.0, 0.0, 0.0), [[0.0, 0.0, 1.0]] * (shape[0] - 1)), "12 BIT",
                    bits_stored=12)
    return series, stored


def enhanced(path, series):
    """One enhanced multi-frame file of the series, its frames stored out of order."""
    samples = series.samples
    ds = dataset(series.uid, series.description, samples.shape[1], samples.shape[2],
                 samples.dtype, sop_class=ENHANCED_CT_IMAGE)
    ds.NumberOfFrames = samples.shape[0]
    shared = Dataset()
    measures = Dataset()
    measures.PixelSpacing = series.spacing
    measures.SliceThickness = "1"
    orientation = Dataset()
    orientation.ImageOrientationPatient = series.orientation
    shared.PixelMeasuresSequence = Sequence([measures])
    shared.PlaneOrientationSequence = Sequence([orientation])
    transform = Dataset()
    transform.RescaleSlope = "1"
    transform.RescaleIntercept = "-1024"
    transform.RescaleType = "HU"
    shared.PixelValueTransformationSequence = Sequence([transform])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    order = list(range(samples.shape[0]))
    random.Random(5).shuffle(order)
    frames = []
    for k in order:
        frame = Dataset()
        position = Dataset()
        position.ImagePositionPatient = series.positions[k]
        frame.PlanePositionSequence = Sequence([position])
        frames.append(frame)
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    ds.PixelData = b"".join(samples[k].astype("<i2").tobytes() for k in order)
    save(ds, path)


def good_series(folder):
    os.makedirs(folder, exist_ok=True)
    s = oblique()
    s.write(os.path.join(folder, "oblique"), 1)
    with open(os.path.join(folder, "oblique", "README.txt"), "w") as f:
        f.write("not a DICOM file\n")
    # A DICOM file without an image (an RT plan), linked in: skipped.
    link(os.path.join(folder, "oblique"), "rtplan.dcm", "PLAN")
    record(folder, "oblique", s, "int16")
    enhanced(os.path.join(folder, "enhanced.dcm"), s)
    record(folder, "enhanced.dcm", s, "int16")
    # And as a folder of enhanced files of one frame each.
    os.makedirs(os.path.join(folder, "enhanced_slices"), exist_ok=True)
    for k in range(len(s.positions)):
        one = Series(s.samples[k:k + 1], [0.0] * 6, [1.0, 1.0], [[0.0] * 3], s.description, s.uid)
        one.orientation, one.spacing, one.positions = s.orientation, s.spacing, s.positions[k:k + 1]
        enhanced(os.path.join(folder, "enhanced_slices", "F%02d" % (9 - k)), one)
    record(folder, "enhanced_slices", s, "int16")
    s = uneven()
    s.write(os.path.join(folder, "uneven"), 2)
    record(folder, "uneven", s, "uint16")
    vtk_samples(folder, "uneven")
    # The same, its data sets deflated.
    for name in sorted(os.listdir(os.path.join(folder, "uneven"))):
        ds = pydicom.dcmread(os.path.join(folder, "uneven", name))
        ds.file_meta.TransferSyntaxUID = pydicom.uid.DeflatedExplicitVRLittleEndian
        os.makedirs(os.path.join(folder, "deflate"), exist_ok=True)
        ds.save_as(os.path.join(folder, "deflate", name), write_like_original=False)
    record(folder, "deflate", s, "uint16", "deflate")
    s = per_slice()
    s.write(os.path.join(folder, "per_slice"), 3)
    record(folder, "per_slice", s, "uint16")
    s = tilted()
    s.write(os.path.join(folder, "tilted"), 4)
    record(folder, "tilted", s, "uint8")
    vtk_samples(folder, "tilted")
    s, stored = bits12()
    s.write(os.path.join(folder, "bits12"), 5, stored)
    record(folder, "bits12", s, "int16")
    # Two series in one folder, each read with --series.
    a = uneven()
    a.uid, a.description = "1.2.826.0.1.3680043.8.498.11", "AX T1"
    b = per_slice()
    b.uid, b.description = "1.2.826.0.1.3680043.8.498.12", "COR T2"
    a.write(os.path.join(folder, "two_series"), 6)
    b.write(os.path.join(folder, "two_series_b"), 7)
    for name in os.listdir(os.path.join(folder, "two_series_b")):
        os.rename(os.path.join(folder, "two_series_b", name),
                  os.path.join(folder, "two_series", "B" + name))
    os.rmdir(os.path.join(folder, "two_series_b"))
    # pydicom's MR slice, RLE and JPEG-LS compressed, copied three times 2.5 mm apart:
    # the same samples as its uncompressed copy.
    for name, source, encoding in (("rle", "MR_small_RLE.dcm", "rle"),
                                   ("jpeg_ls", "MR_small_jpeg_ls_lossless.dcm", "jpeg-ls")):
        compressed_copies(os.path.join(folder, name), source)
        record(folder, name, mr_small_series(), "int16", encoding)
    # pydicom's multi-frame RT Dose, in three transfer syntaxes, read in place.
    for name, encoding, endian in (("rtdose.dcm", "raw", "little"),
                                   ("rtdose_expb.dcm", "raw", "big"),
                                   ("rtdose_rle.dcm", "rle", "-")):
        link(folder, name)
        record_pydicom(folder, name, encoding, endian)


def mr_small_series():
    plain = pydicom.dcmread(os.path.join(PYDICOM_FILES, "MR_small.dcm"))
    return Series(np.stack([plain.pixel_array] * 3),
                  [float(v) for v in plain.ImageOrientationPatient],
                  [float(v) for v in plain.PixelSpacing],
                  [[-83.9063, -91.2, 6.6406 + 2.5 * k] for k in range(3)])


def compressed_copies(folder, source):
    os.makedirs(folder, exist_ok=True)
    for k, position in enumerate(mr_small_series().positions):
        ds = pydicom.dcmread(os.path.join(PYDICOM_FILES, source))
        ds.ImagePositionPatient = position
        ds.SOPInstanceUID = generate_uid()
        ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
        ds.save_as(os.path.join(folder, "MR%d" % (2 - k)))


def record_pydicom(folder, name, encoding, endian):
    """What pydicom reads of one of its multi-frame RT Dose files: the frames scaled by
    DoseGridScaling, at ImagePositionPatient plus each GridFrameOffsetVector entry
    along the normal."""
    ds = pydicom.dcmread(os.path.join(PYDICOM_FILES, name))
    values = ds.pixel_array.astype(np.float64) * float(ds.DoseGridScaling)
    values.ravel().astype("<f8").tofile(os.path.join(folder, "pydicom_" + name + ".f64"))
    o = [float(v) for v in ds.ImageOrientationPatient]
    row, column = o[:3], o[3:]
    n = unit_normal(row, column)
    ipp = [float(v) for v in ds.ImagePositionPatient]
    offsets = [float(v) for v in ds.GridFrameOffsetVector]
    p = [[ipp[c] + (g - offsets[0]) * n[c] for c in range(3)] for g in offsets]
    steps = len(p) - 1
    sp = [float(v) for v in ds.PixelSpacing]
    axes = [[row[c] * sp[1] for c in range(3)], [column[c] * sp[0] for c in range(3)],
            [(p[-1][c] - p[0][c]) / steps for c in range(3)]]
    lines = [
        "type uint32",
        "size %d %d %d" % (values.shape[2], values.shape[1], values.shape[0]),
        "encoding " + encoding,
        "endian " + endian,
        "origin " + " ".join(repr(v) for v in p[0]),
        "axes " + " ".join(repr(v) for a in axes for v in a),
        "spacing " + " ".join(repr(v) for v in (sp[1], sp[0], (dot(p[-1], n) - dot(p[0], n)) / steps)),
        "minimum " + repr(float(values.min())),
        "maximum " + repr(float(values.max())),
        "nan 0",
        "infinite 0",
    ]
    with open(os.path.join(folder, "pydicom_" + name + ".expect"), "w") as f:
        f.write("\n".join(lines) + "\n")


def link(folder, name, as_name=None):
    target = os.path.join(folder, as_name or "pydicom_" + name)
    if not os.path.lexists(target):
        os.symlink(os.path.join(PYDICOM_FILES, name), target)


def small(shape=(4, 6, 5)):
    return Series(np.arange(np.prod(shape), dtype=np.uint16).reshape(shape), AXIAL, (1.0, 1.0),
                  positions((0.0, 0.0, 0.0), [[0.0, 0.0, 2.0]] * (shape[0] - 1)),
                  uid="1.2.826.0.1.3680043.8.498.99")


def bad_series(folder):
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)
    # A missing slice: 2 mm apart, 6 mm between the third and the fourth.
    s = small((6, 6, 5))
    del s.positions[3]
    s.samples = s.samples[:5]
    s.write(path("bad_gap"), 1)
    s = small()
    s.positions[2] = s.positions[1]
    s.write(path("bad_duplicate"), 2)
    # One slice moved 2 mm within its plane: the slices are on no line.
    s = small((5, 6, 5))
    s.positions[2] = [ds_text(v) for v in (2.0, 0.0, 4.0)]
    s.write(path("bad_off_line"), 8)
    s = small()
    s.orientation = [ds_text(v) for v in (1.0, 0.0, 0.0, 0.0, 0.0, 1.0)]
    s.write(path("bad_orientation"), 3)
    write_slice(os.path.join(path("bad_orientation"), "IM_AXIAL"), s.samples[0], s.uid,
                "", [ds_text(v) for v in (0.0, 0.0, 7.0)],
                [ds_text(v) for v in AXIAL], s.spacing)
    s = small()
    s.write(path("bad_sizes"), 4)
    write_slice(os.path.join(path("bad_sizes"), "IM_SMALL"),
                np.zeros((5, 5), dtype=np.uint16), s.uid, "", [ds_text(v) for v in (0, 0, 8)],
                s.orientation, s.spacing)
    # Pixel data shorter than Rows x Columns, in a well-formed file; and a file cut in
    # the middle of its pixel data.
    s = small()
    s.write(path("bad_short_pixels"), 5)
    write_slice(os.path.join(path("bad_short_pixels"), "IM_SHORT"), s.samples[0], s.uid, "",
                [ds_text(v) for v in (0, 0, 8)], s.orientation, s.spacing,
                raw=s.samples[0].tobytes()[:40])
    s = small()
    s.write(path("bad_cut_file"), 6)
    victim = os.path.join(path("bad_cut_file"), sorted(os.listdir(path("bad_cut_file")))[0])
    with open(victim, "rb") as f:
        whole = f.read()
    with open(victim, "wb") as f:
        f.write(whole[:len(whole) - 20])
    s = small((1, 6, 5))
    s.write(path("bad_one_slice"), 7)
    os.makedirs(path("bad_no_dicom"), exist_ok=True)
    for name in ("notes.txt", "scan.raw"):
        with open(os.path.join(path("bad_no_dicom"), name), "w") as f:
            f.write("not DICOM\n")
    # A multi-frame file whose frames have no position.
    ds = dataset("1.2.826.0.1.3680043.8.498.98", "", 4, 4, np.uint8)
    ds.NumberOfFrames = 3
    ds.ImageOrientationPatient = list(AXIAL)
    ds.PixelSpacing = [1, 1]
    ds.ImagePositionPatient = [0, 0, 0]
    ds.PixelData = bytes(48)
    save(ds, path("bad_no_positions.dcm"))
    # One sample a pixel, but indices into a colour palette.
    ds = dataset("1.2.826.0.1.3680043.8.498.96", "", 4, 4, np.uint8)
    ds.PhotometricInterpretation = "PALETTE COLOR"
    ds.PixelData = bytes(16)
    save(ds, path("bad_palette.dcm"))
    # RT Dose files claiming 10^9 frames: uncompressed, and RLE with three offsets.
    for name, rle in (("bad_frames_claimed.dcm", False), ("bad_frames_claimed_rle.dcm", True)):
        ds = dataset("1.2.826.0.1.3680043.8.498.97", "", 4, 4, np.uint16)
        ds.Modality = "RTDOSE"
        ds.NumberOfFrames = 3
        ds.ImageOrientationPatient = list(AXIAL)
        ds.PixelSpacing = [1, 1]
        ds.ImagePositionPatient = [0, 0, 0]
        ds.GridFrameOffsetVector = [0, 1, 2]
        ds.PixelData = np.arange(48, dtype="<u2").tobytes()
        if rle:
            ds.compress(pydicom.uid.RLELossless)
        ds.NumberOfFrames = 1000000000
        save(ds, path(name))
    # pydicom's: a single CT slice, RGB, JPEG 2000 and a file cut short.
    link(folder, "CT_small.dcm", "bad_ct_small.dcm")
    link(folder, "SC_rgb_rle.dcm", "bad_rgb.dcm")
    link(folder, "JPEG2000.dcm", "bad_jpeg2000.dcm")
    link(folder, "MR_truncated.dcm", "bad_mr_truncated.dcm")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_dicom.py FOLDER")
    good_series(sys.argv[1])
    bad_series(sys.argv[1])


if __name__ == "__main__":
    main()
