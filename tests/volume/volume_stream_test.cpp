// Volumes read a window of planes at a time, against the same files read whole: every
// plane of every window, the description and the value range bit for bit; files cut
// short after they were opened; a raw volume larger than the address space allows.
#include "volume/volume.h"
#include "volume/volume_stream.h"

#include "tests/volume/volume_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Opened {
    Volume volume;
    std::unique_ptr<VolumeStream> stream;
};

// The file read whole and opened as a stream, with the same description.
void open(const std::string& name, std::int64_t frame, Opened& opened) {
    VolumeSelection selection;
    selection.frame = frame;
    selection.frameGiven = frame != 0;
    const std::string path = volumePath(name);
    ASSERT_EQ(readVolume(path, opened.volume, VolumeAccess(), selection), "");
    ASSERT_EQ(openVolumeStream(path, VolumeAccess(), selection, opened.stream), "");
    const VolumeInfo& whole = opened.volume.info();
    const VolumeInfo& info = opened.stream->info();
    EXPECT_EQ(info.format, whole.format);
    EXPECT_EQ(info.type, whole.type);
    EXPECT_EQ(info.encoding, whole.encoding);
    EXPECT_EQ(info.endian, whole.endian);
    EXPECT_EQ(info.space, whole.space);
    EXPECT_EQ(info.frameSource, whole.frameSource);
    EXPECT_EQ(info.notes, whole.notes);
    EXPECT_EQ(info.minimum, 0.0);
    EXPECT_EQ(info.maximum, 0.0);
    const LatticeGeometry& a = opened.stream->geometry();
    const LatticeGeometry& b = opened.volume.geometry();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info.size[i], whole.size[i]);
        EXPECT_TRUE(sameBits(info.spacing[i], whole.spacing[i]));
        EXPECT_TRUE(sameBits(info.origin[i], whole.origin[i]));
        EXPECT_EQ(a.size[i], b.size[i]);
        EXPECT_TRUE(sameBits(a.origin[i], b.origin[i]));
        EXPECT_EQ(a.coordinate[i], b.coordinate[i]);
        for (int c = 0; c < 3; ++c) {
            EXPECT_TRUE(sameBits(a.axes[i][c], b.axes[i][c]));
        }
    }
}

// Walks planes [start, size[2]) in windows of `planes` that overlap by `halo` planes on
// each side, as the extraction walks them, and compares every plane of every window
// with the whole volume's.
void expectWindows(const Opened& opened, VolumeStream& stream, std::int64_t start,
                   std::int64_t planes, std::int64_t halo) {
    const std::int64_t depth = stream.info().size[2];
    const std::int64_t n = stream.info().size[0] * stream.info().size[1];
    std::vector<double> got(static_cast<std::size_t>(n)), want(static_cast<std::size_t>(n));
    const PlaneSampler streamed = stream.sampler();
    const PlaneSampler whole = opened.volume.sampler();
    std::int64_t wrong = 0;
    const std::int64_t step = std::max<std::int64_t>(1, planes - 2 * halo);
    for (std::int64_t first = start; first < depth; first += step) {
        const std::int64_t end = std::min(depth, first + planes);
        ASSERT_EQ(stream.window(first, end), "") << "planes " << first << " to " << end;
        for (std::int64_t k = first; k < end; ++k) {
            streamed(k, got.data());
            whole(k, want.data());
            for (std::int64_t i = 0; i < n; ++i) {
                if (!sameBits(got[std::size_t(i)], want[std::size_t(i)]) && wrong++ < 3) {
                    ADD_FAILURE() << "sample " << i << " of plane " << k << " in window " << first
                                  << " to " << end << ": " << got[std::size_t(i)] << ", read whole "
                                  << want[std::size_t(i)];
                }
            }
        }
        if (end == depth) {
            break;
        }
    }
    EXPECT_EQ(wrong, 0);
}

void expectRange(const SampleRange& range, const VolumeInfo& info) {
    EXPECT_TRUE(sameBits(range.minimum, info.minimum)) << range.minimum << " " << info.minimum;
    EXPECT_TRUE(sameBits(range.maximum, info.maximum)) << range.maximum << " " << info.maximum;
    EXPECT_EQ(range.nanSamples, info.nanSamples);
    EXPECT_EQ(range.infiniteSamples, info.infiniteSamples);
}

TEST(VolumeStream, WindowsGiveEveryPlaneAndTheRangeAsTheWholeReadDoes) {
    ASSERT_TRUE(volumesWritten());
    struct Case {
        const char* name;
        std::int64_t frame;
        bool streamed;
    };
    const Case cases[] = {
        // NRRD raw: little- and big-endian, bytes to skip, samples at the end of the
        // file, detached; gzip: oblique, bytes to skip inside the stream, two members,
        // detached; bzip2; frames of 4-D files in each encoding.
        {"ball_plain.nrrd", 0, true},
        {"waves_int16_big.nrrd", 0, true},
        {"waves_raw_skip.nrrd", 0, true},
        {"waves_raw_tail.nrrd", 0, true},
        {"type_double_raw.nrrd", 0, true},
        {"none_finite_double.nrrd", 0, true},
        {"detached/ball.nhdr", 0, true},
        {"torus_float.nrrd", 0, true},
        {"waves_gzip_skip.nrrd", 0, true},
        {"waves_gzip_members.nrrd", 0, true},
        {"type_int16_gzip_big.nrrd", 0, true},
        {"detached/torus_gz.nhdr", 0, true},
        {"detached/torus_unu.nhdr", 0, true},
        {"counts_bzip2.nrrd", 0, true},
        {"waves_unu_bzip2.nrrd", 0, true},
        {"zeros_bzip2.nrrd", 0, true},
        {"nifti2_4d_twin.nrrd", 2, true},
        {"nifti2_4d_twin_gzip_big.nrrd", 1, true},
        {"nifti2_4d_twin_bzip2_big.nrrd", 2, true},
        // The encodings and formats read whole.
        {"counts_ascii.nrrd", 0, false},
        {"waves_unu_hex.nrrd", 0, false},
        {"detached/slices.nhdr", 0, false},
        {"tiff_type_int16.tif", 0, false},
#if MC_TEST_NIFTI
        // NIfTI raw and gzip, scaled, .hdr/.img pairs, a frame of a NIfTI-2 series.
        {"nifti_sform.nii", 0, true},
        {"nifti_scaled_big.nii.gz", 0, true},
        {"nifti_pair.hdr", 0, true},
        {"nifti_pair_gz.hdr.gz", 0, true},
        {"nifti2_4d.nii", 1, true},
#endif
#if MC_TEST_METAIMAGE
        {"meta_oblique_big.mha", 0, true},
        {"meta_vtk_int16.mhd", 0, true},
        {"meta_vtk_zlib.mhd", 0, false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened opened;
        open(c.name, c.frame, opened);
        if (!opened.stream) {
            continue;
        }
        VolumeStream& stream = *opened.stream;
        EXPECT_EQ(stream.streamed(), c.streamed);
        EXPECT_EQ(stream.streamKind(), c.streamed ? "streamed" : "read whole");
        const std::int64_t depth = stream.info().size[2];
        // One plane with a halo of one each side, odd windows overlapping by two, and
        // the whole volume; from the first plane and from the middle (a rank's range).
        for (const std::int64_t start : {std::int64_t(0), depth / 2}) {
            for (const auto& [planes, halo] :
                 {std::pair<std::int64_t, std::int64_t>{3, 1}, {5, 2}, {7, 1}, {depth, 0}}) {
                SCOPED_TRACE("from plane " + std::to_string(start) + " in windows of " +
                             std::to_string(planes));
                EXPECT_EQ(stream.rewind(), "");
                expectWindows(opened, stream, start, planes, halo);
            }
        }
        // The range by windows of two planes on three threads, of all the planes and
        // of two halves combined (as ranks reduce it).
        const VolumeInfo& whole = opened.volume.info();
        SampleRange all;
        ASSERT_EQ(scanRange(stream, 0, depth, 2 * stream.planeBytes(), 3, all), "");
        expectRange(all, whole);
        SampleRange low, high;
        ASSERT_EQ(scanRange(stream, 0, depth / 2, stream.planeBytes(), 1, low), "");
        ASSERT_EQ(scanRange(stream, depth / 2, depth, 1, 2, high), "");
        expectRange(combine(high, low), whole);
        setRange(stream.info(), combine(low, high));
        expectRange(all, stream.info());
    }
}

TEST(VolumeStream, WindowsOutsideTheVolumeOrBackwardsAreRefused) {
    ASSERT_TRUE(volumesWritten());
    for (const char* name : {"ball_plain.nrrd", "torus_float.nrrd", "waves_unu_hex.nrrd"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<VolumeStream> stream;
        ASSERT_EQ(openVolumeStream(volumePath(name), VolumeAccess(), VolumeSelection(), stream),
                  "");
        const std::int64_t depth = stream->info().size[2];
        EXPECT_NE(stream->window(-1, 2), "");
        EXPECT_NE(stream->window(2, 2), "");
        EXPECT_NE(stream->window(0, depth + 1), "");
        ASSERT_EQ(stream->window(2, 4), "");
        EXPECT_NE(stream->window(1, 3), "");
        EXPECT_EQ(stream->window(2, 3), "");
        EXPECT_EQ(stream->rewind(), "");
        EXPECT_EQ(stream->window(0, depth), "");
    }
}

TEST(VolumeStream, RefusesEveryDamagedFileInTheWholeReadsWords) {
    ASSERT_TRUE(volumesWritten());
    // Every damaged fixture is refused as readVolume refuses it: at open where a read
    // refuses the header, else by the window whose data does not decode. A volume past
    // a whole read's limits is no fault here, but its damage still is.
    int refused = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(volumePath(""))) {
        const std::string name = entry.path().filename().string();
        const std::string ending = entry.path().extension().string();
        if (name.rfind("bad_", 0) != 0 || ending == ".expect" || ending == ".f64" ||
            ending == ".raw" || ending == ".img") {
            continue;
        }
        SCOPED_TRACE(name);
        const std::string path = entry.path().string();
        Volume volume;
        const std::string whole = readVolume(path, volume);
        ASSERT_NE(whole, "");
        std::unique_ptr<VolumeStream> stream;
        std::string reason = openVolumeStream(path, VolumeAccess(), VolumeSelection(), stream);
        for (std::int64_t k = 0; reason.empty() && k < stream->info().size[2]; k += 4) {
            reason = stream->window(k, std::min(stream->info().size[2], k + 4));
        }
        const bool limit = whole.find(" a volume may hold") != std::string::npos;
        if (!limit) {
            EXPECT_EQ(reason, whole);
        } else {
            EXPECT_EQ(reason.find('\n'), std::string::npos);
        }
        ++refused;
    }
    EXPECT_GT(refused, 50);
}

// A copy of a fixture in a scratch folder of the test's own.
class Scratch {
public:
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mc-stream-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            path_ = pattern;
        }
    }
    ~Scratch() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(VolumeStream, FileCutShortAfterOpenIsOneLineFromWindow) {
    ASSERT_TRUE(volumesWritten());
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    struct Case {
        const char* name;
        // What is left of the file, as a share of it.
        double kept;
        const char* reason;
    };
    const Case cases[] = {
        {"ball_plain.nrrd", 0.5, "truncated data: "},
        {"torus_float.nrrd", 0.6, "cannot read the gzip samples (truncated or corrupted): "},
        {"waves_unu_bzip2.nrrd", 0.6, "cannot read the bzip2 samples (truncated or corrupted): "},
#if MC_TEST_NIFTI
        {"nifti_sform.nii", 0.5, "truncated data: "},
        {"nifti_scaled_big.nii.gz", 0.5, "truncated gzip data: it decodes to "},
#endif
#if MC_TEST_METAIMAGE
        {"meta_oblique_big.mha", 0.5, "truncated data: "},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = scratch.file(std::filesystem::path(c.name).filename());
        std::filesystem::copy_file(volumePath(c.name), copy,
                                   std::filesystem::copy_options::overwrite_existing);
        std::unique_ptr<VolumeStream> stream;
        ASSERT_EQ(openVolumeStream(copy, VolumeAccess(), VolumeSelection(), stream), "");
        const auto size = std::filesystem::file_size(copy);
        std::filesystem::resize_file(copy, std::uintmax_t(double(size) * c.kept));
        const std::int64_t depth = stream->info().size[2];
        const std::string reason = stream->window(0, depth);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        // It stays refused, rather than giving samples that were never read.
        EXPECT_NE(stream->window(depth - 1, depth), "");
    }
}

TEST(VolumeStream, VolumesPastTheWholeReadsLimitsOpenWhilePlanesStayBounded) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    struct Case {
        const char* sizes;
        // The samples' bytes (a sparse file: it holds no disk blocks).
        std::int64_t bytes;
        const char* wholeReason;
        const char* streamReason;
    };
    const Case cases[] = {
        {"2048 1024 1100", std::int64_t(2048) * 1024 * 1100,
         "2048 x 1024 x 1100 samples, more than the 2147483648 a volume may hold", ""},
        {"65536 32768 2", std::int64_t(1) << 32,
         "65536 x 32768 x 2 samples, more than the 2147483648 a volume may hold",
         "65536 x 32768 samples a plane, more than the 2147483647 a plane may hold"},
        {"2048 1024 1100", std::int64_t(2048) * 1024 * 1099,
         "2048 x 1024 x 1100 samples, more than the 2147483648 a volume may hold",
         "truncated data: 2304770048 bytes of samples, the header needs 2306867200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizes);
        const std::string path = scratch.file("large.nrrd");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << "NRRD0004\ntype: uint8\ndimension: 3\nsizes: " << c.sizes
                << "\nencoding: raw\n\n";
        }
        std::filesystem::resize_file(path,
                                     std::filesystem::file_size(path) + std::uintmax_t(c.bytes));
        Volume volume;
        EXPECT_EQ(readVolume(path, volume), c.wholeReason);
        std::unique_ptr<VolumeStream> stream;
        EXPECT_EQ(openVolumeStream(path, VolumeAccess(), VolumeSelection(), stream),
                  c.streamReason);
        if (std::string(c.streamReason).empty() && stream) {
            // The last planes, far past what a whole read may hold: zeros.
            const std::int64_t depth = stream->info().size[2];
            ASSERT_EQ(stream->window(depth - 2, depth), "");
            std::vector<double> plane(std::size_t(stream->info().size[0] * stream->info().size[1]),
                                      1.0);
            stream->sampler()(depth - 1, plane.data());
            EXPECT_EQ(*std::max_element(plane.begin(), plane.end()), 0.0);
            EXPECT_EQ(stream->planeBytes(), 2048 * 1024);
        }
    }
}

// The peak of resident memory, from the kernel's count.
std::int64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return -1;
}

std::int64_t addressSpaceBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoll(line.substr(7)) * 1024;
        }
    }
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

TEST(VolumeStream, RawVolumeLargerThanTheAddressSpaceStreamsInLittleMemory) {
    if (sanitized) {
        GTEST_SKIP() << "the address sanitizer reserves more address space than any limit "
                        "this test sets";
    }
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    // 512 x 512 x 200 floats (200 MiB), sample (i, j, k) = k + i / 512.
    const std::int64_t nx = 512, ny = 512, nz = 200;
    const std::string path = scratch.file("large.nrrd");
    {
        std::ofstream out(path, std::ios::binary);
        out << "NRRD0004\ntype: float\ndimension: 3\nsizes: " << nx << " " << ny << " " << nz
            << "\nencoding: raw\nendian: little\n\n";
        std::vector<float> plane(std::size_t(nx * ny));
        for (std::int64_t k = 0; k < nz; ++k) {
            for (std::int64_t j = 0; j < ny; ++j) {
                for (std::int64_t i = 0; i < nx; ++i) {
                    plane[std::size_t(j * nx + i)] = float(k) + float(i) / float(nx);
                }
            }
            out.write(reinterpret_cast<const char*>(plane.data()),
                      std::streamsize(plane.size() * sizeof(float)));
        }
        ASSERT_TRUE(out.good());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for 64 MiB more than the process holds: a third of the file.
        const std::int64_t limit = addressSpaceBytes() + (std::int64_t(64) << 20);
        const rlimit room{rlim_t(limit), rlim_t(limit)};
        if (setrlimit(RLIMIT_AS, &room) != 0) {
            _exit(10);
        }
        const std::int64_t before = peakResidentBytes();
        std::unique_ptr<VolumeStream> stream;
        if (!openVolumeStream(path, VolumeAccess(), VolumeSelection(), stream).empty() ||
            !stream->streamed()) {
            _exit(11);
        }
        std::vector<double> out(std::size_t(nx * ny));
        const PlaneSampler sample = stream->sampler();
        for (std::int64_t first = 0; first < nz; first += 6) {
            const std::int64_t end = std::min(nz, first + 8);
            if (!stream->window(first, end).empty()) {
                _exit(12);
            }
            for (std::int64_t k = first; k < end; ++k) {
                sample(k, out.data());
                if (out[0] != double(k) ||
                    out[std::size_t(nx * ny - 1)] != double(k) + 511.0 / 512) {
                    _exit(13);
                }
            }
        }
        SampleRange range;
        if (!scanRange(*stream, 0, nz, 8 * stream->planeBytes(), 2, range).empty() ||
            range.minimum != 0.0 || range.maximum != double(nz - 1) + 511.0 / 512) {
            _exit(14);
        }
        // Generous: eight planes of floats take 8 MiB, their doubles 2 MiB a plane.
        _exit(peakResidentBytes() - before < (std::int64_t(64) << 20) ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    // 10: no limit set, 11: not opened as a stream, 12: a window refused, 13: a wrong
    // sample, 14: a wrong range, 15: too much resident memory.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
