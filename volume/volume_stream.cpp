// Volumes read a window of planes at a time. The readers find where the samples lie
// (with every check of a read); here raw samples are mapped a window at a time and
// compressed ones decoded in order into a buffer that holds the window alone.
#include "volume/volume_stream.h"

#include "volume/mapped_range.h"
#include "volume/readers.h"
#include "volume/sample_source.h"
#include "volume/scan_threads.h"
#include "volume/volume_contents.h"
#include "volume/volume_format.h"

#if MC_HAVE_NRRD
#include "volume/nrrd_reader.h"
#endif
#if MC_HAVE_ISAL
#include "volume/gzip_samples.h"
#endif
#if MC_HAVE_BZ2
#include <bzlib.h>
#endif
#if MC_HAVE_NIFTI
#include <zlib.h>
#endif

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

namespace {

// A compressed stream of samples, decoded in order from its start: the bytes before
// the volume's first sample are dropped on the first read.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Decodes the volume's next `bytes` bytes into `out`, or drops them where `out` is
    // null. Returns "" or the reason, in the words of a read of the whole volume.
    virtual std::string read(unsigned char* out, std::size_t bytes) = 0;
    // After the volume's last sample: the checks a read makes of what follows.
    virtual std::string finish() { return ""; }
};

// A stdio stream of its own on the file, at byte `start`.
std::FILE* openAt(int fd, std::int64_t start) {
    const int copy = dup(fd);
    std::FILE* file = copy >= 0 ? fdopen(copy, "rb") : nullptr;
    if (file == nullptr) {
        if (copy >= 0) {
            close(copy);
        }
        return nullptr;
    }
    if (fseeko(file, off_t(start), SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

#if MC_HAVE_ISAL
// NRRD's gzip data, decoded with ISA-L as a read of the whole volume decodes it.
class IsalDecoder : public Decoder {
public:
    IsalDecoder(const SampleSource& source, std::int64_t volumeBytes)
        : file_(openAt(source.file.get(), source.start)),
          inflater_(file_ ? std::make_unique<GzipInflater>(file_.get()) : nullptr),
          skip_(std::size_t(std::max<std::int64_t>(source.skip, 0))),
          volumeBytes_(std::size_t(volumeBytes)) {}

    std::string read(unsigned char* out, std::size_t bytes) override {
        if (!inflater_) {
            return "cannot read the gzip samples: " + std::string(std::strerror(errno));
        }
        GzipInflater::Result result = GzipInflater::Result::Done;
        if (skipped_ < skip_) {
            result = inflater_->read(nullptr, skip_ - skipped_, skipped_);
        }
        if (result == GzipInflater::Result::Done) {
            result = inflater_->read(out, bytes, received_);
        }
        if (result == GzipInflater::Result::Done) {
            return "";
        }
        return std::string(failed) +
               (result == GzipInflater::Result::BadChecksum ? badChecksum : shortBy());
    }

    std::string finish() override {
        return inflater_ && !inflater_->checkTail() ? std::string(failed) + badChecksum : "";
    }

private:
    static constexpr const char* failed = "cannot read the gzip samples (truncated or corrupted): ";
    static constexpr const char* badChecksum = "the checksum of the gzip data does not match";
    std::string shortBy() const {
        return "expected " + std::to_string(volumeBytes_) + " bytes but received " +
               std::to_string(received_);
    }
    File file_;
    std::unique_ptr<GzipInflater> inflater_;
    std::size_t skip_;
    std::size_t skipped_ = 0;
    std::size_t volumeBytes_;
    std::size_t received_ = 0;
};
#endif

#if MC_HAVE_BZ2
// NRRD's bzip2 data, decoded with libbz2.
class Bzip2Decoder : public Decoder {
public:
    explicit Bzip2Decoder(const SampleSource& source)
        : file_(openAt(source.file.get(), source.start)),
          skip_(std::size_t(std::max<std::int64_t>(source.skip, 0))), input_(std::size_t(1) << 20) {
        ready_ = file_ && BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bzip2Decoder() override {
        if (ready_) {
            BZ2_bzDecompressEnd(&stream_);
        }
    }

    std::string read(unsigned char* out, std::size_t bytes) override {
        if (!ready_) {
            return "cannot read the bzip2 samples: " + std::string(std::strerror(errno));
        }
        std::string reason;
        if (skipped_ < skip_) {
            reason = decode(nullptr, skip_ - skipped_, skipped_);
        }
        if (reason.empty()) {
            reason = decode(out, bytes, received_);
        }
        return reason.empty() ? ""
                              : "cannot read the bzip2 samples (truncated or corrupted): " + reason;
    }

private:
    std::string decode(unsigned char* out, std::size_t bytes, std::size_t& made) {
        std::vector<unsigned char> scratch(out == nullptr ? std::size_t(1) << 16 : 0);
        std::size_t done = 0;
        while (done < bytes) {
            if (ended_) {
                // The stream ended before the samples did: what the library's reader,
                // asked for more past the end, says of it.
                return "error reading from BZFILE: SEQUENCE_ERROR";
            }
            if (stream_.avail_in == 0) {
                const std::size_t got = std::fread(input_.data(), 1, input_.size(), file_.get());
                if (got == 0) {
                    return "error reading from BZFILE: UNEXPECTED_EOF";
                }
                stream_.next_in = reinterpret_cast<char*>(input_.data());
                stream_.avail_in = static_cast<unsigned>(got);
            }
            // libbz2 counts in 32 bits.
            const std::size_t room = std::min<std::size_t>(
                bytes - done, out == nullptr ? scratch.size() : std::size_t(1) << 30);
            stream_.next_out =
                reinterpret_cast<char*>(out == nullptr ? scratch.data() : out + done);
            stream_.avail_out = static_cast<unsigned>(room);
            const int result = BZ2_bzDecompress(&stream_);
            const std::size_t piece = room - stream_.avail_out;
            done += piece;
            made += piece;
            if (result == BZ_STREAM_END) {
                ended_ = true;
            } else if (result != BZ_OK) {
                return std::string("error reading from BZFILE: ") +
                       (result == BZ_DATA_ERROR         ? "DATA_ERROR"
                        : result == BZ_DATA_ERROR_MAGIC ? "DATA_ERROR_MAGIC"
                        : result == BZ_MEM_ERROR        ? "MEM_ERROR"
                                                        : "SEQUENCE_ERROR");
            }
        }
        return "";
    }

    File file_;
    bz_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
    std::size_t skip_;
    std::size_t skipped_ = 0;
    std::size_t volumeBytes_;
    std::size_t received_ = 0;
    std::vector<unsigned char> input_;
};
#endif

#if MC_HAVE_NIFTI
// NIfTI's gzip data, decoded with zlib as its reader decodes it: the stream must
// decode to exactly the bytes the header claims.
class ZlibDecoder : public Decoder {
public:
    explicit ZlibDecoder(const SampleSource& source)
        : skip_(source.skip), claimed_(source.claimed) {
        const int copy = dup(source.file.get());
        stream_ = copy >= 0 && lseek(copy, off_t(source.start), SEEK_SET) == source.start
                      ? gzdopen(copy, "rb")
                      : nullptr;
        if (stream_ == nullptr && copy >= 0) {
            close(copy);
        }
        if (stream_ != nullptr) {
            gzbuffer(stream_, 1 << 17);
        }
    }
    ~ZlibDecoder() override {
        if (stream_ != nullptr) {
            gzclose(stream_);
        }
    }

    std::string read(unsigned char* out, std::size_t bytes) override {
        if (stream_ == nullptr) {
            return "cannot read the gzip data";
        }
        if (done_ < skip_ && decode(nullptr, skip_ - done_) < skip_ - done_) {
            return shortOf();
        }
        if (decode(out, std::int64_t(bytes)) < std::int64_t(bytes)) {
            return shortOf();
        }
        return "";
    }

    std::string finish() override {
        const std::int64_t rest = claimed_ - done_;
        if (rest > 0 && decode(nullptr, rest) < rest) {
            return shortOf();
        }
        unsigned char extra = 0;
        if (gzread(stream_, &extra, 1) > 0) {
            return "the gzip data holds more than the " + std::to_string(claimed_) +
                   " bytes the header claims";
        }
        int error = Z_OK;
        gzerror(stream_, &error);
        if (error != Z_OK && error != Z_BUF_ERROR) {
            return "corrupted gzip data after the samples";
        }
        return "";
    }

private:
    // Decodes up to `bytes` bytes into `out` (or drops them); returns how many it got.
    std::int64_t decode(unsigned char* out, std::int64_t bytes) {
        std::vector<unsigned char> scratch(out == nullptr ? 1 << 16 : 0);
        std::int64_t got = 0;
        while (got < bytes) {
            const std::int64_t piece = std::min<std::int64_t>(
                bytes - got, out == nullptr ? std::int64_t(scratch.size()) : 1 << 30);
            const int n =
                gzread(stream_, out == nullptr ? scratch.data() : out + got, unsigned(piece));
            if (n <= 0) {
                break;
            }
            got += n;
        }
        done_ += got;
        return got;
    }
    std::string shortOf() {
        int error = Z_OK;
        gzerror(stream_, &error);
        return std::string(error == Z_DATA_ERROR ? "corrupted" : "truncated") +
               " gzip data: it decodes to " + std::to_string(done_) + " bytes, the header claims " +
               std::to_string(claimed_);
    }

    gzFile stream_ = nullptr;
    std::int64_t skip_;
    std::int64_t claimed_;
    std::int64_t done_ = 0;
};
#endif

std::unique_ptr<Decoder> makeDecoder(const SampleSource& source, std::int64_t volumeBytes) {
    switch (source.encoding) {
#if MC_HAVE_ISAL
    case SourceEncoding::Gzip:
        return std::make_unique<IsalDecoder>(source, volumeBytes);
#endif
#if MC_HAVE_BZ2
    case SourceEncoding::Bzip2:
        return std::make_unique<Bzip2Decoder>(source);
#endif
#if MC_HAVE_NIFTI
    case SourceEncoding::ZlibGzip:
        return std::make_unique<ZlibDecoder>(source);
#endif
    default:
        break;
    }
    (void)volumeBytes;
    return nullptr;
}

} // namespace

// The memory a compressed stream's window is decoded into: sized for the window, its
// new bytes left as they are (the decoder writes them next), so a header that claims
// more than the data holds costs the pages the data fills, not the window's size; a
// window much smaller than the last gives its memory back.
class WindowBuffer {
public:
    unsigned char* data() const { return data_.get(); }
    // Room for `bytes`, keeping the first `kept`; throws std::bad_alloc.
    void resize(std::size_t bytes, std::size_t kept, std::size_t plane) {
        if (bytes <= capacity_ && capacity_ <= 2 * bytes + plane) {
            return;
        }
        std::unique_ptr<unsigned char[]> grown(new unsigned char[bytes]);
        if (kept > 0) {
            std::memcpy(grown.get(), data_.get(), kept);
        }
        data_ = std::move(grown);
        capacity_ = bytes;
    }
    void release() {
        data_.reset();
        capacity_ = 0;
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t capacity_ = 0;
};

struct VolumeStream::Impl {
    VolumeInfo info;
    LatticeGeometry geometry;
    SampleSource source;
    // A volume read whole, where the format gives no planes in order.
    Volume whole;
    PlaneSampler wholeSampler;
    std::int64_t planeBytes = 0;

    // The window: planes [first, end), the first of the last call, and where plane
    // `held` (the first held) starts.
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::int64_t floor = 0;
    std::int64_t held = 0;
    const unsigned char* base = nullptr;
    std::string failure;

    // Raw: the mapping of planes [held, mappedEnd).
    std::shared_ptr<const MappedRange> mapped;
    std::int64_t mappedEnd = 0;

    // Compressed: the decoder, the planes it has decoded (the buffer holds planes
    // [held, decoded)), and whether the checks after the last sample were made.
    std::unique_ptr<Decoder> decoder;
    WindowBuffer buffer;
    std::int64_t decoded = 0;
    bool finished = false;

    bool streamed() const { return source.encoding != SourceEncoding::Whole; }
    std::int64_t planes() const { return info.size[2]; }

    const unsigned char* plane(std::int64_t k) const { return base + (k - held) * planeBytes; }

    std::string mapWindow(std::int64_t from, std::int64_t to) {
        // A file cut short since it was opened would end the process at the first
        // missing page: its length is checked before each mapping.
        struct stat status {};
        if (fstat(source.file.get(), &status) != 0) {
            return std::string("cannot read: ") + std::strerror(errno);
        }
        const std::int64_t size = status.st_size;
        if (size < source.dataStart + source.dataBytes) {
            const std::int64_t have = size > source.dataStart ? size - source.dataStart : 0;
            return "truncated data: " + std::to_string(have) +
                   " bytes of samples, the header needs " + std::to_string(source.dataBytes);
        }
        if (mapped && from >= held && to <= mappedEnd) {
            // The window lies in the mapping: the pages behind it are given back.
            mapped->release(0, (from - held) * planeBytes);
        } else {
            std::shared_ptr<const MappedRange> range;
            std::string reason =
                MappedRange::map(source.file.get(), source.start + from * planeBytes,
                                 (to - from) * planeBytes, range);
            if (!reason.empty()) {
                return reason;
            }
            // The mapping of the last window goes once the new one holds its planes.
            mapped = std::move(range);
            held = from;
            mappedEnd = to;
            base = static_cast<const unsigned char*>(mapped->data());
        }
        return "";
    }

    std::string decodeWindow(std::int64_t from, std::int64_t to) {
        if (!decoder) {
            decoder = makeDecoder(source, planes() * planeBytes);
            if (!decoder) {
                return "no decoder for the samples' encoding in this build";
            }
            decoded = held = 0;
            buffer.release();
        }
        // The buffer holds planes [held, decoded): those behind the window are
        // dropped, those it keeps move to the front.
        const std::int64_t keep = std::min(from, decoded);
        if (keep > held) {
            std::memmove(buffer.data(), buffer.data() + (keep - held) * planeBytes,
                         std::size_t((decoded - keep) * planeBytes));
            held = keep;
        }
        std::string reason;
        if (decoded < from) {
            // Planes before the window are decoded and thrown away as they come.
            reason = decoder->read(nullptr, std::size_t((from - decoded) * planeBytes));
            if (!reason.empty()) {
                return reason;
            }
            decoded = held = from;
        }
        const auto bytes = std::size_t((std::max(to, decoded) - held) * planeBytes);
        const auto have = std::size_t((decoded - held) * planeBytes);
        buffer.resize(bytes, have, std::size_t(planeBytes));
        base = buffer.data();
        if (decoded < to) {
            reason = decoder->read(buffer.data() + have, std::size_t((to - decoded) * planeBytes));
            if (!reason.empty()) {
                return reason;
            }
            decoded = to;
        }
        if (decoded == planes() && !finished) {
            finished = true;
            reason = decoder->finish();
        }
        return reason;
    }

    void reset() {
        first = end = floor = held = 0;
        base = nullptr;
        failure.clear();
        mapped.reset();
        mappedEnd = 0;
        decoder.reset();
        buffer.release();
        decoded = 0;
        finished = false;
    }

    // The range of planes [from, to) of the window, as finishContents scans them.
    void scan(std::int64_t from, std::int64_t to, ValueRange& range) const {
        if (streamed()) {
            for (std::int64_t k = from; k < to; ++k) {
                scanPlane(source.layout, plane(k), k, range);
            }
            return;
        }
        std::vector<double> values(std::size_t(info.size[0] * info.size[1]));
        for (std::int64_t k = from; k < to; ++k) {
            wholeSampler(k, values.data());
            for (const double v : values) {
                range.add(v);
            }
        }
    }
};

VolumeStream::VolumeStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VolumeStream::~VolumeStream() = default;

const VolumeInfo& VolumeStream::info() const {
    return impl_->info;
}

VolumeInfo& VolumeStream::info() {
    return impl_->info;
}

const LatticeGeometry& VolumeStream::geometry() const {
    return impl_->geometry;
}

std::int64_t VolumeStream::planeBytes() const {
    return impl_->planeBytes;
}

bool VolumeStream::streamed() const {
    return impl_->streamed();
}

std::string VolumeStream::streamKind() const {
    return streamed() ? "streamed" : "read whole";
}

std::string VolumeStream::window(std::int64_t first, std::int64_t end) {
    Impl& s = *impl_;
    if (first < 0 || end <= first || end > s.planes()) {
        return "planes " + std::to_string(first) + " to " + std::to_string(end) +
               " are no window of the volume's " + std::to_string(s.planes()) + " planes";
    }
    if (first < s.floor) {
        return "plane " + std::to_string(first) + " lies before the window of planes from " +
               std::to_string(s.floor) + ": a stream goes forward only";
    }
    if (!s.failure.empty()) {
        return s.failure;
    }
    std::string reason;
    if (s.source.encoding == SourceEncoding::Raw) {
        reason = s.mapWindow(first, end);
    } else if (s.streamed()) {
        try {
            reason = s.decodeWindow(first, end);
        } catch (const std::bad_alloc&) {
            reason = "not enough memory for a window of " + std::to_string(end - first) +
                     " planes (" + std::to_string((end - first) * s.planeBytes) + " bytes)";
        }
        if (!reason.empty()) {
            s.failure = reason;
        }
    }
    if (!reason.empty()) {
        return reason;
    }
    s.first = first;
    s.end = end;
    s.floor = first;
    return "";
}

std::string VolumeStream::rewind() {
    impl_->reset();
    return "";
}

PlaneSampler VolumeStream::sampler() const {
    const Impl* s = impl_.get();
    if (!s->streamed()) {
        return [s](std::int64_t k, double* out) {
            assert(k >= s->first && k < s->end);
            s->wholeSampler(k, out);
        };
    }
    return [s](std::int64_t k, double* out) {
        assert(k >= s->first && k < s->end);
        convertPlane(s->source.layout, s->plane(k), k, out);
    };
}

std::string scanRange(VolumeStream& stream, std::int64_t first, std::int64_t end,
                      std::int64_t budgetBytes, int threads, SampleRange& range) {
    VolumeStream::Impl& s = *stream.impl_;
    if (first < s.floor) {
        stream.rewind();
    }
    const std::int64_t step =
        std::max<std::int64_t>(1, budgetBytes / std::max<std::int64_t>(1, s.planeBytes));
    ValueRange total;
    for (std::int64_t from = first; from < end; from += step) {
        const std::int64_t to = std::min(end, from + step);
        std::string reason = stream.window(from, to);
        if (!reason.empty()) {
            return reason;
        }
        // Each thread scans a run of the window's planes; a thread that cannot be
        // started leaves its planes to the calling thread.
        const std::int64_t teams =
            std::max<std::int64_t>(1, std::min<std::int64_t>(threads, to - from));
        std::vector<ValueRange> parts(static_cast<std::size_t>(teams));
        auto scanRun = [&](std::int64_t t) {
            s.scan(from + (to - from) * t / teams, from + (to - from) * (t + 1) / teams,
                   parts[std::size_t(t)]);
        };
        runOnThreads(teams, [&](std::int64_t t) { scanRun(t); });
        for (const ValueRange& part : parts) {
            total.merge(part);
        }
    }
    range.minimum = total.low;
    range.maximum = total.high;
    range.nanSamples = total.nan;
    range.infiniteSamples = total.infinite;
    range.anyFinite = total.any;
    return "";
}

void setRange(VolumeInfo& info, const SampleRange& range) {
    info.minimum = range.minimum;
    info.maximum = range.maximum;
    info.nanSamples = range.nanSamples;
    info.infiniteSamples = range.infiniteSamples;
}

SampleRange combine(const SampleRange& a, const SampleRange& b) {
    ValueRange merged;
    for (const SampleRange* part : {&a, &b}) {
        ValueRange r;
        r.any = part->anyFinite;
        r.low = part->minimum;
        r.high = part->maximum;
        r.nan = part->nanSamples;
        r.infinite = part->infiniteSamples;
        merged.merge(r);
    }
    SampleRange out;
    out.minimum = merged.low;
    out.maximum = merged.high;
    out.nanSamples = merged.nan;
    out.infiniteSamples = merged.infinite;
    out.anyFinite = merged.any;
    return out;
}

namespace {

// Where the samples of `path` lie, as its format's reader finds them; the encoding
// Whole for the formats and encodings read whole.
std::string locate(VolumeFormat format, const std::string& path, const VolumeAccess& access,
                   const VolumeSelection& selection, VolumeContents& contents,
                   SampleSource& source) {
    switch (format) {
#if MC_HAVE_NRRD
    case VolumeFormat::Nrrd:
        return nrrdSampleSource(path, access, selection.frame, contents, source);
#endif
#if MC_HAVE_NIFTI
    case VolumeFormat::Nifti:
        return niftiSampleSource(path, access, selection, contents, source);
#endif
#if MC_HAVE_METAIMAGE
    case VolumeFormat::MetaImage:
        return metaImageSampleSource(path, access, selection, contents, source);
#endif
    default:
        break;
    }
    (void)path;
    (void)access;
    (void)selection;
    (void)contents;
    source.encoding = SourceEncoding::Whole;
    return "";
}

} // namespace

std::string openVolumeStream(const std::string& path, const VolumeAccess& access,
                             const VolumeSelection& selection,
                             std::unique_ptr<VolumeStream>& stream) {
    auto impl = std::make_unique<VolumeStream::Impl>();
    std::string reason;
    try {
        VolumeFormat format = VolumeFormat::Nrrd;
        reason = detectVolumeFormat(path, format);
        const bool dicom = format == VolumeFormat::Dicom || format == VolumeFormat::DicomFolder;
        VolumeContents contents;
        if (reason.empty() && (dicom || selection.series.empty())) {
            reason = locate(format, path, access, selection, contents, impl->source);
        }
        if (reason.empty() && impl->source.encoding == SourceEncoding::Whole) {
            // readVolume gives the refusals of the formats read whole, and of --series.
            reason = readVolume(path, impl->whole, access, selection);
            if (reason.empty()) {
                impl->info = impl->whole.info();
                impl->geometry = impl->whole.geometry();
                impl->wholeSampler = impl->whole.sampler();
                setRange(impl->info, SampleRange());
                SampleType type = SampleType::UInt8;
                for (const SampleType t :
                     {SampleType::Int8, SampleType::UInt8, SampleType::Int16, SampleType::UInt16,
                      SampleType::Int32, SampleType::UInt32, SampleType::Int64, SampleType::UInt64,
                      SampleType::Float32, SampleType::Float64}) {
                    if (impl->info.type == sampleTypeName(t)) {
                        type = t;
                    }
                }
                impl->planeBytes =
                    impl->info.size[0] * impl->info.size[1] * std::int64_t(sampleTypeSize(type));
            }
        } else if (reason.empty()) {
            impl->info = std::move(contents.info);
            impl->geometry = std::move(contents.geometry);
            if (impl->info.format.empty()) {
                impl->info.format = volumeFormatName(format);
            }
            if (impl->info.type.empty()) {
                impl->info.type = sampleTypeName(impl->source.layout.type);
            }
            impl->planeBytes = impl->source.layout.planeSize *
                               std::int64_t(sampleTypeSize(impl->source.layout.type));
        }
    } catch (const std::bad_alloc&) {
        reason = "not enough memory to read it";
    }
    if (!reason.empty()) {
        return reason;
    }
    stream.reset(new VolumeStream(std::move(impl)));
    return "";
}
