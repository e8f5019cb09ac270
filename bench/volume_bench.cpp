// Reading a gzip-compressed 512^3 volume against the floor: reading the same file
// and inflating its bytes with zlib alone. The two should be close, since reading
// a compressed volume is bound by decompression. Beside them, the same volume gzip and
// raw read a window of planes at a time, against reading its file.
#include "volume/volume.h"
#include "volume/volume_stream.h"

#include <benchmark/benchmark.h>
#include <zlib.h>
#if MC_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int side = 512;
constexpr std::size_t sampleCount = std::size_t(side) * side * side;
const char header[] = "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 512 512 512\n"
                      "encoding: gzip\n\n";
const char rawHeader[] = "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 512 512 512\n"
                         "encoding: raw\n\n";

// The volume, written once into a scratch folder and removed at exit: a ball
// with a little noise, so the bytes compress as a scan's do rather than to nothing.
class GzipVolume {
public:
    static const GzipVolume& get(bool gzip = true) {
        static GzipVolume compressed(true);
        static GzipVolume raw(false);
        return gzip ? compressed : raw;
    }
    GzipVolume(const GzipVolume&) = delete;
    GzipVolume& operator=(const GzipVolume&) = delete;

    std::string path;
    std::string error;

private:
    explicit GzipVolume(bool gzip) {
        const char* tmp = std::getenv("TMPDIR");
        folder_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mc-bench-XXXXXX";
        if (mkdtemp(&folder_[0]) == nullptr) {
            error = "cannot make a scratch folder";
            folder_.clear();
            return;
        }
        path = folder_ + "/ball.nrrd";
        const char* const text = gzip ? header : rawHeader;
        const std::size_t textLength = std::strlen(text);
        std::vector<unsigned char> plane(std::size_t(side) * side);
        std::uint32_t noise = 2463534242u;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(text, 1, textLength, file) != textLength) {
            error = "cannot write " + path;
            if (file != nullptr) {
                std::fclose(file);
            }
            return;
        }
        std::fflush(file);
        gzFile gz = gzdopen(dup(fileno(file)), gzip ? "ab6" : "abT");
        std::fclose(file);
        for (int k = 0; k < side && gz != nullptr; ++k) {
            for (int j = 0; j < side; ++j) {
                for (int i = 0; i < side; ++i) {
                    const double x = i - 255.5, y = j - 255.5, z = k - 255.5;
                    const double r = std::sqrt(x * x + y * y + z * z);
                    noise ^= noise << 13;
                    noise ^= noise >> 17;
                    noise ^= noise << 5;
                    const double v = 200.0 / (1.0 + std::exp((r - 200.0) / 8.0)) + (noise & 15u);
                    plane[std::size_t(j) * side + std::size_t(i)] = static_cast<unsigned char>(v);
                }
            }
            if (gzwrite(gz, plane.data(), unsigned(plane.size())) != int(plane.size())) {
                break;
            }
        }
        if (gz == nullptr || gzclose(gz) != Z_OK) {
            error = "cannot compress into " + path;
        }
    }
    ~GzipVolume() {
        if (!folder_.empty()) {
            std::remove(path.c_str());
            rmdir(folder_.c_str());
        }
    }

    std::string folder_;
};

// The whole file read into memory, as the floors start from it.
std::vector<unsigned char> fileBytes(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    std::vector<unsigned char> bytes;
    if (file != nullptr) {
        std::fseek(file, 0, SEEK_END);
        bytes.resize(std::size_t(std::ftell(file)));
        std::rewind(file);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
    }
    return bytes;
}

void BM_ReadGzipVolume(benchmark::State& state) {
    const GzipVolume& volume = GzipVolume::get();
    if (!volume.error.empty()) {
        state.SkipWithError(volume.error.c_str());
        return;
    }
    for (auto _ : state) {
        Volume read;
        const std::string complaint = readVolume(volume.path, read);
        if (!complaint.empty()) {
            state.SkipWithError(complaint.c_str());
            return;
        }
        benchmark::DoNotOptimize(read.info().maximum);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sampleCount));
}
BENCHMARK(BM_ReadGzipVolume)->Unit(benchmark::kMillisecond);

// The floor: the whole file read into memory and its gzip stream inflated into
// fresh memory.
void BM_InflateFloor(benchmark::State& state) {
    const GzipVolume& volume = GzipVolume::get();
    if (!volume.error.empty()) {
        state.SkipWithError(volume.error.c_str());
        return;
    }
    for (auto _ : state) {
        // Fresh memory for the samples, as a reader has to give them.
        std::unique_ptr<unsigned char[]> samples(new unsigned char[sampleCount]);
        std::vector<unsigned char> bytes = fileBytes(volume.path);
        z_stream stream{};
        const std::size_t skip = sizeof header - 1;
        stream.next_in = bytes.data() + skip;
        stream.avail_in = bytes.size() > skip ? uInt(bytes.size() - skip) : 0;
        stream.next_out = samples.get();
        stream.avail_out = uInt(sampleCount);
        const bool ok = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK &&
                        inflate(&stream, Z_FINISH) == Z_STREAM_END &&
                        stream.total_out == sampleCount;
        inflateEnd(&stream);
        if (!ok) {
            state.SkipWithError("the gzip stream did not inflate");
            return;
        }
        benchmark::DoNotOptimize(samples.get());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sampleCount));
}
BENCHMARK(BM_InflateFloor)->Unit(benchmark::kMillisecond);

#if MC_HAVE_ISAL
// The same with ISA-L's inflate, the decoder the reader uses, for its speed beside
// zlib's.
void BM_InflateIsalFloor(benchmark::State& state) {
    const GzipVolume& volume = GzipVolume::get();
    if (!volume.error.empty()) {
        state.SkipWithError(volume.error.c_str());
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<unsigned char[]> samples(new unsigned char[sampleCount]);
        std::vector<unsigned char> bytes = fileBytes(volume.path);
        auto stream = std::make_unique<inflate_state>();
        isal_inflate_init(stream.get());
        stream->crc_flag = ISAL_GZIP;
        const std::size_t skip = sizeof header - 1;
        stream->next_in = bytes.data() + skip;
        stream->avail_in = bytes.size() > skip ? std::uint32_t(bytes.size() - skip) : 0;
        stream->next_out = samples.get();
        stream->avail_out = std::uint32_t(sampleCount);
        const bool ok = isal_inflate(stream.get()) == ISAL_DECOMP_OK &&
                        stream->block_state == ISAL_BLOCK_FINISH &&
                        stream->total_out == sampleCount;
        if (!ok) {
            state.SkipWithError("the gzip stream did not inflate");
            return;
        }
        benchmark::DoNotOptimize(samples.get());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sampleCount));
}
BENCHMARK(BM_InflateIsalFloor)->Unit(benchmark::kMillisecond);
#endif

// The volume read a window of 8 planes at a time (overlapping by two, as the extraction
// walks them), its range scanned on one thread; its floor is the file read.
void streamVolume(benchmark::State& state, bool gzip) {
    const GzipVolume& volume = GzipVolume::get(gzip);
    if (!volume.error.empty()) {
        state.SkipWithError(volume.error.c_str());
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<VolumeStream> stream;
        std::string complaint =
            openVolumeStream(volume.path, VolumeAccess(), VolumeSelection(), stream);
        SampleRange range;
        if (complaint.empty()) {
            complaint = scanRange(*stream, 0, side, 8 * stream->planeBytes(), 1, range);
        }
        if (!complaint.empty()) {
            state.SkipWithError(complaint.c_str());
            return;
        }
        benchmark::DoNotOptimize(range.maximum);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sampleCount));
}

void BM_StreamGzipVolume(benchmark::State& state) {
    streamVolume(state, true);
}
BENCHMARK(BM_StreamGzipVolume)->Unit(benchmark::kMillisecond);

void BM_StreamRawVolume(benchmark::State& state) {
    streamVolume(state, false);
}
BENCHMARK(BM_StreamRawVolume)->Unit(benchmark::kMillisecond);

// The floor of both: the file's bytes read in blocks of 8 MiB into one buffer.
void BM_ReadFileFloor(benchmark::State& state, bool gzip) {
    const GzipVolume& volume = GzipVolume::get(gzip);
    if (!volume.error.empty()) {
        state.SkipWithError(volume.error.c_str());
        return;
    }
    std::vector<unsigned char> block(std::size_t(8) << 20);
    for (auto _ : state) {
        FILE* file = std::fopen(volume.path.c_str(), "rb");
        if (file == nullptr) {
            state.SkipWithError("cannot open the volume");
            return;
        }
        while (std::fread(block.data(), 1, block.size(), file) == block.size()) {
            benchmark::DoNotOptimize(block.data());
        }
        std::fclose(file);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sampleCount));
}
BENCHMARK_CAPTURE(BM_ReadFileFloor, gzip, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadFileFloor, raw, false)->Unit(benchmark::kMillisecond);

} // namespace
