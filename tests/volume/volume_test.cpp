// Volume files written by an independent writer (numpy, and teem's unu) read back
// and compared with what the writer recorded; malformed files refused with one
// line that names them.
#include "volume/volume.h"

#include "tests/volume/volume_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cfloat>
#include <iterator>
#include <map>
#include <ftw.h>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the writer recorded about one volume.
struct Expected {
    // Stays empty when the .expect file is missing or has no "type" key; expected() relies on that
    // to tell a record that is not there.
    std::string type;
    std::string encoding;
    // Empty where the record has "-", to match the empty string readVolume reports for data
    // without a byte order.
    std::string endian;
    // Samples along axes 0, 1 and 2. Their product is the number of doubles expected() reads, so
    // the zeros left by a missing record give an empty sample list rather than a wild allocation.
    std::int64_t size[3] = {0, 0, 0};
    double origin[3] = {0.0, 0.0, 0.0};
    // axes[a][c] is component c of the step along axis a, laid out like LatticeGeometry's axes,
    // which the tests compare with it index by index.
    double axes[3][3] = {};
    double spacing[3] = {1.0, 1.0, 1.0};
    double minimum = 0.0;
    double maximum = 0.0;
    std::int64_t nanSamples = 0;
    std::int64_t infiniteSamples = 0;
    // Axis 0 runs fastest, then axis 1, then axis 2: sample i of plane k is at k * size[0] *
    // size[1] + i, the order in which a PlaneSampler fills a plane.
    std::vector<double> samples;
};

// Builds the record from two files beside the volume: the text in name.expect and the raw doubles
// in name.f64. Trouble is reported with EXPECT_ and not ASSERT_, because gtest's fatal assertions
// cannot be used in a function that returns a value; the caller therefore goes on with whatever
// was filled in.
Expected expected(const std::string& name) {
    Expected e;
    std::ifstream in(volumePath(name) + ".expect");
    std::string key;
    // Reads word by word, not line by line. A key with no branch here is passed over together with
    // its values, each of which is taken for one more unknown key; that is how the "coordinates"
    // line used by expectDicom gets through. A value spelled like one of the keys below would be
    // misread, and a number that does not parse ends the loop with the later fields at their
    // defaults.
    while (in >> key) {
        if (key == "type") {
            in >> e.type;
        } else if (key == "encoding") {
            in >> e.encoding;
        } else if (key == "endian") {
            in >> e.endian;
            // An empty value could not be written as a word for >> to read, so the record has "-"
            // in its place.
            e.endian = e.endian == "-" ? "" : e.endian;
        } else if (key == "size") {
            in >> e.size[0] >> e.size[1] >> e.size[2];
        } else if (key == "origin") {
            in >> e.origin[0] >> e.origin[1] >> e.origin[2];
        } else if (key == "axes") {
            // Nine numbers on end: the three components of axis 0, then those of axis 1, then
            // those of axis 2. The loop variable is a reference to a row, so the numbers land in
            // e.axes itself.
            for (auto& axis : e.axes) {
                in >> axis[0] >> axis[1] >> axis[2];
            }
        } else if (key == "spacing") {
            in >> e.spacing[0] >> e.spacing[1] >> e.spacing[2];
        } else if (key == "minimum") {
            in >> e.minimum;
        } else if (key == "maximum") {
            in >> e.maximum;
        } else if (key == "nan") {
            in >> e.nanSamples;
        } else if (key == "infinite") {
            in >> e.infiniteSamples;
        }
    }
    EXPECT_FALSE(e.type.empty()) << "no record of " << name;
    std::ifstream values(volumePath(name) + ".f64", std::ios::binary);
    // Must come after the record is parsed, since the sizes decide how much is read. Sizes 4 5 6,
    // for instance, make 120 samples and a read of 960 bytes.
    e.samples.resize(std::size_t(e.size[0] * e.size[1] * e.size[2]));
    // The bytes go straight into doubles, with no swapping, so the .f64 file has to be in this
    // machine's own byte order whatever the order of the volume itself.
    values.read(reinterpret_cast<char*>(e.samples.data()),
                std::streamsize(e.samples.size() * sizeof(double)));
    // read() sets the fail bit when it gets fewer bytes than asked for, so this catches a missing
    // or a short file. Bytes beyond the expected count go unnoticed.
    EXPECT_TRUE(values) << "no samples recorded for " << name;
    return e;
}

// Stricter than == about zeros and looser about NaN: 0.0 and -0.0 differ, while two NaNs agree
// whatever their sign or payload. A reader that loses the sign of a zero is thus caught, and one
// that yields a different NaN is not faulted.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Every plane through the sampler, against the writer's float64 values.
void expectSamples(const PlaneSampler& sample, const Expected& e) {
    const std::int64_t plane = e.size[0] * e.size[1];
    // The sampler writes size[0] * size[1] doubles through the bare pointer it is given, so the
    // buffer has to hold a full plane; it is reused from plane to plane.
    std::vector<double> out(static_cast<std::size_t>(plane));
    std::int64_t wrong = 0;
    for (std::int64_t k = 0; k < e.size[2]; ++k) {
        sample(k, out.data());
        for (std::int64_t i = 0; i < plane; ++i) {
            const double want = e.samples[std::size_t(k * plane + i)];
            // The && keeps wrong++ from running on a sample that matches. The counter thus covers
            // all mismatches while only the first five are printed: with seven wrong samples, 0 to
            // 4 pass the test and are reported, 5 and 6 are only counted, and the check after the
            // loops shows 7.
            if (!same(out[std::size_t(i)], want) && wrong++ < 5) {
                ADD_FAILURE() << "sample " << i << " of plane " << k << " is "
                              << out[std::size_t(i)] << ", written " << want;
            }
        }
    }
    // Fails with the full count, which tells a handful of bad samples from a volume that is wrong
    // throughout.
    EXPECT_EQ(wrong, 0);
}

// Reads one file and checks it against its record: description, lattice, range and then the
// samples. An ASSERT_ in here returns from this helper only, so a loop over names carries on with
// the next file after a failure, and the trace says which file it was.
void expectRead(const std::string& name, const VolumeAccess& access = VolumeAccess()) {
    SCOPED_TRACE(name);
    const Expected e = expected(name);
    Volume volume;
    // Libraries beneath readVolume may print complaints of their own; a good file must leave the
    // terminal silent. gtest allows one stderr capture at a time, so it is ended by the line after
    // the read, before an assertion can return and leave it open.
    testing::internal::CaptureStderr();
    const std::string complaint = readVolume(volumePath(name), volume, access);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Fatal, because after a refused read the volume has no content worth comparing and the rest
    // would only add noise.
    ASSERT_EQ(complaint, "");

    const VolumeInfo& info = volume.info();
    const LatticeGeometry& geometry = volume.geometry();
    EXPECT_EQ(info.type, e.type);
    EXPECT_EQ(info.encoding, e.encoding);
    EXPECT_EQ(info.endian, e.endian);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(info.size[a], e.size[a]) << "axis " << a;
        EXPECT_EQ(geometry.size[a], e.size[a]) << "axis " << a;
        // Origins and axes are compared exactly, since they should be the very numbers the writer
        // recorded. Spacing below gets EXPECT_DOUBLE_EQ's few units in the last place, because a
        // vector's length involves a square root that the writer and the reader may round
        // differently.
        EXPECT_EQ(geometry.origin[a], e.origin[a]) << "axis " << a;
        EXPECT_EQ(info.origin[a], e.origin[a]) << "axis " << a;
        // A direction's length, or the spacing as given (a negative one too).
        EXPECT_DOUBLE_EQ(info.spacing[a], e.spacing[a]) << "axis " << a;
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(geometry.axes[a][c], e.axes[a][c]) << "axis " << a << ", component " << c;
        }
        // These files have evenly spaced lattices, so the coordinates along an axis are the plain
        // indices 0, 1, 2 and so on, and the distances are carried by the axes vectors. The length
        // is checked first, as the loop below runs over the reader's own vector and would not
        // notice missing entries.
        ASSERT_EQ(geometry.coordinate[a].size(), std::size_t(e.size[a]));
        for (std::size_t i = 0; i < geometry.coordinate[a].size(); ++i) {
            ASSERT_EQ(geometry.coordinate[a][i], double(i)) << "axis " << a;
        }
    }
    // Compared with same() so that a range that ends in zero has to keep the sign of that zero
    // too.
    EXPECT_TRUE(same(info.minimum, e.minimum)) << info.minimum << " written " << e.minimum;
    EXPECT_TRUE(same(info.maximum, e.maximum)) << info.maximum << " written " << e.maximum;
    EXPECT_EQ(info.nanSamples, e.nanSamples);
    EXPECT_EQ(info.infiniteSamples, e.infiniteSamples);
    expectSamples(volume.sampler(), e);
}

TEST(Volume, ReadsBallTorusAndBigEndianVolumesWithTheirGeometry) {
    ASSERT_TRUE(volumesWritten());
    // An anisotropic ball with an origin (in a named space, by spacings alone, by
    // nothing, by directions without an origin), flipped along y by a negative
    // spacing, a gzip torus on an oblique lattice and on the same lattice 1e-110 and
    // 1e200 times as fine or coarse (its determinant underflows or overflows),
    // big-endian int16, with bytes to skip before its raw or gzip samples, at the end of
    // the file, in a gzip stream of two members, and in one longer than the pieces it is
    // decoded in.
    for (const char* name :
         {"ball_uint8.nrrd", "ball_spacings.nrrd", "ball_plain.nrrd", "ball_no_origin.nrrd",
          "ball_flipped.nrrd", "torus_float.nrrd", "torus_tiny.nrrd", "torus_huge.nrrd",
          "waves_int16_big.nrrd", "waves_raw_skip.nrrd", "waves_raw_tail.nrrd",
          "waves_gzip_skip.nrrd", "waves_gzip_members.nrrd", "waves_gzip_pieces.nrrd"}) {
        // Each name needs both a .expect and a .f64 file beside it, since expectRead compares with
        // the record as well as with the samples.
        expectRead(name);
    }
    // A row as long as the lattice takes.
    Volume wide;
    // The accepting side of the row limit. The table in RefusesBadInputWithOneLineOfReason holds
    // the other side: an axis of 1048577 samples is refused as one more than the 1048576 a lattice
    // takes.
    ASSERT_EQ(readVolume(volumePath("row_at_the_limit.nrrd"), wide), "");
    EXPECT_EQ(wide.info().size[0], maxLatticeRow);
    // The range is worked out from the samples, so this shows that the data was decoded and not
    // just the header parsed; the row is not checked against a record here.
    EXPECT_EQ(wide.info().maximum, 200.0);
}

TEST(Volume, ReadsEveryEncodingAndDetachedData) {
    ASSERT_TRUE(volumesWritten());
    for (const char* name :
         {"fractions_ascii.nrrd", "counts_ascii.nrrd", "counts_bzip2.nrrd", "detached/ball.nhdr",
          "detached/torus_gz.nhdr", "detached/torus_unu.nhdr", "waves_unu_bzip2.nrrd",
          "detached/slices.nhdr", "waves_unu_gzip.nrrd", "waves_unu_ascii.nrrd",
          "waves_unu_hex.nrrd", "zeros_gzip.nrrd", "zeros_bzip2.nrrd", "digits_ascii.nrrd",
          "detached/nested.nhdr", "detached/linked.nhdr", "detached/absolute.nhdr",
          "separators_ascii.nrrd"}) {
        expectRead(name);
    }
    // A header named without a folder finds its data in the working folder.
    const std::string here = std::filesystem::current_path().string();
    // The working folder belongs to the whole process. It is put back straight after the read and
    // before the complaint is checked, so that a failure here cannot leave later tests running in
    // the wrong folder.
    std::filesystem::current_path(volumePath("detached"));
    Volume bare;
    // The name has no folder part at all, the case in which joining the header's folder with the
    // data file's name could go wrong, for example by looking in the root folder.
    const std::string complaint = readVolume("ball.nhdr", bare);
    std::filesystem::current_path(here);
    EXPECT_EQ(complaint, "");
    // The complaint alone would not tell which file was read; the slice count shows that the
    // header and its data were really taken from the detached folder.
    EXPECT_EQ(bare.info().size[2], 20);
}

TEST(Volume, ReadsEveryScalarTypeInEitherByteOrder) {
    ASSERT_TRUE(volumesWritten());
    // Each holds its type's extremes; the floating-point ones also NaN, both
    // infinities, a subnormal and a negative zero.
    for (const char* type : {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                             "uint64", "float", "double"}) {
        // Three files a type, so thirty in all: raw data, big-endian data inside gzip, and text. A
        // mistake in swapping bytes shows in the second only, and one in parsing extremes such as
        // the limits of int64 in the third.
        expectRead(std::string("type_") + type + "_raw.nrrd");
        expectRead(std::string("type_") + type + "_gzip_big.nrrd");
        expectRead(std::string("type_") + type + "_ascii.nrrd");
    }
    // The range of the finite samples when the first is not a number, 0 to 0 when
    // none is finite, and -1e308 to 1e308, wider than a double.
    expectRead("positive_float.nrrd");
    expectRead("blocks_float.nrrd");
    expectRead("blocks_double.nrrd");
    expectRead("none_finite_double.nrrd");
    expectRead("huge_range.nrrd");
}

// The samples VTK's own reader of the format gives, against the reader's.
void expectVtkSamples(const std::string& name) {
    // Compares the reader with a second witness. The sizes come from the ordinary record and the
    // samples are then overwritten with those VTK gave, so expectSamples can be used unchanged.
    // The stored VTK file must therefore hold the same number of samples in the same order.
    SCOPED_TRACE(name + " as VTK reads it");
    Expected e = expected(name);
    std::ifstream values(volumePath(name) + ".vtk.f64", std::ios::binary);
    // Fills the vector already sized by expected(). A record that came back without sizes leaves
    // nothing to read or to compare here, but expected() has reported that by then.
    values.read(reinterpret_cast<char*>(e.samples.data()),
                std::streamsize(e.samples.size() * sizeof(double)));
    // Fatal, since after a short read the vector would still hold some of the writer's samples,
    // and the comparison would not be against VTK alone.
    ASSERT_TRUE(values) << "no samples recorded from VTK";
    Volume volume;
    ASSERT_EQ(readVolume(volumePath(name), volume), "");
    expectSamples(volume.sampler(), e);
}

#if MC_TEST_TIFF
TEST(Volume, ReadsTiffStacksWithTheirSpacing) {
    ASSERT_TRUE(volumesWritten());
    // ImageJ's spacing and unit, OME-XML's physical sizes, resolution in pixels per
    // centimetre and per inch; stripped and tiled, raw, deflate and LZMA, either byte
    // order, and every sample type with its extremes.
    for (const char* name :
         {"tiff_uint16_imagej.tif", "tiff_float32_ome.ome.tif", "tiff_int16_tiled_big.tif",
          "tiff_uint8_inch.tif", "tiff_imagej_escaped_unit.tif", "tiff_imagej_pixel_unit.tif"}) {
        expectRead(name);
    }
    // The same ten types as the NRRD test, but named as numpy names them: float32 and float64 in
    // place of float and double.
    for (const char* type : {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                             "uint64", "float32", "float64"}) {
        expectRead(std::string("tiff_type_") + type + ".tif");
    }
    // Only some of the files have VTK samples recorded. Each of them has been through expectRead
    // above, so a failure here alone points at a difference between VTK and the writer's record.
    for (const char* name :
         {"tiff_uint16_imagej.tif", "tiff_uint8_inch.tif", "tiff_type_uint16.tif",
          "tiff_type_float32.tif", "tiff_type_int32.tif"}) {
        expectVtkSamples(name);
    }
    // Where each spacing came from, in the file's own terms; no world origin or space.
    struct Case {
        const char* file;
        // The fields that gave a spacing, joined with commas in axis order. An axis that falls
        // back to a spacing of 1 is left out: the tiled file names only XResolution and
        // YResolution here and explains its z spacing in the notes.
        std::string frameSource;
        // The complete list in the order the reader adds it. The comparison is of whole vectors,
        // so an extra note or a changed order fails just as a missing one does.
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"tiff_uint16_imagej.tif",
         "XResolution, YResolution, ImageJ's spacing=",
         {"x spacing 0.0005 from XResolution", "y spacing 0.00025 from YResolution",
          "z spacing 0.0025 from ImageJ's spacing="}},
        {"tiff_float32_ome.ome.tif",
         "OME-XML's PhysicalSizeX, OME-XML's PhysicalSizeY, OME-XML's PhysicalSizeZ",
         {"x spacing 0.00025 from OME-XML's PhysicalSizeX",
          "y spacing 0.0005 from OME-XML's PhysicalSizeY",
          "z spacing 2 from OME-XML's PhysicalSizeZ"}},
        {"tiff_int16_tiled_big.tif",
         "XResolution, YResolution",
         {"x spacing 0.25 from XResolution", "y spacing 0.125 from YResolution",
          "z spacing 1: the file gives none"}},
        {"tiff_imagej_escaped_unit.tif",
         "XResolution, YResolution, ImageJ's spacing=",
         {"x spacing 0.001 from XResolution", "y spacing 0.001 from YResolution",
          "z spacing 0.002 from ImageJ's spacing="}},
        {"tiff_imagej_pixel_unit.tif",
         "XResolution, YResolution, ImageJ's spacing=",
         {"ResolutionUnit is none: x and y spacing taken as millimetres",
          "ImageJ's unit='pixel' is no length: its spacing taken as millimetres",
          "x spacing 1 from XResolution", "y spacing 1 from YResolution",
          "z spacing 2 from ImageJ's spacing="}},
        // tifffile's default: one pixel a unit, and no unit.
        {"tiff_type_uint8.tif",
         "XResolution, YResolution",
         {"ResolutionUnit is none: x and y spacing taken as millimetres",
          "x spacing 1 from XResolution", "y spacing 1 from YResolution",
          "z spacing 1: the file gives none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Volume volume;
        ASSERT_EQ(readVolume(volumePath(c.file), volume), "");
        EXPECT_EQ(volume.info().format, "TIFF");
        // A TIFF file places its pixels in no named world space, so the space must stay empty
        // rather than take a default such as LPS.
        EXPECT_EQ(volume.info().space, "");
        EXPECT_EQ(volume.info().frameSource, c.frameSource);
        EXPECT_EQ(volume.info().notes, c.notes);
    }
}
#endif

#if MC_TEST_METAIMAGE
TEST(Volume, ReadsMetaImageInItsFrame) {
    ASSERT_TRUE(volumesWritten());
    // VTK's writer, raw and compressed beside the header; samples after the header,
    // big-endian in an oblique frame and compressed with their size given; big-endian
    // doubles compressed beside the header, without it.
    for (const char* name : {"meta_vtk_int16.mhd", "meta_vtk_zlib.mhd", "meta_oblique_big.mha",
                             "meta_float_zlib.mha", "meta_double_zlib.mhd"}) {
        // expectRead compares numbers and samples but not the format, the space or the source of
        // the frame. The file is therefore read a second time below for those three.
        expectRead(name);
        Volume volume;
        ASSERT_EQ(readVolume(volumePath(name), volume), "");
        EXPECT_EQ(volume.info().format, "MetaImage");
        EXPECT_EQ(volume.info().space, "LPS");
        EXPECT_EQ(volume.info().frameSource, "Offset, ElementSpacing and TransformMatrix");
    }
    for (const char* name : {"meta_vtk_int16.mhd", "meta_vtk_zlib.mhd", "meta_oblique_big.mha",
                             "meta_float_zlib.mha"}) {
        expectVtkSamples(name);
    }
    // A header and the data file it names, or the header alone.
    const std::pair<const char*, std::vector<std::string>> listed[] = {
        {"meta_vtk_zlib.mhd", {volumePath("meta_vtk_zlib.mhd"), volumePath("meta_vtk_zlib.zraw")}},
        {"meta_float_zlib.mha", {volumePath("meta_float_zlib.mha")}},
    };
    for (const auto& [name, expectedFiles] : listed) {
        std::vector<std::string> files;
        // The list is that of the files a read would open. The .mhd header keeps its compressed
        // samples in a .zraw file beside it, so two paths come back, the header first; the .mha
        // has its samples after the header, so the path itself is the whole list.
        EXPECT_EQ(volumeFiles(volumePath(name), VolumeAccess(), files), "");
        EXPECT_EQ(files, expectedFiles);
    }
    // --frame 0 is the volume itself; any other is refused.
    VolumeSelection frame;
    // Frame 1 would be the second volume. A three-dimensional file has none, so the request has to
    // be refused rather than quietly answered with the only volume there is.
    frame.frame = 1;
    frame.frameGiven = true;
    Volume volume;
    EXPECT_EQ(readVolume(volumePath("meta_vtk_int16.mhd"), volume, VolumeAccess(), frame),
              "--frame 1: a three-dimensional MetaImage file holds one volume only");
}
#endif

// Checks two promises of a PlaneSampler at once: it keeps the samples alive by itself, and calls
// from several threads do not disturb one another.
TEST(Volume, SamplerOutlivesTheVolumeAndServesSeveralThreads) {
    ASSERT_TRUE(volumesWritten());
    const Expected e = expected("torus_float.nrrd");
    // Declared outside the block so that it survives it. The volume is destroyed at the closing
    // brace, and from then on the sampler may not depend on anything the Volume alone owned.
    PlaneSampler sample;
    {
        Volume volume;
        ASSERT_EQ(readVolume(volumePath("torus_float.nrrd"), volume), "");
        sample = volume.sampler();
    }
    const std::int64_t plane = e.size[0] * e.size[1];
    // One full copy of the volume per thread, allocated before the threads start, so that they
    // share no memory they write to and need no lock.
    std::vector<std::vector<double>> seen(4, std::vector<double>(e.samples.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // t is captured by value because the loop changes it while the threads are starting.
        // Everything else is captured by reference and stays alive until the threads are joined
        // below.
        threads.emplace_back([&, t] {
            for (std::int64_t n = 0; n < e.size[2]; ++n) {
                // Each thread visits every plane once but starts five further on than the one
                // before, so different planes are asked for at the same moment. With 12 planes,
                // thread 3 starts at 15 % 12 = 3 and runs 3 to 11, then 0 to 2.
                const std::int64_t k = (n + std::int64_t(t) * 5) % e.size[2];
                // Plane k goes to its own place in the thread's buffer, so the result is in file
                // order whatever order the planes were visited in.
                sample(k, seen[t].data() + k * plane);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::vector<double>& values : seen) {
        // Vector equality uses == on doubles, under which a NaN never equals itself; this works
        // only with a file that has no NaN samples, so keep that in mind when changing the
        // fixture.
        EXPECT_EQ(values, e.samples);
    }
    // Planes outside the volume, either side, are not numbers.
    std::vector<double> outside(static_cast<std::size_t>(plane), 0.0);
    for (const std::int64_t k : {std::int64_t(-1), e.size[2]}) {
        // The buffer was filled with 0.0 beforehand, and count_if counts what is not NaN. A
        // sampler that merely returned for a plane outside would leave the zeros and fail; it has
        // to write NaN over the full plane, both below the first plane and just past the last.
        sample(k, outside.data());
        EXPECT_EQ(
            std::count_if(outside.begin(), outside.end(), [](double v) { return !std::isnan(v); }),
            0)
            << "plane " << k;
    }
}

// Good and corrupted files are read side by side, four threads each. A message kept in a library's
// globals could turn up as the complaint of a good read or spoil the text of another thread's
// refusal.
TEST(Volume, ReadsFromSeveralThreadsAtOnce) {
    ASSERT_TRUE(volumesWritten());
    // The library keeps its messages in globals: one thread's complaint must not
    // reach another.
    std::vector<std::string> complaints(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < complaints.size(); ++t) {
        threads.emplace_back([&, t] {
            Volume volume;
            // Even threads read the good file and odd ones the corrupted one. volumesWritten() has
            // already built the shared folder by now, so these calls to volumePath() only read its
            // path.
            const char* name = t % 2 == 0 ? "torus_float.nrrd" : "bad_corrupt_gzip.nrrd";
            // The vector was given its eight strings before the threads began and is not resized,
            // so each thread can assign to its own element without a lock.
            complaints[t] = readVolume(volumePath(name), volume);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < complaints.size(); ++t) {
        if (t % 2 == 0) {
            EXPECT_EQ(complaints[t], "");
        } else {
            // The refusals are compared with one another and not with a fixed text, because the
            // end of this message tells how far zlib got, which depends on its version. Its fixed
            // beginning is checked in RefusesBadInputWithOneLineOfReason.
            EXPECT_EQ(complaints[t], complaints[1]);
        }
    }
}

#if MC_TEST_DICOM
// A DICOM series or multi-frame file against what pydicom wrote (or, for pydicom's own
// files, read): the samples as rescaled, the frame exactly as the decimal text gives
// it, and each slice's coordinate along axis 2 (the indices where the spacing is even).
void expectDicom(const std::string& name) {
    // The DICOM counterpart of expectRead, kept apart because slices may be unevenly spaced, so
    // the coordinates along axis 2 need a record of their own, and because the format and the
    // space are the same for each of these volumes.
    SCOPED_TRACE(name);
    const Expected e = expected(name);
    std::vector<double> coordinates;
    {
        // The record is read a second time, now by lines: expected() goes word by word and passes
        // over the coordinates, whose number it could not know.
        std::ifstream in(volumePath(name) + ".expect");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("coordinates ", 0) == 0) {
                // "coordinates " is 12 characters long, so the rest of the line is just the
                // numbers. The loop below stops at the first word that is no number or at the end
                // of the line.
                std::istringstream values(line.substr(12));
                for (double v = 0.0; values >> v;) {
                    coordinates.push_back(v);
                }
            }
        }
    }
    Volume volume;
    testing::internal::CaptureStderr();
    const std::string complaint = readVolume(volumePath(name), volume);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(complaint, "");
    const VolumeInfo& info = volume.info();
    const LatticeGeometry& geometry = volume.geometry();
    EXPECT_EQ(info.format, "DICOM");
    EXPECT_EQ(info.space, "LPS");
    EXPECT_EQ(info.type, e.type);
    EXPECT_EQ(info.encoding, e.encoding);
    EXPECT_EQ(info.endian, e.endian);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(info.size[a], e.size[a]) << "axis " << a;
        EXPECT_EQ(geometry.origin[a], e.origin[a]) << "axis " << a;
        EXPECT_DOUBLE_EQ(info.spacing[a], e.spacing[a]) << "axis " << a;
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(geometry.axes[a][c], e.axes[a][c]) << "axis " << a << ", component " << c;
        }
    }
    // Without a coordinates line the slices are even, and the expected values are the indices
    // themselves: five slices give 0, 1, 2, 3, 4.
    if (coordinates.empty()) {
        for (std::int64_t k = 0; k < e.size[2]; ++k) {
            coordinates.push_back(double(k));
        }
    }
    // Vector equality, so both the number of slices and each position must match exactly. Only
    // axis 2 is compared, as the slices are stacked along it; axes 0 and 1 run within a slice.
    EXPECT_EQ(geometry.coordinate[2], coordinates);
    EXPECT_EQ(info.minimum, e.minimum);
    EXPECT_EQ(info.maximum, e.maximum);
    expectSamples(volume.sampler(), e);
}

TEST(Volume, ReadsDicomSeriesAndMultiFrameFilesInTheirPatientFrame) {
    ASSERT_TRUE(volumesWritten());
    // Folders written in shuffled order: oblique int16 in Hounsfield units (beside a
    // file that is not DICOM), unevenly spaced, rescaled slice by slice, sheared by a
    // tilted gantry, 12 of 16 bits with the bits above set; the oblique series as one
    // enhanced multi-frame file with its frames out of order; pydicom's RT Dose in
    // little-endian, big-endian and RLE pixel data; pydicom's MR slice in RLE and
    // JPEG-LS, three times; the uneven series deflated; the oblique one as a folder of
    // enhanced files of one frame each.
    for (const char* name :
         {"dicom/oblique", "dicom/uneven", "dicom/per_slice", "dicom/tilted", "dicom/bits12",
          "dicom/enhanced.dcm", "dicom/pydicom_rtdose.dcm", "dicom/pydicom_rtdose_expb.dcm",
          "dicom/pydicom_rtdose_rle.dcm", "dicom/rle", "dicom/jpeg_ls", "dicom/deflate",
          "dicom/enhanced_slices"}) {
        // Most of these names are folders and some are single files. The path goes to readVolume
        // as it is either way, and the record lies beside it under the same name plus .expect.
        expectDicom(name);
    }
}

TEST(Volume, DicomSeriesGiveTheSamplesVtksReaderReads) {
    ASSERT_TRUE(volumesWritten());
    // vtkDICOMImageReader takes one rescale for the series and leaves the bits above
    // BitsStored as they are: the series it reads as the files mean them.
    for (const char* name : {"dicom/uneven", "dicom/tilted"}) {
        SCOPED_TRACE(name);
        // Taken for the sizes only; its samples are replaced by those VTK's reader gave, as
        // expectVtkSamples does for the other formats.
        Expected e = expected(name);
        std::ifstream values(volumePath(name) + ".vtk.f64", std::ios::binary);
        values.read(reinterpret_cast<char*>(e.samples.data()),
                    std::streamsize(e.samples.size() * sizeof(double)));
        ASSERT_TRUE(values) << "no samples recorded from VTK";
        Volume volume;
        ASSERT_EQ(readVolume(volumePath(name), volume), "");
        expectSamples(volume.sampler(), e);
    }
}

TEST(Volume, DicomFolderOfTwoSeriesGivesTheOneAskedForAndListsBoth) {
    ASSERT_TRUE(volumesWritten());
    const std::string folder = volumePath("dicom/two_series");
    // The text has to match to the letter, including the order of the series: the one ending in 12
    // is listed before the one ending in 11. The refusal of this folder without a chosen series,
    // in the table of bad input, lists them in the same order.
    const std::string both = "the folder holds 2 series: 1.2.826.0.1.3680043.8.498.12 'COR T2' "
                             "(8 slices), 1.2.826.0.1.3680043.8.498.11 'AX T1' (9 slices)";
    struct Case {
        const char* series;
        std::int64_t slices;
    };
    // Both series are asked for in turn. Their different slice counts, 9 and 8, are what shows
    // which one was really read.
    for (const Case& c :
         {Case{"1.2.826.0.1.3680043.8.498.11", 9}, Case{"1.2.826.0.1.3680043.8.498.12", 8}}) {
        SCOPED_TRACE(c.series);
        VolumeSelection selection;
        selection.series = c.series;
        Volume volume;
        // Succeeds only because a series is named: without one the same folder is refused, since
        // nothing says which of the two is meant.
        ASSERT_EQ(readVolume(folder, volume, VolumeAccess(), selection), "");
        EXPECT_EQ(volume.info().size[2], c.slices);
        const std::vector<std::string>& notes = volume.info().notes;
        // The note has to be there for either choice, so that a user always learns what else the
        // folder holds. It is searched for and not compared by position, as other notes may stand
        // beside it.
        EXPECT_NE(std::find(notes.begin(), notes.end(), both), notes.end());
        // Every file of the folder is read, whichever series is taken.
        std::vector<std::string> files;
        ASSERT_EQ(volumeFiles(folder, VolumeAccess(), files, selection), "");
        // The folder itself, the 9 slices of one series and the 8 of the other make 18 entries,
        // whichever series was selected.
        EXPECT_EQ(files.size(), 1u + 9u + 8u);
        EXPECT_EQ(files.front(), folder);
    }
    // What --stats shows of the others.
    struct Note {
        const char* name;
        std::string note;
    };
    const Note notes[] = {
        {"dicom/oblique", "1 entry of the folder skipped (not DICOM files)"},
        {"dicom/oblique", "1 DICOM file without an image skipped (such as a DICOMDIR)"},
        {"dicom/oblique", "values scaled by RescaleSlope and RescaleIntercept: 1 times the "
                          "stored value plus -1024"},
        {"dicom/uneven", "uneven slice spacing, 2 to 2.75 mm: each slice at its own position "
                         "along the normal"},
        {"dicom/tilted", "tilted gantry: the slices move 0.16 mm within their plane for each "
                         "mm along the normal (a sheared lattice)"},
        {"dicom/bits12", "BitsStored 12 of 16: the higher bits sign-extended"},
        {"dicom/pydicom_rtdose.dcm",
         "values scaled by DoseGridScaling: 1e-06 times the stored value plus 0"},
    };
    for (const Note& n : notes) {
        Volume volume;
        ASSERT_EQ(readVolume(volumePath(n.name), volume), "") << n.name;
        const std::vector<std::string>& all = volume.info().notes;
        // Looks for the one note among all those of the volume, since a folder may have several:
        // dicom/oblique alone is listed three times above, each time with a different note.
        EXPECT_NE(std::find(all.begin(), all.end(), n.note), all.end())
            << n.name << ": " << testing::PrintToString(all);
    }
}
#endif
// A NIfTI file's refusal, or the line of a build without niftilib.
std::string nifti(const std::string& reason) {
#if MC_TEST_NIFTI
    // Lets the NIfTI rows of the table below stand outside any #if. With niftilib the reason
    // passes through unchanged; without it, each of those files must instead be refused with the
    // one line that says how to build the support in.
    return reason;
#else
    (void)reason;
    return "a NIfTI file, which this build does not read: build it with niftilib (Debian's "
           "libnifti2-dev)";
#endif
}

// Reads each damaged or unsupported file and compares the refusal with its row. Besides the text
// it checks that nothing is printed, that the reason is a single line and that a failed read
// leaves the caller's volume as it was.
TEST(Volume, RefusesBadInputWithOneLineOfReason) {
    ASSERT_TRUE(volumesWritten());
    // The whole reason (the caller names the file); one ending in '*' is the start of
    // one that goes on with how far zlib got, which depends on its version.
    struct Case {
        const char* file;
        std::string reason;
    };
    // Two rows built on this pin the length at which a quoted name is cut: 138 letters still fit
    // with their closing quote, while one more makes the message end in "..." without one.
    const std::string typeQuoted = "NRRD header: couldn't parse type \"";
    const std::string numbered = "a numbered name holds one %d, at most 10 wide, and no other %";
    const std::string outside = " is outside the header's folder (--data-anywhere allows that)";
    std::string parent;
    // Sixteen steps up are meant to get from the scratch folder to the root; steps beyond the root
    // stay there, so having too many does no harm. The path appears in the expected message with
    // these steps still in it, not resolved.
    for (int i = 0; i < 16; ++i) {
        parent += "../";
    }
    // Shared by the 2 x 2 x 2 text files whose fault is in their last word. Messages count samples
    // from 1 but positions from 0: index 7 is 1 + 2 * (1 + 2 * 1), hence sample 8 at (1, 1, 1).
    const std::string last = "ascii sample 8 of 8, at (1, 1, 1), is ";
    // Several rows sit right at a limit. 2 x 1025 x 1047553 is 2147483650 samples, two too many,
    // while bad_at_the_limit.nrrd claims exactly 2147483648 and is refused only for its missing
    // data. bad_bzip2_bomb_double.nrrd also has an allowed 2147483648 samples, but at 8 bytes each
    // they take 17179869184 bytes, past the separate limit on bytes. Changing a limit or the
    // wording of a message means changing the rows here.
    const Case cases[] =
    { {"bad_missing.nrrd", "cannot open: No such file or directory"},
      {"bad_folder.nrrd", "is a folder with no DICOM file in it"},
      {"bad_empty.nrrd", "empty file, not a volume"},
      {"bad_text.nrrd", "not a volume file (NRRD, NIfTI, DICOM, TIFF or MetaImage)"},
      {"bad_image.nrrd", "not a volume file (NRRD, NIfTI, DICOM, TIFF or MetaImage)"},
      {"bad_magic.nrrd", "not a volume file (NRRD, NIfTI, DICOM, TIFF or MetaImage)"},
      {"bad_header.nrrd", "NRRD header: parsed 2 values, but dimension is 3"},
      {"bad_type_name_fits.nrrd", typeQuoted + std::string(138, 'x') + "\""},
      {"bad_type_name_cut.nrrd", typeQuoted + std::string(139, 'x') + "..."},
      {"bad_truncated_raw.nrrd", "truncated data: 1000 bytes of samples, the header needs 2048"},
      {"bad_truncated_hex.nrrd",
       "truncated data: 3000 bytes of hex data cannot hold the 512 samples the header claims"},
      {"bad_truncated_gzip.nrrd",
       "cannot read the gzip samples (truncated or corrupted): expected 2048 bytes but "
       "received *"},
      {"bad_truncated_gzip_pieces.nrrd",
       "cannot read the gzip samples (truncated or corrupted): expected 25600000 bytes but "
       "received *"},
      {"bad_truncated_bzip2.nrrd", "cannot read the bzip2 samples (truncated or corrupted): "
                                   "error reading from BZFILE: UNEXPECTED_EOF"},
      {"bad_truncated_ascii.nrrd", "truncated data: 352 ascii samples, the header needs 512"},
      {"bad_short_ascii.nrrd",
       "truncated data: 14 bytes of ascii data cannot hold the 8 samples the header claims"},
      {"bad_corrupt_gzip.nrrd",
       "cannot read the gzip samples (truncated or corrupted): expected 2048 bytes but "
       "received *"},
      {"bad_corrupt_bzip2.nrrd", "cannot read the bzip2 samples (truncated or corrupted): "
                                 "error reading from BZFILE: DATA_ERROR"},
      {"bad_not_a_number.nrrd", "ascii sample 7 of 512, at (6, 0, 0), is \"six\": not a number"},
      {"bad_ascii_uint8_1000.nrrd", last + "\"1000\": outside the range of uint8 (0 to 255)"},
      {"bad_ascii_uint8_negative.nrrd", last + "\"-5\": outside the range of uint8 (0 to 255)"},
      {"bad_ascii_uint8_1e20.nrrd", last + "\"1e20\": not an integer, as uint8 samples are"},
      {"bad_ascii_int16_fraction.nrrd", last + "\"1.5\": not an integer, as int16 samples are"},
      {"bad_ascii_uint64_negative.nrrd",
       last + "\"-1\": outside the range of uint64 (0 to 18446744073709551615)"},
      {"bad_ascii_int64_past.nrrd", last + "\"9223372036854775808\": outside the range of int64 "
                                           "(-9223372036854775808 to 9223372036854775807)"},
      {"bad_ascii_float_1e39.nrrd",
       last + "\"1e39\": outside the range of float (-3.40282347e+38 to 3.40282347e+38)"},
      {"bad_ascii_double_word.nrrd", last + "\"7.5e\": not a number"},
      {"bad_ascii_commas.nrrd", last + "\"7,8\": not a number"},
      {"bad_ascii_long_word.nrrd",
       last + "5000 characters long, more than the 1024 a number may take"},
      {"bad_fake_gzip.nrrd", "not gzip data: the samples start with 30 2e, gzip data with 1f 8b"},
      {"bad_fake_bzip2.nrrd",
       "not bzip2 data: the samples start with 1f 8b 08, bzip2 data with 42 5a 68"},
      {"bad_empty_gzip.nrrd", "truncated data: no bytes of gzip data"},
      {"bad_gzip_byte_skip.nrrd", "byte skip -1 (samples at the end of the data) is not read "
                                  "from gzip data, which would have to be decompressed whole to "
                                  "find them"},
      {"bad_bzip2_bomb.nrrd", "cannot read the bzip2 samples (truncated or corrupted): error "
                              "reading from BZFILE: SEQUENCE_ERROR"},
      {"bad_gzip_bomb.nrrd", "cannot read the gzip samples (truncated or corrupted): expected "
                             "2147483648 bytes but received *"},
      {"bad_bzip2_bomb_double.nrrd", "2048 x 1024 x 1024 samples of double take 17179869184 "
                                     "bytes, more than the 4294967296 a volume may hold"},
      {"bad_too_wide.nrrd",
       "axis 0 has 1048577 samples, more than the 1048576 a lattice takes along axes 0 and 1"},
      {"bad_too_deep.nrrd",
       "axis 1 has 1048577 samples, more than the 1048576 a lattice takes along axes 0 and 1"},
      {"bad_flat_axes.nrrd", "the three axes lie (nearly) in one plane: scaled to unit length "
                             "they span a volume of 7.07106781e-10, less than the 1e-06 a "
                             "lattice needs"},
      {"bad_origin_overflow.nrrd",
       "sample (1, 0, 0) lies at x = inf: its world position overflows a double"},
      {"bad_2d.nrrd", "2-dimensional, not three- or four-dimensional"},
      {"bad_5d.nrrd", "5-dimensional, not three- or four-dimensional"},
      {"bad_4d.nrrd", "4-dimensional, and axis 3 is of kind space: a fourth axis counts "
                      "volumes when its kind is time, list, domain or none"},
      {"bad_thin.nrrd", "axis 1 has 1 sample(s), at least 2 are needed"},
      {"bad_vector_3d.nrrd", "the samples are not scalars (axis 0 is of kind 3-vector)"},
      {"bad_vector_4d.nrrd", "the samples are not scalars (axis 0 is of kind 3-vector)"},
      {"bad_zero_axis.nrrd", "axis 1 has no usable space direction or spacing"},
      {"bad_no_direction.nrrd", "axis 1 has no usable space direction or spacing"},
      {"bad_space_2d.nrrd", "its space is 2-dimensional, not 3"},
      {"bad_block.nrrd",
       "sample type block is not supported (only integers and floating-point numbers are)"},
      {"bad_too_many.nrrd",
       "2048 x 2048 x 1024 samples, more than the 2147483648 a volume may hold"},
      {"bad_just_too_many.nrrd",
       "2 x 1025 x 1047553 samples, more than the 2147483648 a volume may hold"},
      {"bad_at_the_limit.nrrd", "truncated data: 64 bytes of samples, the header needs 2147483648"},
      {"bad_overflow.nrrd", "NRRD header: total # of elements too large to be represented in "
                            "type size_t, so too large for current architecture"},
      {"bad_huge_truncated.nrrd",
       "truncated data: 64 bytes of samples, the header needs 4294967296"},
      {"bad_huge_gzip.nrrd", "truncated data: 24 bytes of gzip data cannot hold the "
                             "1073741824 samples the header claims"},
      {"bad_huge_ascii.nrrd", "truncated data: 6 bytes of ascii data cannot hold the "
                              "1073741824 samples the header claims"},
      {"bad_truncated_detached.nhdr",
       "truncated data: 2047 bytes of samples, the header needs 2048"},
      {"bad_detached.nhdr",
       "cannot open data file '" + volumePath("no_such_file.raw") + "': No such file or directory"},
      {"bad_pattern_wide.nhdr", "data file 's%040d': " + numbered},
      {"bad_pattern_huge_width.nhdr", "data file '%0999999999d': " + numbered},
      {"bad_pattern_n.nhdr", "data file 'x%d%n': " + numbered},
      {"bad_pattern_pointers.nhdr", "data file '%d%p%p%p': " + numbered},
      {"bad_pattern_percent.nhdr", "data file 'a%%d.raw': " + numbered},
      {"bad_pattern_numbers.nhdr",
       "data file 's%02d.raw' needs its first number, its last and the step after it"},
      {"bad_pattern_step_zero.nhdr", "data file 's%02d.raw' has a step of 0"},
      {"bad_pattern_backwards.nhdr", "data file 's%02d.raw' never gets from 2 to 1 by steps of 1"},
      {"bad_pattern_runaway.nhdr", "data file 's%d': its numbers are too large"},
      {"bad_pattern_too_many.nhdr",
       "data file 's%d' names 100000 files, more than the 65536 a volume may have"},
      {"bad_pattern_past_slices.nhdr",
       "data file 's%d' names 3 files, more than the 2 slices the sizes make"},
      {"bad_list_past_slices.nhdr",
       "data file 'LIST' names 3 files, more than the 2 slices the sizes make"},
      {"bad_data_stdin.nhdr", "data file '-' is standard input, not a file"},
      {"bad_data_absolute.nhdr", "data file '/etc/passwd'" + outside},
      {"bad_data_field_case.nhdr", "data file '/etc/passwd'" + outside},
      {"bad_data_cr_lines.nhdr", "data file '/etc/passwd'" + outside},
      {"bad_data_crlf_lines.nhdr", "data file '/etc/passwd'" + outside},
      {"bad_data_split_line_end.nhdr", "data file '/etc/passwd'" + outside},
      {"bad_data_parent.nhdr", "data file '" + volumePath(parent + "etc/passwd") + "'" + outside},
      {"bad_data_link.nhdr", "data file '" + volumePath("link_out.raw") + "'" + outside},
      {"bad_data_folder.nhdr", "data file '" + volumePath("detached") + "' is a folder"},
      {"bad_data_empty.nhdr", "data file '" + volumePath("empty.raw") + "' is empty"},
      {"bad_header_line_long.nrrd", "header line 6 is longer than 65536 bytes"},
      {"bad_magic_line_long.nrrd", "header line 1 is longer than 65536 bytes"},
      {"bad_header_huge.nhdr", "the header is longer than 4194304 bytes"},
      {"bad_skipped_line_long.nrrd", "skipped line 1 is longer than 65536 bytes"},
      {"bad_skipped_line_long_data.nhdr", "data file '" + volumePath("long_line.raw") +
                                              "': skipped line 1 is longer than 65536 bytes"},
      {"bad_line_skip_negative.nrrd", "line skip -5 is negative"},
      {"bad_line_skip_many.nrrd", "line skip 5000 is more than the 1024 lines a header may skip"},
      {"bad_sizes_fraction.nrrd", "size '8.5' is not a positive whole number"},
      {"bad_sizes_negative.nrrd", "size '-8' is not a positive whole number"},
      {"bad_sizes_huge.nrrd", "size '99999999999999999999' is too large"},
#if MC_TEST_TIFF
      {"bad_tiff_truncated.tif",
       "truncated data: strip 1 of page 4 takes bytes 1614 to 1854, the file has 1714"},
      {"bad_tiff_short_strip.tif",
       "truncated data: strip 3 of page 1 holds 20 bytes of samples, its pixels need 48"},
      {"bad_tiff_lying_width.tif",
       "truncated data: strip 1 of page 1 takes bytes 256 to 80256, the file has 1714"},
      {"bad_tiff_pages_differ.tif", "page 3 is 12 x 9 uint16, the first page 12 x 10 uint16: "
                                    "the pages of a volume are all alike"},
      {"bad_tiff_types_differ.tif", "page 3 is 12 x 10 uint8, the first page 12 x 10 uint16: "
                                    "the pages of a volume are all alike"},
      {"bad_tiff_rgb.tif",
       "3 samples per pixel (RGB or multi-channel): only grayscale pages are read"},
      {"bad_tiff_1bit.tif", "1-bit samples (8, 16, 32 or 64 bits are read)"},
      {"bad_tiff_one_page.tif", "axis 2 has 1 sample(s), at least 2 are needed"},
      {"bad_tiff_hyperstack.tif",
       "an ImageJ hyperstack of 2 channels: only one grayscale volume is read"},
      {"bad_tiff_corrupt_deflate.tif",
       "cannot decode strip 1 of page 3 (adobedeflate data, truncated or corrupted)"},
      {"bad_tiff_header.tif", "not a readable TIFF file: its header or first page is damaged"},
      {"bad_tiff_ome_part.tif", "OME-XML gives SizeZ 4, the file is 2 pages: a part of a "
                                "multi-file set is not read"},
#endif
#if MC_TEST_METAIMAGE
      {"bad_meta_short_raw.mhd", "truncated data: 239 bytes of samples, the header needs 240"},
      {"bad_meta_long_raw.mha", "too much data: 241 bytes of samples, the header needs 240"},
      {"bad_meta_lying.mha", "truncated data: 240 bytes of samples, the header needs 4294967296"},
      {"bad_meta_missing_data.mhd",
       "cannot open data file '" + volumePath("no_such_meta.raw") + "': No such file or directory"},
      {"bad_meta_outside.mhd", "data file '/etc/passwd'" + outside},
      {"bad_meta_parent.mhd", "data file '" + volumePath(parent + "etc/passwd") + "'" + outside},
      {"bad_meta_list.mhd",
       "ElementDataFile LIST (a file a slice) is not read: only one data file is"},
      {"bad_meta_pattern.mhd", "ElementDataFile 'slice%03d.raw 1 4 1' names numbered files, "
                               "which are not read: only one data file is"},
      {"bad_meta_bomb.mha",
       "the compressed samples inflate to more than the 240 bytes the header claims"},
      {"bad_meta_short_zlib.mha",
       "truncated data: the compressed samples inflate to 230 bytes, the header needs 240"},
      {"bad_meta_cut_zlib.mha", "truncated data: the compressed samples inflate to 105 bytes "
                                "and stop short, the header needs 240"},
      {"bad_meta_not_zlib.mha", "the compressed samples are not a zlib stream or are corrupted"},
      {"bad_meta_compressed_size.mha",
       "truncated data: 165 bytes of compressed samples, CompressedDataSize says 215"},
      {"bad_meta_too_many.mha",
       "2048 x 2048 x 1024 samples, more than the 2147483648 a volume may hold"},
      {"bad_meta_dimsize_huge.mha",
       "DimSize '99999999999' is not a whole number from 1 to 2147483647"},
      {"bad_meta_ndims_20.mha", "NDims '20' is not a number of axes from 1 to 10"},
      {"bad_meta_4d.mha", "4-dimensional, not three-dimensional (a series of volumes is not read)"},
      {"bad_meta_2d.mha", "2-dimensional, not three-dimensional"},
      {"bad_meta_channels.mha",
       "3 channels a sample (ElementNumberOfChannels): only scalar samples are read"},
      {"bad_meta_text.mha",
       "BinaryData = False (samples as text) is not read: only binary samples are"},
      {"bad_meta_zero_axis.mha", "axis 1 has no usable space direction or spacing"},
      {"bad_meta_no_data_file.mha",
       "the header has no ElementDataFile line, which says where the samples are"},
      {"bad_meta_type.mha",
       "ElementType MET_STRING is not supported (only integers and floating-point numbers are)"},
#endif
#if MC_TEST_DICOM
      {"dicom/bad_gap", "a slice is missing: 4 mm between 'IM0000' at 4 mm and 'IM0997' at "
                        "8 mm along the slice normal, more than 1.5 times the median "
                        "spacing 2 mm"},
      {"dicom/bad_duplicate",
       "'IM0000' and 'IM0997' lie at the same position, 2 mm along the slice normal"},
      {"dicom/bad_orientation",
       "'IM_AXIAL' has ImageOrientationPatient (1, 0, 0, 0, 1, 0), 'IM0000' (1, 0, 0, 0, 0, "
       "1): the slices are not parallel"},
      {"dicom/bad_sizes", "'IM_SMALL' is 5 x 5 pixels, 'IM0000' 5 x 6"},
      {"dicom/bad_off_line", "the slices do not lie along one line: 'IM0973' is 2 mm off the "
                             "line through the first and the last"},
      {"dicom/bad_short_pixels",
       "'IM_SHORT': truncated pixel data: 40 bytes, 5 x 6 x 1 samples of 2 bytes need 60"},
      {"dicom/bad_cut_file", "'IM0000': not a DICOM file DCMTK can parse (cut short or damaged)"},
      {"dicom/bad_mr_truncated.dcm", "not a DICOM file DCMTK can parse (cut short or damaged)"},
      {"dicom/bad_one_slice",
       "one slice, no volume: the series 1.2.826.0.1.3680043.8.498.99 has one file"},
      {"dicom/bad_ct_small.dcm",
       "one slice, no volume: give the folder of its series, or a multi-frame file"},
      {"dicom/bad_no_dicom", "is a folder with no DICOM file in it (2 other entries)"},
      {"dicom/bad_rgb.dcm", "SamplesPerPixel 3 (RGB): only grayscale images make a volume"},
      {"dicom/bad_palette.dcm",
       "PhotometricInterpretation PALETTE COLOR: only grayscale images make a volume"},
      {"dicom/bad_jpeg2000.dcm", "pixel data in JPEG 2000 (Lossless or Lossy), which this "
                                 "build of DCMTK cannot decode"},
      {"dicom/bad_frames_claimed.dcm", "truncated pixel data: 96 bytes, 4 x 4 x 1000000000 "
                                       "samples of 2 bytes need 32000000000"},
      {"dicom/bad_frames_claimed_rle.dcm",
       "GridFrameOffsetVector holds 3 values for 1000000000 frames"},
      {"dicom/bad_no_positions.dcm",
       "3 frames without a position each (no PerFrameFunctionalGroupsSequence, no "
       "GridFrameOffsetVector)"},
      {"dicom/two_series",
       "holds 2 series, take one with --series UID: 1.2.826.0.1.3680043.8.498.12 'COR T2' (8 "
       "slices), 1.2.826.0.1.3680043.8.498.11 'AX T1' (9 slices)"},
#endif
      {"bad_truncated.nii", nifti("truncated data: 1916 bytes of samples, the header needs 2016")},
      {"bad_data_beyond.nii", nifti("2080 bytes of samples, more than the 2016 the header claims")},
      {"bad_truncated.nii.gz",
       nifti("truncated gzip data: it decodes to 727 bytes, the header claims 2368")},
      {"bad_gzip_beyond.nii.gz",
       nifti("the gzip data holds more than the 2368 bytes the header claims")},
      {"bad_dim0_zero.nii", nifti("dim[0] is 0, not a number of dimensions from 1 to 7")},
      {"bad_dim0_eight.nii", nifti("dim[0] is 8, not a number of dimensions from 1 to 7")},
      {"bad_rgb.nii", nifti("datatype RGB24 (128) is not supported (only integers and "
                            "floating-point numbers are)")},
      {"bad_vector.nii", nifti("dim[5] is 3: several values a sample (vectors, RGB, ...) are "
                               "not read, scalars only")},
      {"bad_vox_offset.nii", nifti("vox_offset 100 lies within the header (the samples of a "
                                   "single NIfTI-1 file start at byte 352 or later)")},
      {"bad_lonely.hdr", nifti("its samples' file '" + volumePath("bad_lonely.img") +
                               "' is missing (a .hdr is read with the .img beside it)")},
      {"bad_renamed.nii.data", nifti("a NIfTI file, read only under a name that ends in .nii, "
                                     ".nii.gz, .hdr or .hdr.gz")},
      {"bad_analyze.hdr", "an Analyze 7.5 header (no NIfTI magic), which leaves the "
                          "orientation undefined: convert it to NIfTI first"},
      {"nifti_pair.img", "the samples of a .hdr/.img pair, without their header: give the .hdr"},
      {"nifti_pair_gz.img.gz",
       "the samples of a .hdr/.img pair, without their header: give the .hdr"},
    };
    // One good volume is read before the loop and then handed to every failing read, so that a
    // reader that clears or half fills its output before it finds the fault is caught.
    Volume kept;
    ASSERT_EQ(readVolume(volumePath("ball_plain.nrrd"), kept), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = volumePath(c.file);
        // Both streams are captured around the read alone and released before any check, so
        // gtest's own failure messages are not swallowed.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const std::string complaint = readVolume(path, kept);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // back() needs a reason that is not empty, which holds for each row; a new row must keep
        // to that.
        if (c.reason.back() == '*') {
            // Drops the star and compares only that many characters. For "... but received *" the
            // check ends after "received ". A complaint shorter than the expected start gives a
            // shorter substring and simply fails to match.
            const std::string start = c.reason.substr(0, c.reason.size() - 1);
            EXPECT_EQ(complaint.substr(0, start.size()), start);
        } else {
            EXPECT_EQ(complaint, c.reason);
        }
        // Matters most for the rows with a star, where the rest of the complaint is not compared
        // and could otherwise hide a second line.
        EXPECT_EQ(complaint.find('\n'), std::string::npos) << complaint;
        // The volume read before is untouched.
        EXPECT_EQ(kept.info().size[0], 8);
        EXPECT_EQ(kept.geometry().size[2], 6);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// The complaint readVolume gives in a child process whose address space may grow
// by `room` bytes at most, as on a machine with that much memory left.
std::string complaintWithRoomFor(std::int64_t room, const std::string& path) {
    // The complaint comes back through a pipe, because the limit can only be set in a separate
    // process and the child's memory is not visible to the parent.
    int channel[2];
    if (pipe(channel) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    if (child == 0) {
        // The child only writes, the parent only reads, and each closes the end it does not use.
        close(channel[0]);
        // The first number in statm is the size of the process's address space in pages, which is
        // the quantity RLIMIT_AS limits. If it cannot be read, pages stays 0 and no limit is
        // attempted.
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) {
                pages = 0;
            }
            std::fclose(statm);
        }
        rlimit limit{};
        // What the process already maps plus the room. With 50000 pages of 4096 bytes and 256 MiB
        // of room that is 204800000 + 268435456 = 473235456 bytes. Leaving out the first part
        // would make nearly any allocation fail at once, since a test program maps a good deal
        // before it reads anything.
        limit.rlim_cur = limit.rlim_max = rlim_t(pages * sysconf(_SC_PAGESIZE) + room);
        // Sent back unless the limit was really set, so that a read without a limit cannot pass
        // for a result.
        std::string complaint = "no limit set";
        // Resource limits belong to the process, so this one ends with the child and the other
        // tests are not affected.
        if (pages > 0 && setrlimit(RLIMIT_AS, &limit) == 0) {
            Volume volume;
            complaint = readVolume(path, volume);
        }
        // An empty complaint means success and writes 0 bytes, which equals its size and still
        // counts as sent; the parent then sees the pipe end without data.
        const bool sent =
            write(channel[1], complaint.data(), complaint.size()) == ssize_t(complaint.size());
        // _exit and not exit or return: ordinary exit would run the destructor of the static
        // VolumeFolder in the child and delete the volumes that the parent's tests still read.
        _exit(sent ? 0 : 1);
    }
    // The parent must close its own copy of the writing end. The read loop below ends only when no
    // writer is left, so with this end open it would wait for ever.
    close(channel[1]);
    std::string complaint;
    char buffer[512];
    ssize_t got = 0;
    // Collects pieces of up to 512 bytes until read() returns 0 at the end or a negative number on
    // failure. Reading comes before waitpid, so that a child with much to say is never stuck on a
    // full pipe while the parent waits for it.
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
        complaint.append(buffer, std::size_t(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that was killed or crashed also leaves an empty pipe, which by itself would look
    // like a successful read. Only a clean exit with status 0 lets the complaint through.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? complaint : "the child failed";
}
#endif

TEST(Volume, OutOfMemoryIsOneLineNamingTheSamples) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps far more address space than the limit would leave";
#else
    ASSERT_TRUE(volumesWritten());
    // 2^31 samples of uint8 asked for with 256 MiB left; a small volume still fits.
    const std::string path = volumePath("bad_bzip2_bomb.nrrd");
    // The samples would take 2147483648 bytes, eight times the 268435456 left. The refusal table
    // reads the same file without a limit and expects a bzip2 decoding error, so this shows that
    // the allocation is what fails here, and that it is reported as a reason rather than by an
    // exception that ends the process.
    EXPECT_EQ(complaintWithRoomFor(std::int64_t(256) << 20, path),
              "not enough memory for the 2147483648 samples (2147483648 bytes)");
    // The control: under the same limit a small file reads without complaint, so the refusal above
    // is due to the size asked for and not to a limit too tight for any read.
    EXPECT_EQ(complaintWithRoomFor(std::int64_t(256) << 20, volumePath("ball_uint8.nrrd")), "");
#endif
}

TEST(Volume, LevelAndSnapDistanceStayFiniteAndKeepTheirBitsOnOrdinaryRanges) {
    // On ordinary ranges the level and the snap distance are the plain formulas', bit
    // for bit; on ranges wider than the largest double they stay finite and within a
    // rounding of the exact figures.
    struct Case {
        double minimum;
        double maximum;
    };
    // The widest of these, -1e300 to 1e300, has a width of 2e300, still well below the largest
    // double of about 1.8e308, so the plain difference does not overflow.
    const Case ordinary[] = {{0.0, 255.0},
                             {-4.5876275643042055, 8.973037783058366},
                             {1e-7, 3e-7},
                             {-1e300, 1e300},
                             {-32768.0, 32767.0}};
    for (const Case& c : ordinary) {
        VolumeInfo info;
        info.minimum = c.minimum;
        info.maximum = c.maximum;
        // Both ends are halved before they are added, so the sum cannot overflow: 0 to 255 gives 0
        // + 127.5. The test is for equality, so a rewrite of middleOfRange that rounds differently
        // would show.
        EXPECT_EQ(middleOfRange(info), c.minimum / 2.0 + c.maximum / 2.0) << c.maximum;
        // The plain formula, a fixed fraction of the width. The exact comparison means that
        // whatever is done for huge ranges must leave the result on ordinary ones unchanged in
        // every bit.
        EXPECT_EQ(volumeSnapDistance(info), snapDistance * (c.maximum - c.minimum)) << c.maximum;
    }
    // In each of these the maximum minus the minimum is infinite in double: 1e308 + 1e308 is
    // 2e308, and the last pair comes to about 2.03e308, both past the largest double.
    const Case wide[] = {{-1e308, 1e308}, {-DBL_MAX, DBL_MAX}, {-6.8814413e307, 1.3459557e308}};
    for (const Case& c : wide) {
        VolumeInfo info;
        info.minimum = c.minimum;
        info.maximum = c.maximum;
        // One operand is widened before the subtraction, so it is carried out in long double. This
        // relies on a long double with a larger exponent range than double, as on x86, where the
        // width stays finite.
        const long double width = static_cast<long double>(c.maximum) - c.minimum;
        const long double middle = (static_cast<long double>(c.maximum) + c.minimum) / 2;
        EXPECT_NEAR(middleOfRange(info), double(middle), double(width) * 1e-16) << c.maximum;
        const double snap = volumeSnapDistance(info);
        // Checked before the ratio, since an infinite distance is the very failure this part looks
        // for and deserves a message of its own.
        ASSERT_TRUE(std::isfinite(snap)) << c.maximum;
        // Compared as a ratio, which bounds the relative error at 1e-15 whatever the magnitude.
        // The product and the division are done in long double, as width is one, so the reference
        // value cannot overflow either.
        EXPECT_NEAR(double(snap / (snapDistance * width)), 1.0, 1e-15) << c.maximum;
    }
}

// Gives the file's bytes unchanged, zero bytes and line ends included. A file that cannot be
// opened gives an empty string and no error.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the caller reads it. Truncating matters because the variants
    // share one path: a short one must not keep the tail of a longer one. A std::string is written
    // by its length, so zero bytes inside it survive.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What reading damaged copies of a volume gave: how many were refused, and each fault
// (a refusal of more than one line, a file read as a volume without samples, anything
// a library printed on the terminal).
struct DamagedReads {
    // Callers compare this with a lower bound, so that a loop in which nearly everything was
    // accepted, or nothing was tried, does not pass.
    std::int64_t refused = 0;
    // Must be empty for a test to pass. Callers compare it with an empty vector, so that gtest
    // prints the faults themselves.
    std::vector<std::string> wrong;
};

// Reads each of `variants`, written in turn to `damaged`.
DamagedReads readDamaged(const std::string& damaged, const std::vector<std::string>& variants) {
    DamagedReads reads;
    // The captures span the whole loop and not each read, which saves thousands of temporary
    // files; the price is that printed output cannot be traced to one variant.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (const std::string& bytes : variants) {
        writeBytes(damaged, bytes);
        // A new volume for each variant, destroyed at the end of its turn and so before the same
        // file is truncated and written again.
        Volume volume;
        const std::string complaint = readVolume(damaged, volume);
        if (complaint.empty()) {
            // An accepted variant is not a fault in itself: a changed byte may sit in a comment or
            // an unused field, or equal the byte it replaced. The volume must then have at least
            // two samples along axes 0 and 2, as the refusal of thinner ones requires.
            if (volume.info().size[0] < 2 || volume.info().size[2] < 2) {
                reads.wrong.push_back("read without samples");
            }
            continue;
        }
        ++reads.refused;
        // A refusal has to fit on one line, even where the damage put line ends into text that the
        // message quotes.
        if (complaint.find('\n') != std::string::npos) {
            reads.wrong.push_back(complaint);
        }
    }
    // Ends both captures, which must happen before this function returns, or the next test to
    // start a capture would be stopped by gtest.
    const std::string printed =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (!printed.empty()) {
        reads.wrong.push_back("printed: " + printed);
    }
    return reads;
}

TEST(Volume, DataFilesOutsideTheHeadersFolderAreReadOnlyWhenAllowed) {
    ASSERT_TRUE(volumesWritten());
    // Each is refused where it lies unless any folder is allowed; then the file beside
    // the header's folder is read, and the others are refused for what they are.
    struct Case {
        const char* file;
        // The path as the message should give it. For outside.nhdr it still has the ".." in it, so
        // the name reported is not the resolved one.
        std::string dataFile;
        // What remains of the complaint once any folder is allowed; empty when the file should
        // then read without one.
        std::string anywhere;
    };
    const Case cases[] = {
        {"anywhere/outside.nhdr", volumePath("anywhere/../outside.raw"), ""},
        {"anywhere/proc.nhdr", "/proc/self/status", "is empty"},
        {"anywhere/device.nhdr", "/dev/zero", "is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string named = "data file '" + c.dataFile + "' ";
        Volume volume;
        // The default access is the strict one, and all three must fail for their place alone,
        // before anything is said about what kind of file they name.
        EXPECT_EQ(readVolume(volumePath(c.file), volume),
                  named + "is outside the header's folder (--data-anywhere allows that)");
        if (c.anywhere.empty()) {
            // The file now has to match its record in full, not merely be accepted, so expectRead
            // does the work with the wider access passed on.
            expectRead(c.file, VolumeAccess{true});
        } else {
            // Allowing any folder does not lift the other checks. /proc/self/status reports a size
            // of 0 although it can be read, and /dev/zero would supply bytes without end, so
            // neither may be taken for sample data.
            EXPECT_EQ(readVolume(volumePath(c.file), volume, VolumeAccess{true}),
                      named + c.anywhere);
        }
    }
}

TEST(Volume, NamedPipesAreRefusedWithoutOpeningThem) {
    ASSERT_TRUE(volumesWritten());
    // Opening a pipe that nobody writes to for reading would wait for ever: as the
    // volume file, and as its data file.
    std::string folder = VolumeFolder::path() + "/pipes-XXXXXX";
    // mkdtemp writes the folder's real name over the X's in the string, which is why it gets the
    // string's own buffer. The folder lies inside the shared one and is removed with it.
    ASSERT_NE(mkdtemp(&folder[0]), nullptr);
    ASSERT_EQ(mkfifo((folder + "/pipe.nrrd").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((folder + "/pipe.raw").c_str(), 0600), 0);
    // A complete header for eight samples of one byte each, so that nothing but the pipe can be
    // the cause of the refusal. The data file's name is relative and is looked for beside the
    // header.
    writeBytes(folder + "/pipe.nhdr", "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\n"
                                      "encoding: raw\ndata file: pipe.raw\n");
    Volume volume;
    // If the reader did open the pipe, this call would not return: the failure would show as a
    // test that hangs, not as a wrong message.
    EXPECT_EQ(readVolume(folder + "/pipe.nrrd", volume), "is a named pipe, not a regular file");
    EXPECT_EQ(readVolume(folder + "/pipe.nhdr", volume),
              "data file '" + folder + "/pipe.raw' is a named pipe, not a regular file");
}

TEST(Volume, VolumeFilesNamesTheHeaderAndEveryDataFile) {
    ASSERT_TRUE(volumesWritten());
    struct Case {
        const char* file;
        // Relative to the scratch folder; the comparison puts volumePath() in front. Empty when
        // the samples are in the file itself.
        std::vector<std::string> dataFiles;
    };
    const Case cases[] = {
        {"ball_plain.nrrd", {}},
        {"detached/ball.nhdr", {"detached/ball.raw"}},
        {"detached/nested.nhdr", {"detached/inner/nested.raw"}},
        {"detached/absolute.nhdr", {"detached/inner/nested.raw"}},
        {"detached/slices.nhdr",
         {"detached/slice01.raw", "detached/slice02.raw", "detached/slice03.raw",
          "detached/slice04.raw", "detached/slice05.raw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The header always comes first, then the data files in the order of the slices. This
        // local list hides the function expected() for the rest of the loop body.
        std::vector<std::string> expected = {volumePath(c.file)};
        for (const std::string& name : c.dataFiles) {
            expected.push_back(volumePath(name));
        }
        // Starts with an entry that must disappear, which shows that a successful call replaces
        // the list and does not append to it.
        std::vector<std::string> files = {"stale"};
        EXPECT_EQ(volumeFiles(volumePath(c.file), VolumeAccess(), files), "");
        EXPECT_EQ(files, expected);
    }
    // With the checks of a read and without its samples: each bad file is refused
    // with the line the read gives, unless only the samples show the fault.
    std::size_t refused = 0;
    // Not recursive, so only the top folder is covered; the damaged DICOM files under dicom are
    // not visited here.
    for (const auto& entry : std::filesystem::directory_iterator(VolumeFolder::path())) {
        const std::string name = entry.path().filename().string();
        // Searches anywhere in the name and not just at its end, so that bad_truncated.nii.gz and
        // bad_renamed.nii.data are taken in as well.
        const bool scan =
            name.find(".tif") != std::string::npos || name.find(".mha") != std::string::npos ||
            name.find(".mhd") != std::string::npos || name.find(".nii") != std::string::npos ||
            name.find(".hdr") != std::string::npos;
        // rfind with position 0 tests the beginning of the name. That also leaves out the
        // damaged.* copies and the folder of pipes that other tests may have left in this shared
        // folder, so the order of the tests does not matter.
        if (name.rfind("bad_", 0) != 0 || (name.find(".nrrd") == std::string::npos &&
                                           name.find(".nhdr") == std::string::npos && !scan)) {
            continue;
        }
        SCOPED_TRACE(name);
        const std::string path = volumePath(name);
        Volume volume;
        // The read's own complaint is the yardstick: the listing need not find every fault, but
        // when it refuses it has to say the same.
        const std::string read = readVolume(path, volume);
        std::vector<std::string> files = {"stale"};
        const std::string listed = volumeFiles(path, VolumeAccess(), files);
        if (listed.empty()) {
            // Found in the samples: their stream, their text, their length.
            EXPECT_NE(read, "");
        } else {
            EXPECT_EQ(listed, read);
            // On a refusal the caller's list must come back as it was, neither cleared nor partly
            // filled.
            EXPECT_EQ(files, std::vector<std::string>{"stale"});
            ++refused;
        }
    }
    // Guards against a loop that passes because it matched no files, or because volumeFiles let
    // nearly all of them through.
    EXPECT_GT(refused, 50u);
}

#if MC_TEST_NIFTI
// What nibabel recorded of a NIfTI file beside the samples: the keys expected() does not
// read.
std::map<std::string, std::string> niftiRecord(const std::string& name) {
    // Maps the first word of each line to the rest of that line. Unlike expected(), this keeps a
    // value with spaces in one piece, such as a path or a source.
    std::map<std::string, std::string> record;
    std::ifstream in(volumePath(name) + ".expect");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        // On a line without a space, find gives npos and npos + 1 wraps to 0, so the whole line
        // becomes both key and value. If a key comes twice, the later line wins.
        record[line.substr(0, space)] = line.substr(space + 1);
    }
    return record;
}

TEST(Volume, ReadsNiftiAsNibabelReadsIt) {
    ASSERT_TRUE(volumesWritten());
    // Debian's real scans in place (big-endian int16, gzip 4-D, NIfTI-2, dipy's), and
    // nibabel's files: the sform over a qform, a flipped qform (qfac -1), neither
    // (pixdim alone), scaled big-endian gzip, .hdr/.img pairs, a NIfTI-2 series, a name
    // in capitals.
    for (const char* name :
         {"nifti_real_anatomical", "nifti_real_example4d", "nifti_real_example4d_frame1",
          "nifti_real_example_nifti2", "nifti_real_aniso_vox", "nifti_real_S0_10slices",
          "nifti_sform_nii", "nifti_qform_flipped_nii", "nifti_method1_nii",
          "nifti_scaled_big_nii_gz", "nifti_pair_hdr", "nifti_pair_gz_hdr_gz", "nifti2_4d_nii",
          "NIFTI_SFORM_CAPITALS_NII"}) {
        SCOPED_TRACE(name);
        // These names are names of records, not of volumes: the file to read is given by the
        // record's "path", so one scan can have several records, one for each frame tested.
        const Expected e = expected(name);
        // Not const, because operator[] is used for the lookups. A key that is missing yields an
        // empty string, which atoll below turns into 0.
        std::map<std::string, std::string> record = niftiRecord(name);
        VolumeSelection selection;
        selection.frame = std::atoll(record["frame"].c_str());
        // Set for frame 0 and for files with a single volume too, so asking outright for the only
        // frame there is has to be accepted.
        selection.frameGiven = true;
        const std::int64_t frames = std::atoll(record["frames"].c_str());
        Volume volume;
        testing::internal::CaptureStderr();
        const std::string complaint = readVolume(record["path"], volume, VolumeAccess(), selection);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(complaint, "");
        const VolumeInfo& info = volume.info();
        const LatticeGeometry& geometry = volume.geometry();
        EXPECT_EQ(info.format, record["format"]);
        EXPECT_EQ(info.frameSource, record["source"]);
        EXPECT_EQ(info.space, "RAS");
        EXPECT_EQ(info.type, e.type);
        EXPECT_EQ(info.encoding, e.encoding);
        EXPECT_EQ(info.endian, e.endian);
        const std::string note = "frame " + record["frame"] + " of " + record["frames"] + " taken";
        // The note must appear exactly once when the file holds several volumes and not at all
        // when it holds one: frame 1 of a series of 3 needs "frame 1 of 3 taken", while a file
        // with one frame must not mention frames.
        EXPECT_EQ(std::count(info.notes.begin(), info.notes.end(), note), frames > 1 ? 1 : 0);
        // The sform's numbers are the file's floats; a qform's matrix is made from its
        // quaternion by niftilib and by nibabel, each in doubles in its own order.
        const double tolerance = record["source"] == "qform" ? 1e-14 : 0.0;
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(info.size[a], e.size[a]);
            // The allowance grows with the origin, because rounding errors do: at -90 it is 91 *
            // 1e-14. With a tolerance of 0, for the other sources, EXPECT_NEAR demands exact
            // equality.
            EXPECT_NEAR(geometry.origin[a], e.origin[a], tolerance * (1 + std::fabs(e.origin[a])));
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(geometry.axes[a][c], e.axes[a][c], tolerance) << a << " " << c;
            }
        }
        EXPECT_TRUE(same(info.minimum, e.minimum)) << info.minimum << " written " << e.minimum;
        EXPECT_TRUE(same(info.maximum, e.maximum)) << info.maximum << " written " << e.maximum;
        EXPECT_EQ(info.nanSamples, e.nanSamples);
        expectSamples(volume.sampler(), e);
        // The files a read opens: a pair's .img after its .hdr.
        std::vector<std::string> files;
        EXPECT_EQ(volumeFiles(record["path"], VolumeAccess(), files, selection), "");
        std::vector<std::string> opened = {record["path"]};
        const std::size_t hdr = record["path"].rfind(".hdr");
        if (hdr != std::string::npos) {
            // Only the four characters of ".hdr" are replaced, so what follows stays: pair.hdr.gz
            // becomes pair.img.gz. The replacement is made on a copy, as the record's path is the
            // first entry of the list.
            opened.push_back(std::string(record["path"]).replace(hdr, 4, ".img"));
        }
        EXPECT_EQ(files, opened);
    }
}

TEST(Volume, FrameOutOfRangeIsOneLineWithTheFramesHeld) {
    ASSERT_TRUE(volumesWritten());
    // Frames are counted from 0, so with 3 volumes frame 3 is the first that does not exist, and
    // with 1 volume it is frame 1. The same wording is expected from both formats.
    const struct {
        const char* file;
        std::int64_t frame;
        const char* reason;
    } cases[] = {
        {"nifti2_4d.nii", 3, "--frame 3: the file holds 3 volumes (frames 0 to 2)"},
        {"nifti2_4d_twin.nrrd", 3, "--frame 3: the file holds 3 volumes (frames 0 to 2)"},
        {"nifti_sform.nii", 1, "--frame 1: the file holds 1 volume (frame 0)"},
        {"ball_plain.nrrd", 1, "--frame 1: the file holds 1 volume (frame 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        VolumeSelection selection;
        selection.frame = c.frame;
        selection.frameGiven = true;
        Volume volume;
        EXPECT_EQ(readVolume(volumePath(c.file), volume, VolumeAccess(), selection), c.reason);
        std::vector<std::string> files;
        // Listing the files has to refuse the frame with the same line as reading does, so that it
        // does not report success for a selection that cannot be read.
        EXPECT_EQ(volumeFiles(volumePath(c.file), VolumeAccess(), files, selection), c.reason);
    }
}

TEST(Volume, FramesOfAFourDimensionalNrrdAreTheNiftiTwinsFrames) {
    ASSERT_TRUE(volumesWritten());
    // The same int32 series in NIfTI-2 and in NRRD with a time axis, raw (mapped), gzip
    // (decoded past the frames before), bzip2 and text (decoded whole): every frame the
    // same samples on the same lattice.
    for (const char* twin : {"nifti2_4d_twin.nrrd", "nifti2_4d_twin_gzip_big.nrrd",
                             "nifti2_4d_twin_bzip2_big.nrrd", "nifti2_4d_twin_ascii.nrrd"})
        for (std::int64_t frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(std::string(twin) + ", frame " + std::to_string(frame));
            VolumeSelection selection;
            // Unlike in the test above, frameGiven keeps its default here; the note checked below
            // shows that the frame number is followed all the same.
            selection.frame = frame;
            Volume nifti;
            Volume nrrd;
            ASSERT_EQ(readVolume(volumePath("nifti2_4d.nii"), nifti, VolumeAccess(), selection),
                      "");
            ASSERT_EQ(readVolume(volumePath(twin), nrrd, VolumeAccess(), selection), "");
            // The complete list of notes, so the frame must be reported for frame 0 as well, and
            // nothing else may be added.
            EXPECT_EQ(nrrd.info().notes,
                      std::vector<std::string>{"frame " + std::to_string(frame) + " of 3 taken"});
            const std::int64_t plane = nifti.info().size[0] * nifti.info().size[1];
            std::vector<double> a(static_cast<std::size_t>(plane));
            std::vector<double> b(a.size());
            for (int axis = 0; axis < 3; ++axis) {
                ASSERT_EQ(nrrd.info().size[axis], nifti.info().size[axis]);
                // Exact equality although the two formats store the lattice in different ways: the
                // twins were written to describe the same one.
                EXPECT_EQ(nrrd.geometry().origin[axis], nifti.geometry().origin[axis]);
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(nrrd.geometry().axes[axis][c], nifti.geometry().axes[axis][c]);
                }
            }
            for (std::int64_t k = 0; k < nifti.info().size[2]; ++k) {
                nifti.sampler()(k, a.data());
                nrrd.sampler()(k, b.data());
                // Plain == on the values is enough, as int32 samples have no NaN. It is fatal, so
                // the first plane that differs ends the test instead of filling the log with
                // planes.
                ASSERT_EQ(a, b) << "plane " << k;
            }
        }
}

TEST(Volume, DamagedNiftiHeadersGiveOneLineAndNeverACrash) {
    ASSERT_TRUE(volumesWritten());
    // Every cut through the header and the first samples, and every header byte set to
    // values that break sizes, types, offsets and the magic: the library's silence kept.
    const std::string whole = fileBytes(volumePath("nifti_sform.nii"));
    std::vector<std::string> variants;
    // The samples of a single NIfTI-1 file start at byte 352, so cuts up to 419 cover the whole
    // header and also leave as many as 67 bytes of samples.
    for (std::size_t cut = 0; cut < 420; ++cut) {
        variants.push_back(whole.substr(0, cut));
    }
    // 352 positions with 4 values each make 1408 variants, on top of the 420 cuts. Each starts
    // from an intact copy, so only one byte is wrong at a time.
    for (std::size_t at = 0; at < 352; ++at) {
        for (const char c : {'\0', '\x7f', '\x80', '\xff'}) {
            std::string copy = whole;
            copy[at] = c;
            variants.push_back(copy);
        }
    }
    const DamagedReads reads = readDamaged(volumePath("damaged.nii"), variants);
    EXPECT_EQ(reads.wrong, std::vector<std::string>());
    // The bound is the number of cuts, so refusing the cut files alone is not enough: at least one
    // changed byte must be refused as well.
    EXPECT_GT(reads.refused, 420);
}
#endif

TEST(Volume, DamagedFilesGiveOneLineAndNeverACrash) {
    ASSERT_TRUE(volumesWritten());
    // Every cut through the header and the first samples, and every header byte
    // replaced by one that breaks numbers, names and line ends.
    for (const char* name :
         {"waves_int16_big.nrrd", "type_float_gzip_big.nrrd", "counts_ascii.nrrd"}) {
        SCOPED_TRACE(name);
        const std::string whole = fileBytes(volumePath(name));
        // An NRRD header ends at the first blank line; adding 2 steps over both line ends, to the
        // first byte of the samples.
        const std::size_t headerEnd = whole.find("\n\n") + 2;
        ASSERT_LT(headerEnd, whole.size());
        const std::string damaged = volumePath("damaged.nrrd");
        std::vector<std::string> variants;
        // Stops 64 bytes into the samples, or before the full length if the file is shorter, so
        // that the undamaged file is never among the cuts.
        for (std::size_t cut = 0; cut < headerEnd + 64 && cut < whole.size(); ++cut) {
            variants.push_back(whole.substr(0, cut));
        }
        for (std::size_t at = 0; at < headerEnd; ++at) {
            // A line end splits a field, '9' inflates a number, '-' makes it negative, a space
            // breaks a word and a zero byte ends a C string early. Where the header already has
            // that byte the copy is intact and reads normally, which readDamaged accepts.
            for (const char c : {'\n', '9', '-', ' ', '\0'}) {
                std::string copy = whole;
                copy[at] = c;
                variants.push_back(copy);
            }
        }
        const DamagedReads reads = readDamaged(damaged, variants);
        EXPECT_EQ(reads.wrong, std::vector<std::string>());
        // With a header of 100 bytes and enough data there are 164 cuts and 500 changed copies, of
        // which more than 100 must be refused. The bound is low on purpose, as many changes leave
        // a header that is still valid.
        EXPECT_GT(reads.refused, std::int64_t(headerEnd));
    }
}

#if MC_TEST_DICOM
TEST(Volume, DamagedDicomFilesGiveOneLineAndNeverACrash) {
    ASSERT_TRUE(volumesWritten());
    // The enhanced multi-frame file (nested sequences) and RT Dose: every cut through
    // the header and cuts through the pixel data, and every byte before the pixel data
    // set to 0x00 or 0xff (lengths, tags, VRs and values broken).
    for (const char* name : {"dicom/enhanced.dcm", "dicom/pydicom_rtdose.dcm"}) {
        SCOPED_TRACE(name);
        const std::string whole = fileBytes(volumePath(name));
        // The length is given because the last byte is zero; a string made from the literal alone
        // would stop before it and match in far more places.
        const std::string pixelTag("\xe0\x7f\x10\x00", 4);
        // Searches from the end, because the same four bytes may turn up earlier in the file.
        const std::size_t pixels = whole.rfind(pixelTag);
        ASSERT_NE(pixels, std::string::npos);
        std::vector<std::string> variants;
        // The step depends on where the cut is: one byte at a time up to 16 bytes past the tag,
        // then 61 at a time, which keeps the number of reads down in large pixel data. With the
        // tag at 1000 the cuts run 0 to 1016 and go on with 1077, 1138 and so forth.
        for (std::size_t cut = 0; cut < whole.size(); cut += cut < pixels + 16 ? 1 : 61) {
            variants.push_back(whole.substr(0, cut));
        }
        // Starts after the 128 bytes of preamble and the four letters DICM, so the file is still
        // recognised as DICOM and the damage reaches the parser. It goes on to 12 bytes from the
        // start of the pixel tag, which takes in the tag and the fields right after it.
        for (std::size_t at = 132; at < pixels + 12; ++at) {
            std::string copy = whole;
            // One value for each byte, chosen by whether its position is even or odd, halves the
            // number of variants while neighbouring bytes still get different damage.
            copy[at] = at % 2 == 0 ? '\0' : '\xff';
            variants.push_back(copy);
        }
        const DamagedReads reads = readDamaged(volumePath("damaged.dcm"), variants);
        EXPECT_EQ(reads.wrong, std::vector<std::string>());
        // Every cut short of the whole file is refused.
        EXPECT_GE(reads.refused, std::int64_t(pixels));
    }
}
#endif

#if MC_TEST_TIFF || MC_TEST_METAIMAGE
TEST(Volume, DamagedScanFilesGiveOneLineAndNeverACrash) {
    ASSERT_TRUE(volumesWritten());
    // Every cut through the header (a MetaImage header's text, a TIFF file's first
    // directory and the tags it points to) and the first samples, and every header byte
    // replaced by ones that break numbers, names, offsets and counts. Nothing reaches
    // the terminal and nothing is read that is not a volume.
    struct Case {
        const char* file;
        const char* copy;
        // How many bytes from the start count as header: each of them is changed in turn, and the
        // cuts go 64 bytes further.
        std::size_t header;
    };
    std::vector<Case> cases;
#if MC_TEST_METAIMAGE
    for (const char* name : {"meta_oblique_big.mha", "meta_float_zlib.mha"}) {
        const std::string whole = fileBytes(volumePath(name));
        // "ElementDataFile" is 15 characters, " = LOCAL" 8 and the line end 1, which makes 24 and
        // puts the header's end at the first byte of the samples. That line has to be the last of
        // the header, since the samples begin right after it.
        cases.push_back({name, "damaged.mha", whole.find("ElementDataFile") + 24});
    }
#endif
#if MC_TEST_TIFF
    // tifffile writes the first directory at byte 8 and its tags' values after it.
    cases.push_back({"tiff_int16_tiled_big.tif", "damaged.tif", 400});
    // Both TIFF files share one damaged copy, which is rewritten for each variant; the ending is
    // kept the same as that of the intact file.
    cases.push_back({"tiff_uint16_imagej.tif", "damaged.tif", 400});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string whole = fileBytes(volumePath(c.file));
        // Guarantees that copy[at] below stays inside the string, and stops with a clear failure
        // if a fixture becomes smaller than its assumed header.
        ASSERT_LT(c.header, whole.size());
        const std::string damaged = volumePath(c.copy);
        std::vector<std::string> variants;
        for (std::size_t cut = 0; cut < c.header + 64; ++cut) {
            variants.push_back(whole.substr(0, cut));
        }
        for (std::size_t at = 0; at < c.header; ++at) {
            // The last two have the high bit set, which makes the counts and offsets of a binary
            // TIFF directory huge or negative; the first three aim more at the text of a MetaImage
            // header.
            for (const char b : {'\n', '9', '\0', '\xff', '\x80'}) {
                std::string copy = whole;
                copy[at] = b;
                variants.push_back(copy);
            }
        }
        const DamagedReads reads = readDamaged(damaged, variants);
        EXPECT_EQ(reads.wrong, std::vector<std::string>());
        // For a TIFF file with 400 bytes of header there are 464 cuts and 2000 changed copies, and
        // more than 400 of these must be refused.
        EXPECT_GT(reads.refused, std::int64_t(c.header));
    }
}
#endif

} // namespace
