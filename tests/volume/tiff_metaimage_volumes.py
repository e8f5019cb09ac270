"""TIFF stacks and MetaImage files for the volume reader's tests.

The TIFF files are written by tifffile, the MetaImage files by VTK's
vtkMetaImageWriter and, for what VTK does not write (an oblique TransformMatrix,
big-endian or compressed samples after the header), as text headers by hand with
zlib from Python. Beside each good file NAME, as for the NRRD files:
  NAME.f64      the samples as numpy holds them, in file order
  NAME.expect   what the reader must report (make_volumes.expect)
  NAME.vtk.f64  the samples as VTK's own reader of the format gives them
Files named bad_* are the inputs the reader refuses.
"""

import math
import os
import zlib

import numpy as np


def _vtk_samples(folder, name, reader):
    """Writes the samples VTK's reader gives for `name`, as float64, file order."""
    from vtk.util import numpy_support

    reader.SetFileName(os.path.join(folder, name))
    reader.Update()
    scalars = reader.GetOutput().GetPointData().GetScalars()
    values = numpy_support.vtk_to_numpy(scalars).astype(np.float64)
    values.astype("<f8").tofile(os.path.join(folder, name + ".vtk.f64"))


def _vtk_tiff(folder, name):
    import vtk

    reader = vtk.vtkTIFFReader()
    # The rows as the file stores them, from the top: as libtiff reads them.
    reader.SetOrientationType(1)
    _vtk_samples(folder, name, reader)


def _vtk_meta(folder, name):
    import vtk

    _vtk_samples(folder, name, vtk.vtkMetaImageReader())


# Millimetres of the units the files give, computed as the reader computes them: one
# product and one quotient.
def _mm(value, multiply=1.0, divide=1.0):
    return value * multiply / divide


def tiff_good(folder, expect, ball, extremes, rng):
    import tifffile

    path = lambda name: os.path.join(folder, name)
    shape = (7, 10, 12)
    stack = (ball(shape, (1.0, 1.0, 1.0)).astype(np.uint16) * 200)
    # ImageJ: x and y from the resolution tags (pixels per micron, ResolutionUnit
    # none), z from spacing=, all in its unit=um.
    tifffile.imwrite(path("tiff_uint16_imagej.tif"), stack, imagej=True, resolution=(2.0, 4.0),
                     metadata={"spacing": 2.5, "unit": "um", "axes": "ZYX"})
    expect(folder, "tiff_uint16_imagej.tif", stack, "raw", "little",
           spacings=(_mm(1.0 / 2.0, 1, 1000), _mm(1.0 / 4.0, 1, 1000), _mm(2.5, 1, 1000)))
    # ImageJ's own spelling of micrometres (its escape of the micro sign), and a unit
    # that is no length.
    for name, unit, z in (("tiff_imagej_escaped_unit.tif", "\\u00B5m", _mm(2.0, 1, 1000)),
                          ("tiff_imagej_pixel_unit.tif", "pixel", 2.0)):
        tifffile.imwrite(path(name), stack[:3], imagej=True,
                         metadata={"spacing": 2.0, "unit": unit, "axes": "ZYX"})
        expect(folder, name, stack[:3], "raw", "little",
               spacings=(_mm(1.0, 1, 1000) if z != 2.0 else 1.0,
                         _mm(1.0, 1, 1000) if z != 2.0 else 1.0, z))
    # OME-XML: PhysicalSizeX and Y in OME's default micrometres, Z in millimetres;
    # LZMA.
    floats = ball(shape, (0.5, 0.5, 1.0)).astype(np.float32) / 7.0
    tifffile.imwrite(path("tiff_float32_ome.ome.tif"), floats, ome=True, photometric="minisblack",
                     compression="lzma",
                     metadata={"axes": "ZYX", "PhysicalSizeX": 0.25, "PhysicalSizeY": 0.5,
                               "PhysicalSizeZ": 2.0, "PhysicalSizeZUnit": "mm"})
    expect(folder, "tiff_float32_ome.ome.tif", floats, "lzma", "little",
           spacings=(_mm(0.25, 1, 1000), _mm(0.5, 1, 1000), 2.0))
    # Tiled, deflate, big-endian, with the edge tiles cut by the image: resolution in
    # pixels per centimetre, no z spacing.
    waves = np.round(3000.0 * np.sin(np.arange(6 * 36 * 40).reshape(6, 36, 40) / 37.0))
    waves = waves.astype(np.int16)
    tifffile.imwrite(path("tiff_int16_tiled_big.tif"), waves, byteorder=">",
                     photometric="minisblack", tile=(16, 16), compression="zlib",
                     resolution=(40.0, 80.0), resolutionunit="CENTIMETER")
    expect(folder, "tiff_int16_tiled_big.tif", waves, "adobedeflate", "big",
           spacings=(10.0 / 40.0, 10.0 / 80.0, 1.0))
    # Pixels per inch.
    tifffile.imwrite(path("tiff_uint8_inch.tif"), ball(shape, (1.0, 1.0, 1.0)),
                     photometric="minisblack", resolution=(254.0, 127.0), resolutionunit="INCH")
    expect(folder, "tiff_uint8_inch.tif", ball(shape, (1.0, 1.0, 1.0)), "raw",
           spacings=(25.4 / 254.0, 25.4 / 127.0, 1.0))
    # Every sample type with its extremes, a strip a row, raw or deflate with the
    # horizontal predictor, either byte order.
    for n, dtype in enumerate((np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                               np.int64, np.uint64, np.float32, np.float64)):
        values = extremes(dtype, rng)
        name = "tiff_type_%s.tif" % np.dtype(dtype).name
        big = n % 2 == 1
        packed = n % 3 == 0 and values.dtype.kind != "f"
        tifffile.imwrite(path(name), values, byteorder=">" if big else "<",
                         photometric="minisblack", rowsperstrip=1,
                         compression="zlib" if packed else None, predictor=2 if packed else None)
        expect(folder, name, values, "adobedeflate" if packed else "raw",
               "big" if big else "little")
    # VTK 9.1's reader takes neither tiles, LZMA nor 64-bit floats.
    for name in ("tiff_uint16_imagej.tif", "tiff_uint8_inch.tif", "tiff_type_uint16.tif",
                 "tiff_type_float32.tif", "tiff_type_int32.tif"):
        _vtk_tiff(folder, name)


def patch_tag(name, page, tag, value, index=0):
    """Overwrites a value of a tag of a little-endian file's page in place."""
    import tifffile

    with tifffile.TiffFile(name) as tif:
        found = tif.pages[page].tags[tag]
        at, kind = found.valueoffset, found.dtype
    size = 2 if kind == 3 else 4
    with open(name, "r+b") as f:
        f.seek(at + index * size)
        f.write(np.array([value], dtype="<u2" if kind == 3 else "<u4").tobytes())


def tiff_bad(folder, ball):
    import tifffile

    path = lambda name: os.path.join(folder, name)
    shape = (4, 10, 12)
    stack = ball(shape, (1.0, 1.0, 1.0)).astype(np.uint16)
    # A strip that runs past the end of the file, and one that holds fewer bytes than
    # its pixels (libtiff itself mends a single strip's count, not one of several).
    tifffile.imwrite(path("bad_tiff_truncated.tif"), stack, photometric="minisblack")
    patch_tag(path("bad_tiff_truncated.tif"), 3, "StripOffsets",
              os.path.getsize(path("bad_tiff_truncated.tif")) - 100)
    tifffile.imwrite(path("bad_tiff_short_strip.tif"), stack, photometric="minisblack",
                     rowsperstrip=4)
    patch_tag(path("bad_tiff_short_strip.tif"), 0, "StripByteCounts", 20, index=2)
    tifffile.imwrite(path("bad_tiff_pages_differ.tif"), stack[:2], photometric="minisblack")
    tifffile.imwrite(path("bad_tiff_pages_differ.tif"), stack[0, :9], photometric="minisblack",
                     append=True)
    tifffile.imwrite(path("bad_tiff_types_differ.tif"), stack[:2], photometric="minisblack")
    tifffile.imwrite(path("bad_tiff_types_differ.tif"), stack[0].astype(np.uint8),
                     photometric="minisblack", append=True)
    rgb = np.zeros((3, 10, 12, 3), dtype=np.uint8)
    tifffile.imwrite(path("bad_tiff_rgb.tif"), rgb, photometric="rgb")
    tifffile.imwrite(path("bad_tiff_1bit.tif"), stack > 100, photometric="minisblack")
    tifffile.imwrite(path("bad_tiff_one_page.tif"), stack[0], photometric="minisblack")
    tifffile.imwrite(path("bad_tiff_hyperstack.tif"), np.zeros((3, 2, 10, 12), np.uint8),
                     imagej=True, metadata={"axes": "ZCYX"})
    # A deflate strip whose bytes are noise.
    tifffile.imwrite(path("bad_tiff_corrupt_deflate.tif"), stack, photometric="minisblack",
                     compression="zlib")
    with tifffile.TiffFile(path("bad_tiff_corrupt_deflate.tif")) as tif:
        offset = tif.pages[2].dataoffsets[0]
        count = tif.pages[2].databytecounts[0]
    with open(path("bad_tiff_corrupt_deflate.tif"), "r+b") as f:
        f.seek(offset + 2)
        f.write(np.random.default_rng(5).integers(0, 256, count - 2, dtype=np.uint8).tobytes())
    # A header that lies: ImageWidth 40000 on pages of 12 pixels.
    tifffile.imwrite(path("bad_tiff_lying_width.tif"), stack, photometric="minisblack")
    patch_tag(path("bad_tiff_lying_width.tif"), 0, "ImageWidth", 40000)
    # One file of a multi-file OME-TIFF set: its XML describes 4 planes, it holds 2.
    tifffile.imwrite(path("bad_tiff_ome_part.tif"), stack, ome=True, photometric="minisblack",
                     metadata={"axes": "ZYX"})
    with tifffile.TiffFile(path("bad_tiff_ome_part.tif")) as tif:
        xml = tif.pages[0].description
    tifffile.imwrite(path("bad_tiff_ome_part.tif"), stack[:2], photometric="minisblack",
                     description=xml, metadata=None)
    # The first directory past the end of the file.
    with open(path("bad_tiff_header.tif"), "wb") as f:
        f.write(b"II*\0" + np.array([0x7ffffff0], dtype="<u4").tobytes() + bytes(16))


META = """ObjectType = Image
NDims = {ndims}
BinaryData = True
BinaryDataByteOrderMSB = {msb}
CompressedData = {compressed}
{extra}TransformMatrix = {matrix}
Offset = {offset}
ElementSpacing = {spacing}
DimSize = {sizes}
ElementType = {type}
ElementDataFile = {data}
"""

META_TYPES = {np.int8: "MET_CHAR", np.uint8: "MET_UCHAR", np.int16: "MET_SHORT",
              np.uint16: "MET_USHORT", np.int32: "MET_INT", np.uint32: "MET_UINT",
              np.int64: "MET_LONG_LONG", np.uint64: "MET_ULONG_LONG", np.float32: "MET_FLOAT",
              np.float64: "MET_DOUBLE"}


def meta_header(array, data="LOCAL", msb=False, compressed=False, matrix=None, offset=(0, 0, 0),
                spacing=(1, 1, 1), extra="", ndims=3, sizes=None, type_name=None):
    matrix = matrix if matrix is not None else [1, 0, 0, 0, 1, 0, 0, 0, 1]
    return META.format(ndims=ndims, msb="True" if msb else "False",
                       compressed="True" if compressed else "False", extra=extra,
                       matrix=" ".join(repr(float(v)) for v in matrix),
                       offset=" ".join(repr(float(v)) for v in offset),
                       spacing=" ".join(repr(float(v)) for v in spacing),
                       sizes=sizes or " ".join(str(s) for s in reversed(array.shape)),
                       type=type_name or META_TYPES[array.dtype.type], data=data).encode()


def meta_axes(matrix, spacing):
    """ITK's frame: the matrix's numbers are the axes' directions in turn."""
    return [[spacing[a] * matrix[3 * a + c] for c in range(3)] for a in range(3)]


def oblique_matrix():
    c, s = math.cos(math.pi / 6.0), math.sin(math.pi / 6.0)
    ct, st = math.cos(0.2), math.sin(0.2)
    # Turned 30 degrees about z, then tilted 0.2 radians about x: orthonormal rows.
    return [c, s, 0.0, -s * ct, c * ct, st, s * st, -c * st, ct]


def meta_good(folder, expect, ball, torus):
    import vtk
    from vtk.util import numpy_support

    path = lambda name: os.path.join(folder, name)
    spacing = (0.5, 0.75, 1.25)
    origin = (-10.0, 4.5, 30.25)
    samples = ball((9, 11, 13), spacing).astype(np.int16) * 3 - 100
    for name, compress in (("meta_vtk_int16.mhd", False), ("meta_vtk_zlib.mhd", True)):
        image = vtk.vtkImageData()
        image.SetDimensions(13, 11, 9)
        image.SetSpacing(*spacing)
        image.SetOrigin(*origin)
        image.GetPointData().SetScalars(
            numpy_support.numpy_to_vtk(samples.ravel(), deep=True, array_type=vtk.VTK_SHORT))
        writer = vtk.vtkMetaImageWriter()
        writer.SetFileName(path(name))
        writer.SetCompression(compress)
        writer.SetInputData(image)
        writer.Write()
        expect(folder, name, samples, "zlib" if compress else "raw", "little", spacings=spacing,
               origin=origin)
    # An oblique frame, big-endian samples after the header.
    matrix = oblique_matrix()
    axes = meta_axes(matrix, spacing)
    with open(path("meta_oblique_big.mha"), "wb") as f:
        f.write(meta_header(samples, msb=True, matrix=matrix, offset=origin, spacing=spacing) +
                samples.astype(">i2").tobytes())
    expect(folder, "meta_oblique_big.mha", samples, "raw", "big", directions=axes, origin=origin)
    # Compressed after the header, with its size given; compressed in a data file of
    # its own, without.
    floats = torus((8, 30, 30))
    packed = zlib.compress(floats.astype("<f4").tobytes())
    with open(path("meta_float_zlib.mha"), "wb") as f:
        f.write(meta_header(floats, compressed=True, extra="CompressedDataSize = %d\n" %
                            len(packed), spacing=spacing, offset=origin) + packed)
    expect(folder, "meta_float_zlib.mha", floats, "zlib", "little", spacings=spacing,
           origin=origin)
    doubles = floats.astype(np.float64) * 1e3
    with open(path("meta_double_zlib.zraw"), "wb") as f:
        f.write(zlib.compress(doubles.astype(">f8").tobytes()))
    with open(path("meta_double_zlib.mhd"), "wb") as f:
        f.write(meta_header(doubles, data="meta_double_zlib.zraw", msb=True, compressed=True))
    expect(folder, "meta_double_zlib.mhd", doubles, "zlib", "big")
    for name in ("meta_vtk_int16.mhd", "meta_vtk_zlib.mhd", "meta_float_zlib.mha",
                 "meta_oblique_big.mha"):
        _vtk_meta(folder, name)


def meta_bad(folder):
    path = lambda name: os.path.join(folder, name)
    cube = np.arange(4 * 5 * 6, dtype=np.uint16).reshape(4, 5, 6)
    raw = cube.astype("<u2").tobytes()

    def write(name, text, data=b""):
        with open(path(name), "wb") as f:
            f.write(text + data)

    with open(path("meta_short.raw"), "wb") as f:
        f.write(raw[:-1])
    write("bad_meta_short_raw.mhd", meta_header(cube, data="meta_short.raw"))
    write("bad_meta_long_raw.mha", meta_header(cube), raw + b"\0")
    write("bad_meta_missing_data.mhd", meta_header(cube, data="no_such_meta.raw"))
    write("bad_meta_outside.mhd", meta_header(cube, data="/etc/passwd"))
    write("bad_meta_parent.mhd", meta_header(cube, data="../" * 16 + "etc/passwd"))
    write("bad_meta_list.mhd", meta_header(cube, data="LIST"), b"a.raw\nb.raw\n")
    write("bad_meta_pattern.mhd", meta_header(cube, data="slice%03d.raw 1 4 1"))
    # Compressed data that inflates to more than DimSize says, to less, that stops
    # short, that is not zlib, and a CompressedDataSize past the end of the file.
    write("bad_meta_bomb.mha", meta_header(cube, compressed=True), zlib.compress(bytes(1 << 20)))
    write("bad_meta_short_zlib.mha", meta_header(cube, compressed=True),
          zlib.compress(raw[:-10]))
    write("bad_meta_cut_zlib.mha", meta_header(cube, compressed=True),
          zlib.compress(np.random.default_rng(3).integers(0, 9, 240).astype("<u2").tobytes())[:60])
    write("bad_meta_not_zlib.mha", meta_header(cube, compressed=True), raw)
    packed = zlib.compress(raw)
    write("bad_meta_compressed_size.mha",
          meta_header(cube, compressed=True, extra="CompressedDataSize = %d\n" % (len(packed) + 50)),
          packed)
    # Headers that lie about the size, or claim more than a volume may hold.
    write("bad_meta_lying.mha", meta_header(cube, sizes="1024 1024 1024", type_name="MET_FLOAT"),
          raw)
    write("bad_meta_too_many.mha", meta_header(cube, sizes="2048 2048 1024"), raw)
    write("bad_meta_dimsize_huge.mha", meta_header(cube, sizes="99999999999 2 2"), raw)
    write("bad_meta_ndims_20.mha",
          meta_header(cube, ndims=20, sizes=" ".join(["2"] * 20)), raw)
    write("bad_meta_4d.mha", meta_header(cube, ndims=4, sizes="6 5 2 2",
                                         matrix=[1] + [0, 0, 0, 0, 1] * 3, offset=(0, 0, 0, 0),
                                         spacing=(1, 1, 1, 1)), raw)
    write("bad_meta_2d.mha", meta_header(cube, ndims=2, sizes="6 20", matrix=[1, 0, 0, 1],
                                         offset=(0, 0), spacing=(1, 1)), raw)
    write("bad_meta_channels.mha", meta_header(cube, extra="ElementNumberOfChannels = 3\n"),
          raw * 3)
    write("bad_meta_text.mha", meta_header(cube).replace(b"BinaryData = True",
                                                         b"BinaryData = False"),
          b" ".join(b"%d" % v for v in cube.ravel()))
    write("bad_meta_zero_axis.mha", meta_header(cube, matrix=[1, 0, 0, 0, 0, 0, 0, 0, 1]), raw)
    write("bad_meta_no_data_file.mha",
          meta_header(cube).replace(b"ElementDataFile = LOCAL\n", b""), raw)
    write("bad_meta_type.mha", meta_header(cube, type_name="MET_STRING"), raw)
