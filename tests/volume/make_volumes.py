#!/usr/bin/python3
"""Writes the volume files the volume reader's tests read, into the folder given.

The samples come from numpy, and most files are written here byte by byte (the
NRRD header is a few lines of text; gzip and bzip2 from Python's own modules),
so the reader is checked against a writer that shares nothing with it. A few are
written by teem's `unu` for a second opinion. Beside each good volume NAME:
  NAME.f64     the samples as numpy converts them to float64, in file order
  NAME.expect  what the reader must report: type, sizes, encoding, endianness,
               origin, axes, spacing, value range and the count of NaNs and
               infinities
Files named bad_* are the malformed inputs.
"""

import bz2
import gzip
import math
import os
import shutil
import subprocess
import sys

import numpy as np

import make_dicom
import tiff_metaimage_volumes

NRRD_TYPES = {
    np.int8: "int8", np.uint8: "uint8", np.int16: "int16", np.uint16: "uint16",
    np.int32: "int32", np.uint32: "uint32", np.int64: "int64", np.uint64: "uint64",
    np.float32: "float", np.float64: "double",
}


def vector(values):
    return "(" + ",".join(repr(float(v)) for v in values) + ")"


def ascii_samples(array):
    """One line of text per row of axis 0, every value exactly as numpy holds it."""
    rows = array.reshape(-1, array.shape[-1])
    if array.dtype.kind == "f":
        text = lambda v: repr(float(v))
    else:
        text = lambda v: str(int(v))
    return "".join(" ".join(text(v) for v in row) + "\n" for row in rows).encode()


def encode(array, encoding, endian):
    if encoding == "ascii":
        return ascii_samples(array)
    order = ">" if endian == "big" else "<"
    raw = array.astype(array.dtype.newbyteorder(order)).tobytes()
    if encoding == "gzip":
        return gzip.compress(raw)
    if encoding == "bzip2":
        return bz2.compress(raw)
    return raw


def header(array, encoding, endian, spacings, directions, origin, space, data_file, kinds,
           type_name=None, extra=()):
    sizes = list(reversed(array.shape))
    lines = ["NRRD0004",
             "type: " + (type_name or NRRD_TYPES[array.dtype.type]),
             "dimension: %d" % len(sizes),
             "sizes: " + " ".join(str(s) for s in sizes)]
    if space is not None:
        lines.append(space)
    if directions is not None:
        lines.append("space directions: " + " ".join(vector(d) for d in directions))
    if origin is not None:
        lines.append("space origin: " + vector(origin))
    if spacings is not None:
        lines.append("spacings: " + " ".join(repr(float(s)) for s in spacings))
    if kinds is not None:
        lines.append("kinds: " + " ".join(kinds))
    lines.append("encoding: " + encoding)
    if array.dtype.itemsize > 1 and encoding != "ascii":
        lines.append("endian: " + endian)
    lines.extend(extra)
    if data_file is not None:
        lines.append("data file: " + data_file)
    return ("\n".join(lines) + "\n").encode()


def write_nrrd(path, array, encoding="raw", endian="little", spacings=None, directions=None,
               origin=None, space=None, detached=None, kinds=None, payload=None,
               type_name=None, extra=()):
    if (directions is not None or origin is not None) and space is None:
        space = "space dimension: 3"
    data = encode(array, encoding, endian) if payload is None else payload
    text = header(array, encoding, endian, spacings, directions, origin, space, detached, kinds,
                  type_name, extra)
    if detached is not None:
        with open(os.path.join(os.path.dirname(path), detached), "wb") as f:
            f.write(data)
        with open(path, "wb") as f:
            f.write(text)
    else:
        with open(path, "wb") as f:
            f.write(text + b"\n" + data)


def detached_header(path, array, data_file, extra=()):
    """A header alone, naming `data_file`, for raw samples of `array`'s type."""
    with open(path, "wb") as f:
        f.write(header(array, "raw", "little", None, None, None, None, data_file, None,
                       extra=extra))


def expect(folder, name, array, encoding, endian="", spacings=None, directions=None,
           origin=None):
    """Records what reading `name` must give; the samples as numpy's float64."""
    values = array.astype(np.float64).ravel()
    values.astype("<f8").tofile(os.path.join(folder, name + ".f64"))
    if directions is not None:
        axes = [list(map(float, d)) for d in directions]
        # A direction's length, which no square of its components may overflow.
        spacing = [max(map(abs, d)) * math.sqrt(sum((v / max(map(abs, d))) ** 2 for v in d))
                   for d in axes]
    else:
        s = spacings if spacings is not None else (1.0, 1.0, 1.0)
        axes = [[float(s[a]) if c == a else 0.0 for c in range(3)] for a in range(3)]
        # Spacings as given, a negative one too.
        spacing = [float(v) for v in s]
    finite = values[np.isfinite(values)]
    lines = [
        "type " + NRRD_TYPES[array.dtype.type],
        "size " + " ".join(str(s) for s in reversed(array.shape)),
        "encoding " + encoding,
        "endian " + (endian if array.dtype.itemsize > 1 and encoding != "ascii" else "-"),
        "origin " + " ".join(repr(float(v)) for v in (origin if origin is not None else (0, 0, 0))),
        "axes " + " ".join(repr(v) for d in axes for v in d),
        "spacing " + " ".join(repr(v) for v in spacing),
        "minimum " + repr(float(finite.min()) if finite.size else 0.0),
        "maximum " + repr(float(finite.max()) if finite.size else 0.0),
        "nan %d" % int(np.isnan(values).sum()),
        "infinite %d" % int(np.isinf(values).sum()),
    ]
    with open(os.path.join(folder, name + ".expect"), "w") as f:
        f.write("\n".join(lines) + "\n")


def volume(folder, name, array, **options):
    write_nrrd(os.path.join(folder, name), array, **options)
    endian = options.get("endian", "little")
    expect(folder, name, array, options.get("encoding", "raw"), endian,
           options.get("spacings"), options.get("directions"), options.get("origin"))


def grid(shape):
    """Index coordinates (i, j, k) of an array of numpy shape (k, j, i)."""
    k, j, i = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape), indexing="ij")
    return i, j, k


def ball(shape, spacing):
    i, j, k = grid(shape)
    centre = [(n - 1) / 2.0 for n in reversed(shape)]
    x = (i - centre[0]) * spacing[0]
    y = (j - centre[1]) * spacing[1]
    z = (k - centre[2]) * spacing[2]
    r = np.sqrt(x * x + y * y + z * z)
    return np.round(255.0 * np.clip(0.5 + (8.0 - r) / 3.0, 0.0, 1.0)).astype(np.uint8)


def torus(shape):
    i, j, k = grid(shape)
    x, y, z = i - (shape[2] - 1) / 2.0, j - (shape[1] - 1) / 2.0, k - (shape[0] - 1) / 2.0
    ring = np.sqrt(x * x + y * y) - 9.0
    return (np.sqrt(ring * ring + z * z) - 4.0).astype(np.float32)


def extremes(dtype, rng):
    """24 values of `dtype` holding its smallest and largest and a few between."""
    if np.dtype(dtype).kind == "f":
        info = np.finfo(dtype)
        special = [info.min, info.max, info.tiny, -info.tiny, info.smallest_subnormal, -0.0,
                   0.0, math.pi, np.nan, np.inf, -np.inf, 1.0 / 3.0]
        rest = rng.normal(0.0, 1e3, 24 - len(special))
    else:
        info = np.iinfo(dtype)
        special = [info.min, info.max, info.min + 1, info.max - 1, 0, 1]
        rest = rng.integers(info.min, info.max, 24 - len(special), dtype=dtype, endpoint=True)
    return np.concatenate([np.array(special, dtype=dtype), rest.astype(dtype)]).reshape(2, 3, 4)


def unu():
    for name in ("teem-unu", "unu"):
        found = shutil.which(name)
        if found:
            return found
    sys.exit("make_volumes.py: teem's unu was not found (Debian package teem-apps)")


def good_volumes(folder):
    rng = np.random.default_rng(20261222)
    spacing = (0.5, 0.75, 1.25)
    diagonal = [[spacing[a] if c == a else 0.0 for c in range(3)] for a in range(3)]
    sampled_ball = ball((20, 30, 40), spacing)
    volume(folder, "ball_uint8.nrrd", sampled_ball, directions=diagonal,
           origin=(-9.75, -10.875, -11.875), space="space: right-anterior-superior")
    volume(folder, "ball_spacings.nrrd", sampled_ball, spacings=spacing)
    volume(folder, "ball_plain.nrrd", sampled_ball[:6, :7, :8])
    # Space directions without an origin (the origin is then the lattice's own), the
    # kinds scanners write, and a byte order named for one-byte samples, which have
    # none.
    volume(folder, "ball_no_origin.nrrd", sampled_ball[:6, :7, :8], directions=diagonal,
           kinds=["space"] * 3, extra=["endian: big"])
    # A flipped axis: a negative spacing is a direction of its own.
    volume(folder, "ball_flipped.nrrd", sampled_ball[:6, :7, :8], spacings=(0.5, -0.75, 1.25))

    # An oblique lattice: rotated about z by 30 degrees and sheared, so that every
    # entry of every axis counts.
    c, s = math.cos(math.pi / 6.0), math.sin(math.pi / 6.0)
    oblique = [[0.9 * c, 0.9 * s, 0.0], [-1.1 * s, 1.1 * c, 0.05], [0.1, -0.2, 0.7]]
    volume(folder, "torus_float.nrrd", torus((16, 32, 36)), encoding="gzip", directions=oblique,
           origin=(3.5, -2.25, 100.0))

    i, j, k = grid((10, 11, 12))
    waves = np.round(30000.0 * np.sin(0.3 * i + 0.2 * j) * np.cos(0.25 * k)).astype(np.int16)
    volume(folder, "waves_int16_big.nrrd", waves, endian="big", directions=diagonal,
           origin=(1.0, 2.0, 3.0))

    # Where the samples start: bytes skipped before raw samples (read in place) and
    # before the decoded samples of a gzip stream, raw samples at the end of the file
    # (byte skip -1), and a gzip stream of two members, as concatenated files give.
    raw_waves = encode(waves, "raw", "big")
    volume(folder, "waves_raw_skip.nrrd", waves, endian="big", payload=b"7 bytes" + raw_waves,
           extra=["byte skip: 7"])
    volume(folder, "waves_raw_tail.nrrd", waves, endian="big",
           payload=b"ignored, before the samples" + raw_waves, extra=["byte skip: -1"])
    volume(folder, "waves_gzip_skip.nrrd", waves, endian="big", encoding="gzip",
           payload=gzip.compress(b"\x00" * 5000 + raw_waves), extra=["byte skip: 5000"])
    volume(folder, "waves_gzip_members.nrrd", waves, endian="big", encoding="gzip",
           payload=gzip.compress(raw_waves[:1001]) + gzip.compress(raw_waves[1001:]))
    # A gzip stream longer than the pieces it is decoded in (8 MiB), and the same cut
    # off past its first piece.
    i, j, k = grid((200, 160, 100))
    long_waves = np.sin(0.05 * i + 0.03 * j) * np.cos(0.07 * k) + 1e-3 * i
    long_payload = gzip.compress(encode(long_waves, "raw", "little"), 1)
    volume(folder, "waves_gzip_pieces.nrrd", long_waves, encoding="gzip", payload=long_payload)
    write_nrrd(os.path.join(folder, "bad_truncated_gzip_pieces.nrrd"), long_waves,
               encoding="gzip", payload=long_payload[:len(long_payload) * 7 // 10])

    os.makedirs(os.path.join(folder, "detached"), exist_ok=True)
    volume(folder, "detached/ball.nhdr", sampled_ball, detached="ball.raw", spacings=spacing)
    volume(folder, "detached/torus_gz.nhdr", torus((8, 12, 14)), encoding="gzip",
           endian="big", detached="torus.raw.gz")

    # One data file per slice, named by a numbered pattern, as scanners write them.
    slices = torus((5, 12, 14))
    for k in range(slices.shape[0]):
        with open(os.path.join(folder, "detached", "slice%02d.raw" % (k + 1)), "wb") as f:
            f.write(encode(slices[k], "raw", "big"))
    write_nrrd(os.path.join(folder, "detached", "slices.nhdr"), slices, endian="big",
               detached="slice%02d.raw 1 5 1 2", spacings=spacing, payload=b"")
    os.remove(os.path.join(folder, "detached", "slice%02d.raw 1 5 1 2"))
    expect(folder, "detached/slices.nhdr", slices, "raw", "big", spacings=spacing)

    # Data files below the header's folder: in a subfolder, through a link that stays
    # in the folder, and by an absolute name.
    small = sampled_ball[:6, :7, :8]
    os.makedirs(os.path.join(folder, "detached", "inner"), exist_ok=True)
    volume(folder, "detached/nested.nhdr", small, detached="inner/nested.raw")
    link = os.path.join(folder, "detached", "link_in.raw")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink("inner/nested.raw", link)
    nested = os.path.join(os.path.abspath(folder), "detached", "inner", "nested.raw")
    for name, data_file in (("linked.nhdr", "link_in.raw"), ("absolute.nhdr", nested)):
        detached_header(os.path.join(folder, "detached", name), small, data_file)
        expect(folder, "detached/" + name, small, "raw")
    # Data files outside the header's folder, read only when the reader is told it
    # may: one beside the folder, a /proc file and a device.
    os.makedirs(os.path.join(folder, "anywhere"), exist_ok=True)
    volume(folder, "anywhere/outside.nhdr", small, detached="../outside.raw")
    for name, data_file in (("proc.nhdr", "/proc/self/status"), ("device.nhdr", "/dev/zero")):
        detached_header(os.path.join(folder, "anywhere", name), small, data_file)

    fractions = (rng.normal(0.0, 1.0, (3, 4, 5)) * 10.0 ** rng.integers(-8, 8, (3, 4, 5)))
    volume(folder, "fractions_ascii.nrrd", fractions, encoding="ascii")
    volume(folder, "counts_ascii.nrrd", rng.integers(-10**9, 10**9, (3, 4, 5), dtype=np.int32),
           encoding="ascii")
    # As short as text can be: a digit a sample, one space between, no line end.
    # (Text has no byte order, whatever the header says.)
    volume(folder, "digits_ascii.nrrd", np.arange(1, 9, dtype=np.int16).reshape(2, 2, 2),
           encoding="ascii", kinds=["domain"] * 3, extra=["endian: big"],
           payload=b"1 2 3 4 5 6 7 8")
    volume(folder, "counts_bzip2.nrrd", rng.integers(0, 2**32 - 1, (4, 5, 6), dtype=np.uint32),
           encoding="bzip2", endian="big")

    # Deflate's best ratio is 1032 to 1 (two bits for 258 bytes); zlib comes within a
    # few bytes of it on these 8 MiB of zeros, past 1024 to 1. bzip2 packs long runs
    # far tighter still: no bound holds for it.
    volume(folder, "zeros_gzip.nrrd", np.zeros((64, 128, 128), dtype=np.float64),
           encoding="gzip")
    volume(folder, "zeros_bzip2.nrrd", np.zeros((16, 64, 64), dtype=np.uint8), encoding="bzip2")

    # The range is that of the finite samples, the first of which is not a number;
    # with none finite, it is 0 to 0.
    positive = 2.5 + 0.25 * np.arange(24, dtype=np.float32)
    positive[0], positive[5] = np.nan, np.inf
    volume(folder, "positive_float.nrrd", positive.reshape(2, 3, 4))
    # Planes of 320 samples, scanned in blocks: NaN and infinities inside some blocks,
    # the smallest and largest finite samples in others and beside them, both zeros.
    blocks = np.sin(np.arange(3 * 320, dtype=np.float32)).reshape(3, 16, 20)
    flat = blocks.reshape(-1)
    flat[[5, 70, 700]] = np.nan
    flat[[130, 131]] = np.inf
    flat[[400]] = -np.inf
    flat[[129, 650]] = (-3.5, 7.25)
    flat[[300, 301]] = (-0.0, 0.0)
    volume(folder, "blocks_float.nrrd", blocks)
    volume(folder, "blocks_double.nrrd", blocks.astype(np.float64))
    volume(folder, "none_finite_double.nrrd",
           np.array([np.nan, np.inf, -np.inf, np.nan] * 2).reshape(2, 2, 2))

    for dtype, type_name in NRRD_TYPES.items():
        values = extremes(dtype, rng)
        volume(folder, "type_%s_raw.nrrd" % type_name, values)
        volume(folder, "type_%s_gzip_big.nrrd" % type_name, values, encoding="gzip",
               endian="big")
        # As text, each value written in full: the extremes of every integer type,
        # and float's largest, smallest subnormal, infinities and NaN, are all samples.
        volume(folder, "type_%s_ascii.nrrd" % type_name, values, encoding="ascii")

    # Text with the separators the NRRD library takes: commas before and after a
    # number, a lone comma, a sign, leading zeros, and -0 for an unsigned type.
    volume(folder, "separators_ascii.nrrd", np.array([1, 2, 3, 4, 5, 0, 6, 7], dtype=np.uint8)
           .reshape(2, 2, 2), encoding="ascii", payload=b"1, 2 , 3 ,4,\n+5 -0\t006 ,7\n")

    # Directions of 1e-110 on the oblique lattice of torus_float: their determinant
    # underflows to zero, yet the lattice is as sound as that one.
    tiny = [[v * 1e-110 for v in d] for d in oblique]
    volume(folder, "torus_tiny.nrrd", torus((16, 32, 36)), encoding="gzip", directions=tiny)
    # And of 1e200, whose determinant overflows: the lattice is sound, and its positions
    # finite doubles (floats cannot hold them: the tool writes them with --precision
    # double only).
    huge = [[v * 1e200 for v in d] for d in oblique]
    volume(folder, "torus_huge.nrrd", torus((16, 32, 36)), encoding="gzip", directions=huge)
    # Samples from -1e308 to 1e308: their range overflows a double.
    volume(folder, "huge_range.nrrd", (sampled_ball[:6, :7, :8].astype(np.float64) - 127.5)
           * (1e308 / 127.5))
    # As wide as a lattice may be along axis 0 (without a record of its 4 Mi samples).
    wide = np.zeros((2, 2, 2 ** 20), dtype=np.uint8)
    wide[1, 1, 1000:2000] = 200
    write_nrrd(os.path.join(folder, "row_at_the_limit.nrrd"), wide, encoding="gzip")

    # Written by teem's own tool from the raw samples, as a user would wrap raw data.
    tool = unu()
    sampled_torus = torus((8, 12, 14))
    sampled_torus.astype("<f4").tofile(os.path.join(folder, "detached", "torus.f32"))
    subprocess.run([tool, "make", "-h", "-i", "torus.f32", "-t", "float", "-s", "14", "12", "8",
                    "-sp", "0.5", "0.75", "1.25", "-en", "little",
                    "-o", os.path.join(folder, "detached", "torus_unu.nhdr")], check=True)
    expect(folder, "detached/torus_unu.nhdr", sampled_torus, "raw", "little", spacings=spacing)
    for encoding, endian in (("bzip2", "big"), ("gzip", "little"), ("ascii", ""),
                             ("hex", "big")):
        name = "waves_unu_%s.nrrd" % encoding
        subprocess.run([tool, "save", "-f", "nrrd", "-e", encoding] +
                       (["-en", endian] if endian else []) +
                       ["-i", os.path.join(folder, "waves_int16_big.nrrd"),
                        "-o", os.path.join(folder, name)], check=True)
        expect(folder, name, waves, encoding, endian, directions=diagonal, origin=(1.0, 2.0, 3.0))

    # TIFF stacks and MetaImage files, by tifffile, VTK and headers written here.
    tiff_metaimage_volumes.tiff_good(folder, expect, ball, extremes,
                                     np.random.default_rng(20261225))
    tiff_metaimage_volumes.meta_good(folder, expect, ball, torus)


def bad_volumes(folder):
    samples = np.arange(512, dtype=np.float32).reshape(8, 8, 8)
    path = lambda name: os.path.join(folder, name)
    os.makedirs(path("bad_folder.nrrd"), exist_ok=True)
    open(path("bad_empty.nrrd"), "wb").close()
    with open(path("bad_text.nrrd"), "wb") as f:
        f.write(b"hello, world\n")
    with open(path("bad_image.nrrd"), "wb") as f:
        f.write(b"P5\n4 4\n255\n" + bytes(range(16)))
    with open(path("bad_header.nrrd"), "wb") as f:
        f.write(b"NRRD0004\ntype: uint8\ndimension: 3\nsizes: 4 4\nencoding: raw\n\n" + bytes(16))

    raw = encode(samples, "raw", "little")
    write_nrrd(path("bad_truncated_raw.nrrd"), samples, payload=raw[:1000])
    write_nrrd(path("bad_truncated_gzip.nrrd"), samples, encoding="gzip",
               payload=gzip.compress(raw)[:200])
    write_nrrd(path("bad_truncated_bzip2.nrrd"), samples, encoding="bzip2",
               payload=bz2.compress(raw)[:200])
    write_nrrd(path("bad_truncated_ascii.nrrd"), samples, encoding="ascii",
               payload=ascii_samples(samples)[:2000])
    write_nrrd(path("bad_truncated_hex.nrrd"), samples, encoding="hex",
               payload=raw.hex().encode()[:3000])
    # One byte short of a digit a sample and a space between.
    write_nrrd(path("bad_short_ascii.nrrd"), np.zeros((2, 2, 2), dtype=np.int16),
               encoding="ascii", payload=b"1 2 3 4 5 6 78")
    corrupt = bytearray(gzip.compress(raw))
    for n in range(20, len(corrupt) - 12):
        corrupt[n] ^= 0x5A
    write_nrrd(path("bad_corrupt_gzip.nrrd"), samples, encoding="gzip", payload=bytes(corrupt))
    corrupt = bytearray(bz2.compress(raw))
    for n in range(20, len(corrupt) - 4):
        corrupt[n] ^= 0x5A
    write_nrrd(path("bad_corrupt_bzip2.nrrd"), samples, encoding="bzip2", payload=bytes(corrupt))
    write_nrrd(path("bad_not_a_number.nrrd"), samples, encoding="ascii",
               payload=ascii_samples(samples).replace(b" 6.0 ", b" six "))

    write_nrrd(path("bad_2d.nrrd"), samples[0])
    write_nrrd(path("bad_4d.nrrd"), samples.reshape(2, 4, 8, 8),
               kinds=["domain", "domain", "domain", "space"])
    write_nrrd(path("bad_5d.nrrd"), samples.reshape(2, 2, 2, 8, 8))
    write_nrrd(path("bad_thin.nrrd"), samples[:, :1, :])
    write_nrrd(path("bad_vector_3d.nrrd"), samples[:, :, :3], kinds=["3-vector", "space", "space"])
    write_nrrd(path("bad_vector_4d.nrrd"), samples.reshape(8, 8, 8, 1)[:, :, :, [0, 0, 0]],
               kinds=["3-vector", "space", "space", "space"])
    write_nrrd(path("bad_zero_axis.nrrd"), samples, directions=[[1, 0, 0], [0, 0, 0], [0, 0, 1]])
    # A space of two dimensions; an axis with no direction in space.
    for name, fields in (
            ("bad_space_2d.nrrd", b"space dimension: 2\nspace directions: (1,0) (0,1) (1,1)\n"),
            ("bad_no_direction.nrrd",
             b"space dimension: 3\nspace directions: (1,0,0) none (0,0,1)\n")):
        with open(path(name), "wb") as f:
            f.write(b"NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\n" + fields +
                    b"encoding: raw\n\n" + bytes(8))
    with open(path("bad_magic.nrrd"), "wb") as f:
        f.write(b"NRRD 4\ntype: uint8\ndimension: 3\nsizes: 2 2 2\nencoding: raw\n\n" + bytes(8))
    # A type name that the library quotes back: a reason of 160 characters is kept
    # whole, a longer one cut there.
    for name, length in (("bad_type_name_fits.nrrd", 138), ("bad_type_name_cut.nrrd", 139)):
        with open(path(name), "wb") as f:
            f.write(b"NRRD0004\ntype: " + b"x" * length +
                    b"\ndimension: 3\nsizes: 2 2 2\nencoding: raw\n\n" + bytes(8))
    with open(path("bad_block.nrrd"), "wb") as f:
        f.write(b"NRRD0004\ntype: block\nblock size: 4\ndimension: 3\nsizes: 2 2 2\n"
                b"encoding: raw\nendian: little\n\n" + bytes(32))

    # Claims that would make the library allocate far more than the file holds; the
    # largest volume allowed (refused for its missing samples alone), in samples and
    # in bytes (1024^3 floats), and the smallest count past it that three axes of 2
    # or more make (2^31 + 1 is 3 x 715827883).
    big = np.zeros((1, 1, 1), dtype=np.uint8)
    for name, sizes, type_name, encoding in (
            ("bad_too_many.nrrd", "2048 2048 1024", "uint8", "gzip"),
            ("bad_at_the_limit.nrrd", "2048 1024 1024", "uint8", "raw"),
            ("bad_just_too_many.nrrd", "2 1025 1047553", "uint8", "raw"),
            ("bad_overflow.nrrd", "4294967296 4294967296 4294967296", "uint8", "raw"),
            ("bad_huge_truncated.nrrd", "1024 1024 1024", "float", "raw"),
            ("bad_huge_gzip.nrrd", "1024 1024 1024", "float", "gzip"),
            ("bad_huge_ascii.nrrd", "1024 1024 1024", "uint8", "ascii")):
        text = header(big, encoding, "little", None, None, None, None, None, None, type_name)
        text = text.replace(b"sizes: 1 1 1", b"sizes: " + sizes.encode())
        if type_name != "uint8":
            text += b"endian: little\n"
        payload = {"raw": bytes(64), "gzip": gzip.compress(bytes(64)), "ascii": b"1 2 3\n"}
        with open(path(name), "wb") as f:
            f.write(text + b"\n" + payload[encoding])

    # Compressed streams that end long before the 2^31 samples the header claims: a
    # bzip2 file of 112 bytes, the same of doubles (past the bytes a volume may take),
    # and a gzip stream of 2.2 MB, long enough for deflate's best ratio.
    noise = np.random.default_rng(20261225).integers(0, 256, 2200000, dtype=np.uint8)
    for name, type_name, encoding, payload in (
            ("bad_bzip2_bomb.nrrd", "uint8", "bzip2", bz2.compress(bytes(64))),
            ("bad_bzip2_bomb_double.nrrd", "double", "bzip2", bz2.compress(bytes(64))),
            ("bad_gzip_bomb.nrrd", "uint8", "gzip", gzip.compress(noise.tobytes(), 1))):
        text = header(big, encoding, "little", None, None, None, None, None, None, type_name)
        text = text.replace(b"sizes: 1 1 1", b"sizes: 2048 1024 1024")
        if type_name != "uint8":
            text += b"endian: little\n"
        with open(path(name), "wb") as f:
            f.write(text + b"\n" + payload)
    # Data that is not what its encoding says: text labelled gzip, gzip labelled
    # bzip2, nothing at all; and a byte skip that would need the whole stream.
    write_nrrd(path("bad_fake_gzip.nrrd"), samples, encoding="gzip",
               payload=ascii_samples(samples))
    write_nrrd(path("bad_fake_bzip2.nrrd"), samples, encoding="bzip2", payload=gzip.compress(raw))
    write_nrrd(path("bad_empty_gzip.nrrd"), np.zeros((2, 2, 2), dtype=np.uint8), encoding="gzip",
               payload=b"")
    write_nrrd(path("bad_gzip_byte_skip.nrrd"), samples, encoding="gzip",
               payload=gzip.compress(raw), extra=["byte skip: -1"])
    # Text that the library would wrap, clamp or cut into some other number, or that
    # would overrun its buffer.
    for name, type_name, last in (
            ("bad_ascii_uint8_1000.nrrd", "uint8", b"1000"),
            ("bad_ascii_uint8_negative.nrrd", "uint8", b"-5"),
            ("bad_ascii_uint8_1e20.nrrd", "uint8", b"1e20"),
            ("bad_ascii_int16_fraction.nrrd", "int16", b"1.5"),
            ("bad_ascii_uint64_negative.nrrd", "uint64", b"-1"),
            ("bad_ascii_int64_past.nrrd", "int64", b"9223372036854775808"),
            ("bad_ascii_float_1e39.nrrd", "float", b"1e39"),
            ("bad_ascii_double_word.nrrd", "double", b"7.5e"),
            ("bad_ascii_long_word.nrrd", "float", b"9" * 5000),
            ("bad_ascii_commas.nrrd", "uint8", b"7,8")):
        text = header(big, "ascii", "", None, None, None, None, None, None, type_name)
        text = text.replace(b"sizes: 1 1 1", b"sizes: 2 2 2")
        with open(path(name), "wb") as f:
            f.write(text + b"\n1 2 3 4 5 6 7 " + last + b"\n")

    # Lattices no mesh can be cut on: rows longer than the lattice takes, axes in one
    # plane, samples beyond a double (an origin near the largest one).
    for name, sizes in (("bad_too_wide.nrrd", b"1048577 2 2"), ("bad_too_deep.nrrd",
                                                                   b"2 1048577 2")):
        text = header(big, "raw", "", None, None, None, None, None, None, "uint8")
        with open(path(name), "wb") as f:
            f.write(text.replace(b"sizes: 1 1 1", b"sizes: " + sizes) + b"\n" + bytes(64))
    small = samples[:2, :2, :2]
    write_nrrd(path("bad_flat_axes.nrrd"), small, directions=[[1, 0, 0], [0, 1, 0], [1, 1, 1e-9]])
    write_nrrd(path("bad_origin_overflow.nrrd"), small,
               directions=[[1e308, 0, 0], [0, 1, 0], [0, 0, 1]], origin=(1.7e308, 0, 0))

    write_nrrd(path("bad_truncated_detached.nhdr"), samples, detached="short.raw",
               payload=raw[:-1])
    write_nrrd(path("bad_detached.nhdr"), samples, detached="no_such_file.raw")
    os.remove(path("no_such_file.raw"))

    # Headers that name the files teem opens: numbered names with a conversion other
    # than one plain %d (teem's sprintf would write past its buffer or through a
    # pointer), numbers that run away or count more files than there are slices, a
    # list longer than the slices, standard input, files outside the header's folder
    # (by name, by climbing out of it, through a link), a folder and an empty file.
    cube = np.zeros((2, 2, 2), dtype=np.uint8)
    for name, data_file in (
            ("bad_pattern_wide.nhdr", "s%040d 0 7 1 2"),
            ("bad_pattern_huge_width.nhdr", "%0999999999d 1 2 1"),
            ("bad_pattern_n.nhdr", "x%d%n 1 2 1"),
            ("bad_pattern_pointers.nhdr", "%d%p%p%p 1 2 1"),
            ("bad_pattern_percent.nhdr", "a%%d.raw 1 2 1"),
            ("bad_pattern_numbers.nhdr", "s%02d.raw 1 2"),
            ("bad_pattern_step_zero.nhdr", "s%02d.raw 1 2 0"),
            ("bad_pattern_backwards.nhdr", "s%02d.raw 2 1 1"),
            ("bad_pattern_runaway.nhdr", "s%d -2147483648 2147483647 1"),
            ("bad_pattern_too_many.nhdr", "s%d 0 99999 1"),
            ("bad_pattern_past_slices.nhdr", "s%d 1 3 1"),
            ("bad_data_stdin.nhdr", "-"),
            ("bad_data_absolute.nhdr", "/etc/passwd"),
            ("bad_data_parent.nhdr", "../" * 16 + "etc/passwd"),
            ("bad_data_link.nhdr", "link_out.raw"),
            ("bad_data_folder.nhdr", "detached"),
            ("bad_data_empty.nhdr", "empty.raw")):
        detached_header(path(name), cube, data_file)
    if os.path.lexists(path("link_out.raw")):
        os.remove(path("link_out.raw"))
    os.symlink("/etc/passwd", path("link_out.raw"))
    open(path("empty.raw"), "wb").close()
    # The field found as teem finds it: whatever the case of its name, and with lines
    # that end in "\r" or "\r\n".
    passwd = header(cube, "raw", "", None, None, None, None, "/etc/passwd", None)
    for name, text in (("bad_data_field_case.nhdr", passwd.replace(b"data file", b"DATA FILE")),
                       ("bad_data_cr_lines.nhdr", passwd.replace(b"\n", b"\r")),
                       ("bad_data_crlf_lines.nhdr", passwd.replace(b"\n", b"\r\n"))):
        with open(path(name), "wb") as f:
            f.write(text)
    # A "\r\n" split between the reader's pieces of 64 KiB is still one line end.
    magic = b"NRRD0004\r\n"
    comment = b"# " + b"w" * (65535 - len(magic) - 2) + b"\r\n"
    with open(path("bad_data_split_line_end.nhdr"), "wb") as f:
        f.write(magic + comment + passwd[len(b"NRRD0004\n"):].replace(b"\n", b"\r\n"))
    tiff_metaimage_volumes.tiff_bad(folder, ball)
    tiff_metaimage_volumes.meta_bad(folder)
    with open(path("bad_list_past_slices.nhdr"), "wb") as f:
        f.write(header(cube, "raw", "", None, None, None, None, "LIST", None) +
                b"a.raw\nb.raw\nc.raw\n")

    # Lines teem would read whole, however long: a header line, a header of many
    # lines, a line skipped before the samples (after the header, and at the start of
    # a data file); line skips that are negative or too many; sizes that teem would
    # read as other numbers.
    write_nrrd(path("bad_header_line_long.nrrd"), cube, extra=["# " + "x" * 70000])
    with open(path("bad_magic_line_long.nrrd"), "wb") as f:
        f.write(b"NRRD0004" + b"4" * 70000 + b"\n")
    detached_header(path("bad_header_huge.nhdr"), cube, "empty.raw",
                    extra=["# " + "y" * 60000] * 80)
    write_nrrd(path("bad_skipped_line_long.nrrd"), cube, extra=["line skip: 1"],
               payload=b"z" * 70000 + b"\n" + bytes(8))
    detached_header(path("bad_skipped_line_long_data.nhdr"), cube, "long_line.raw",
                    extra=["line skip: 1"])
    with open(path("long_line.raw"), "wb") as f:
        f.write(b"z" * 70000 + b"\n" + bytes(8))
    write_nrrd(path("bad_line_skip_negative.nrrd"), cube, extra=["line skip: -5"])
    write_nrrd(path("bad_line_skip_many.nrrd"), cube, extra=["line skip: 5000"])
    for name, sizes in (("bad_sizes_fraction.nrrd", b"8.5 2 2"),
                        ("bad_sizes_negative.nrrd", b"-8 2 2"),
                        ("bad_sizes_huge.nrrd", b"99999999999999999999 2 2")):
        text = header(cube, "raw", "", None, None, None, None, None, None)
        with open(path(name), "wb") as f:
            f.write(text.replace(b"sizes: 2 2 2", b"sizes: " + sizes) + b"\n" + bytes(8))
    # DICOM series and multi-frame files, good and bad, written by pydicom.
    make_dicom.good_series(path("dicom"))
    make_dicom.bad_series(path("dicom"))


NIBABEL_DATA = "/usr/lib/python3/dist-packages/nibabel/tests/data"
DIPY_DATA = "/usr/lib/python3/dist-packages/dipy/data/files"


def nifti_frame(header):
    """The index-to-world matrix as the NIfTI standard defines it, from nibabel's fields:
    the sform where its code is set, else the qform (qfac in it), else pixdim alone
    with no origin (nibabel's own fallback differs there)."""
    if int(header["sform_code"]) > 0:
        return header.get_sform(), "sform"
    if int(header["qform_code"]) > 0:
        return header.get_qform(), "qform"
    pixdim = [float(v) for v in header["pixdim"][1:4]]
    return np.diag(pixdim + [1.0]), "pixdim (method 1)"


def nifti_expect(folder, name, path, frame=0):
    """Records what reading the NIfTI file `path` (volume `frame`) must give, as nibabel
    reads it: NAME.expect with the file's path, NAME.f64 with the samples scaled as
    scl_slope and scl_inter say, each product and sum rounded to float64."""
    import nibabel as nib
    image = nib.load(path)
    header = image.header
    raw = np.asanyarray(image.dataobj.get_unscaled())
    frames = raw.shape[3] if raw.ndim > 3 else 1
    if raw.ndim > 3:
        raw = raw[..., frame]
    # nibabel keeps the file's scaling with the data, not in the header it hands out.
    slope, inter = float(image.dataobj.slope), float(image.dataobj.inter)
    values = raw.astype(np.float64)
    if math.isfinite(slope) and slope != 0 and (slope, inter) != (1, 0):
        values = values * np.float64(slope) + np.float64(inter)
    # nibabel's array is (i, j, k): the file's order is k slowest.
    values.T.ravel().astype("<f8").tofile(os.path.join(folder, name + ".f64"))
    affine, source = nifti_frame(header)
    axes = [[float(affine[c, a]) for c in range(3)] for a in range(3)]
    origin = [float(affine[c, 3]) if source != "pixdim (method 1)" else 0.0 for c in range(3)]
    finite = values[np.isfinite(values)]
    big = header.endianness == ">"
    lines = [
        "path " + path,
        "frame %d" % frame,
        "frames %d" % frames,
        "format " + ("NIfTI-2" if isinstance(header, nib.Nifti2Header) else "NIfTI-1"),
        "source " + source,
        "type " + NRRD_TYPES[raw.dtype.type],
        "size " + " ".join(str(s) for s in raw.shape),
        "encoding " + ("gzip" if open(image.get_filename().replace(".hdr", ".img"), "rb")
                       .read(2) == b"\x1f\x8b" else "raw"),
        "endian " + (("big" if big else "little") if raw.dtype.itemsize > 1 else "-"),
        "origin " + " ".join(repr(v) for v in origin),
        "axes " + " ".join(repr(v) for d in axes for v in d),
        "minimum " + repr(float(finite.min()) if finite.size else 0.0),
        "maximum " + repr(float(finite.max()) if finite.size else 0.0),
        "nan %d" % int(np.isnan(values).sum()),
        "infinite %d" % int(np.isinf(values).sum()),
    ]
    with open(os.path.join(folder, name + ".expect"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return values, axes, origin


def nifti_volumes(folder):
    """NIfTI files written by nibabel, the real scans Debian ships with nibabel and dipy
    (read in place), and the malformed NIfTI inputs; nibabel's reading of each good one
    is recorded as nifti_*.expect and .f64."""
    import nibabel as nib
    path = lambda name: os.path.join(folder, name)
    for name, real in (("anatomical", NIBABEL_DATA + "/anatomical.nii"),
                       ("example4d", NIBABEL_DATA + "/example4d.nii.gz"),
                       ("example_nifti2", NIBABEL_DATA + "/example_nifti2.nii.gz"),
                       ("aniso_vox", DIPY_DATA + "/aniso_vox.nii.gz"),
                       ("S0_10slices", DIPY_DATA + "/S0_10slices.nii.gz")):
        nifti_expect(folder, "nifti_real_" + name, real)
    nifti_expect(folder, "nifti_real_example4d_frame1", NIBABEL_DATA + "/example4d.nii.gz", 1)

    i, j, k = grid((7, 8, 9))
    ball = (np.sqrt((i - 4.0) ** 2 + (j - 3.5) ** 2 + (k - 3.0) ** 2) - 2.6).astype(np.float32)
    ball[3, 3, 2] = np.nan
    data = np.ascontiguousarray(ball.T)  # (i, j, k)
    c, s = math.cos(0.5), math.sin(0.5)
    oblique = np.array([[0.9 * c, -1.1 * s, 0.1, 12.5], [0.9 * s, 1.1 * c, -0.2, -30.25],
                        [0.0, 0.05, 0.7, 4.0], [0, 0, 0, 1]])
    # Both forms set, the sform wins; the qform alone, flipped (qfac -1); neither.
    image = nib.Nifti1Image(data, oblique)
    image.set_qform(np.diag([2.0, 3.0, 4.0, 1.0]), code=1)
    image.set_sform(oblique, code=2)
    image.to_filename(path("nifti_sform.nii"))
    flipped = np.array([[-0.5, 0, 0, 10.0], [0, 0.75, 0, -5.0], [0, 0, 1.25, 2.5], [0, 0, 0, 1]])
    image = nib.Nifti1Image(data, None)
    image.set_qform(flipped, code=1)
    image.set_sform(None, code=0)
    image.to_filename(path("nifti_qform_flipped.nii"))
    assert image.header["pixdim"][0] == -1
    image = nib.Nifti1Image(data, None)
    image.header.set_zooms((0.5, 0.75, 1.25))
    image.set_qform(None, code=0)
    image.set_sform(None, code=0)
    image.to_filename(path("nifti_method1.nii"))
    # int16 samples scaled, big-endian, in a gzip stream; a .hdr/.img pair, and one
    # gzip-compressed; NIfTI-2 in four dimensions.
    waves = (1000 * np.sin(i / 2.0) * np.cos(j / 3.0) + 50 * k).astype(np.int16).T
    header = nib.Nifti1Header(endianness=">")
    header.set_data_dtype(np.int16)
    image = nib.Nifti1Image(waves, oblique, header=header)
    image.header.set_slope_inter(0.25, -3.5)
    image.to_filename(path("nifti_scaled_big.nii.gz"))
    nib.Nifti1Pair(waves, oblique).to_filename(path("nifti_pair.img"))
    nib.Nifti1Pair(data, flipped).to_filename(path("nifti_pair_gz.img.gz"))
    series = np.stack([waves, waves // 2, -waves], axis=3).astype(np.int32)
    nib.Nifti2Image(series, oblique).to_filename(path("nifti2_4d.nii"))
    for name, frame in (("nifti_sform.nii", 0), ("nifti_qform_flipped.nii", 0),
                        ("nifti_method1.nii", 0), ("nifti_scaled_big.nii.gz", 0),
                        ("nifti_pair.hdr", 0), ("nifti_pair_gz.hdr.gz", 0),
                        ("nifti2_4d.nii", 2)):
        nifti_expect(folder, name.replace(".", "_"), path(name), frame)

    # The malformed: cut short, raw or gzip; a gzip stream that decodes to more than the
    # header claims; data longer than the header says; dim[0] of 0 and 8; RGB; several
    # values a sample; samples inside the header; a .hdr without its .img; Analyze 7.5.
    whole = open(path("nifti_sform.nii"), "rb").read()
    with open(path("bad_truncated.nii"), "wb") as f:
        f.write(whole[:len(whole) - 100])
    with open(path("bad_truncated.nii.gz"), "wb") as f:
        f.write(gzip.compress(whole)[:300])
    with open(path("bad_gzip_beyond.nii.gz"), "wb") as f:
        f.write(gzip.compress(whole + bytes(1000)))
    with open(path("bad_data_beyond.nii"), "wb") as f:
        f.write(whole + bytes(64))
    # A good file under a name the library cannot find it by; the same in capitals is read.
    shutil.copy(path("nifti_sform.nii"), path("bad_renamed.nii.data"))
    shutil.copy(path("nifti_sform.nii"), path("NIFTI_SFORM_CAPITALS.NII"))
    nifti_expect(folder, "NIFTI_SFORM_CAPITALS_NII", path("NIFTI_SFORM_CAPITALS.NII"))

    def patched(name, offset, value, fmt="<h"):
        import struct
        b = bytearray(whole)
        struct.pack_into(fmt, b, offset, value)
        with open(path(name), "wb") as f:
            f.write(bytes(b))
    patched("bad_dim0_zero.nii", 40, 0)
    patched("bad_dim0_eight.nii", 40, 8)
    patched("bad_vox_offset.nii", 108, 100.0, "<f")
    rgb = np.zeros((4, 3, 2), dtype=[("R", "u1"), ("G", "u1"), ("B", "u1")])
    nib.Nifti1Image(rgb, np.eye(4)).to_filename(path("bad_rgb.nii"))
    nib.Nifti1Image(np.zeros((4, 3, 2, 1, 3), np.float32), np.eye(4)).to_filename(
        path("bad_vector.nii"))
    nib.Nifti1Pair(waves, oblique).to_filename(path("bad_lonely.img"))
    os.remove(path("bad_lonely.img"))
    nib.AnalyzeImage(waves, np.eye(4)).to_filename(path("bad_analyze.img"))
    os.remove(path("bad_analyze.img"))

    # The NRRD twins of two NIfTI volumes, written here by hand: the same samples and
    # frame (the sform's columns and origin), so the tool's meshes of both are the same.
    for name, source, frame in (("nifti_sform", path("nifti_sform.nii"), 0),
                                ("nifti_real_example4d_frame1",
                                 NIBABEL_DATA + "/example4d.nii.gz", 1)):
        image = nib.load(source)
        samples = np.asanyarray(image.dataobj)
        if samples.ndim > 3:
            samples = samples[..., frame]
        affine, _ = nifti_frame(image.header)
        write_nrrd(path(name + "_twin.nrrd"), np.ascontiguousarray(samples.T),
                   directions=[[affine[c, a] for c in range(3)] for a in range(3)],
                   origin=[affine[c, 3] for c in range(3)], space="space: RAS")
    # A four-dimensional NRRD, its last axis a time series: the twin of nifti2_4d.nii.
    image = nib.load(path("nifti2_4d.nii"))
    affine, _ = nifti_frame(image.header)
    # Raw, and in the encodings that are decoded whole or past the frames before.
    directions = " ".join(vector([affine[c, a] for c in range(3)]) for a in range(3))
    for name, encoding, endian in (("nifti2_4d_twin.nrrd", "raw", "little"),
                                   ("nifti2_4d_twin_gzip_big.nrrd", "gzip", "big"),
                                   ("nifti2_4d_twin_bzip2_big.nrrd", "bzip2", "big"),
                                   ("nifti2_4d_twin_ascii.nrrd", "ascii", "little")):
        write_nrrd(path(name), np.ascontiguousarray(series.transpose(3, 2, 1, 0)),
                   encoding=encoding, endian=endian, space="space: RAS",
                   kinds=["domain", "domain", "domain", "time"],
                   extra=["space directions: " + directions + " none",
                          "space origin: " + vector([affine[c, 3] for c in range(3)])])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_volumes.py FOLDER")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    good_volumes(folder)
    bad_volumes(folder)
    nifti_volumes(folder)


if __name__ == "__main__":
    main()
