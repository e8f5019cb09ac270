// Volume files read with teem's NRRD library: the header first, checked against
// the limits before any sample is allocated, then the samples; every complaint of
// the library is caught and folded into the one line the caller prints.
#include "volume/volume.h"

#include "volume/nrrd_header_text.h"

#include <teem/nrrd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

// The samples as teem holds them, kept alive by the volume and by its samplers.
struct Samples {
    Nrrd* nrrd = nullptr;
    std::int64_t planeSize = 0;
    std::int64_t planes = 0;

    Samples() = default;
    Samples(const Samples&) = delete;
    Samples& operator=(const Samples&) = delete;
    ~Samples() {
        if (nrrd != nullptr) {
            nrrdNuke(nrrd);
        }
    }
};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct NrrdNuker {
    void operator()(Nrrd* nrrd) const { nrrdNuke(nrrd); }
};
using NrrdPtr = std::unique_ptr<Nrrd, NrrdNuker>;

struct IoStateNixer {
    void operator()(NrrdIoState* nio) const { nrrdIoStateNix(nio); }
};
using IoState = std::unique_ptr<NrrdIoState, IoStateNixer>;

// teem keeps its error messages and its verbosity in globals.
std::mutex teemLock;

// The innermost of teem's messages (the cause; the lines above it only say who
// called whom), without the library and function names.
std::string teemReason() {
    std::string all;
    if (biffCheck(NRRD) != 0) {
        char* text = biffGetDone(NRRD);
        all = text;
        std::free(text);
    }
    std::string last;
    std::size_t begin = 0;
    while (begin < all.size()) {
        std::size_t end = all.find('\n', begin);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string line = all.substr(begin, end - begin);
        const std::size_t colon = line.find(": ");
        if (line.compare(0, 1, "[") == 0 && colon != std::string::npos) {
            line.erase(0, colon + 2);
        }
        if (line.find_first_not_of(" \t") != std::string::npos) {
            last = line;
        }
        begin = end + 1;
    }
    if (last.empty()) {
        return "the NRRD library gave no reason";
    }
    // The message may quote the file, which can hold anything: it stays one short
    // line of printable text.
    constexpr std::size_t longest = 160;
    if (last.size() > longest) {
        last = last.substr(0, longest) + "...";
    }
    for (char& c : last) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = ' ';
        }
    }
    return last;
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The folder teem resolves detached data files in: the header's own.
std::string headerFolder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? "." : folder.string();
}

// A fresh reading state that resolves detached data files next to the header.
IoState ioState(const std::string& folder, bool headerOnly) {
    IoState nio(nrrdIoStateNew());
    nio->path = airStrdup(folder.c_str());
    if (headerOnly) {
        nrrdIoStateSet(nio.get(), nrrdIoStateSkipData, AIR_TRUE);
        nrrdIoStateSet(nio.get(), nrrdIoStateKeepNrrdDataFileOpen, AIR_TRUE);
    }
    return nio;
}

// Calls `f` with a value of the C++ type of a teem scalar type; false for the
// types that are not scalars.
// clang-format off
template <typename F> bool withType(int type, F&& f) {
    switch (type) {
    case nrrdTypeChar:   f(std::int8_t{});   return true;
    case nrrdTypeUChar:  f(std::uint8_t{});  return true;
    case nrrdTypeShort:  f(std::int16_t{});  return true;
    case nrrdTypeUShort: f(std::uint16_t{}); return true;
    case nrrdTypeInt:    f(std::int32_t{});  return true;
    case nrrdTypeUInt:   f(std::uint32_t{}); return true;
    case nrrdTypeLLong:  f(std::int64_t{});  return true;
    case nrrdTypeULLong: f(std::uint64_t{}); return true;
    case nrrdTypeFloat:  f(float{});         return true;
    case nrrdTypeDouble: f(double{});        return true;
    default:             return false;
    }
}

const char* typeName(int type) {
    switch (type) {
    case nrrdTypeChar:   return "int8";
    case nrrdTypeUChar:  return "uint8";
    case nrrdTypeShort:  return "int16";
    case nrrdTypeUShort: return "uint16";
    case nrrdTypeInt:    return "int32";
    case nrrdTypeUInt:   return "uint32";
    case nrrdTypeLLong:  return "int64";
    case nrrdTypeULLong: return "uint64";
    case nrrdTypeFloat:  return "float";
    case nrrdTypeDouble: return "double";
    default:             return "block";
    }
}
// clang-format on

bool scalarKind(int kind) {
    return kind == nrrdKindUnknown || kind == nrrdKindDomain || kind == nrrdKindSpace ||
           kind == nrrdKindTime || kind == nrrdKindStub || kind == nrrdKindScalar;
}

// The checks the header must pass before the samples are read. Returns the
// reason, or an empty string.
std::string checkHeader(const Nrrd& nrrd) {
    for (unsigned a = 0; a < nrrd.dim; ++a) {
        if (!scalarKind(nrrd.axis[a].kind)) {
            return "the samples are not scalars (axis " + std::to_string(a) + " is of kind " +
                   airEnumStr(nrrdKind, nrrd.axis[a].kind) + ")";
        }
    }
    if (nrrd.dim != 3) {
        return std::to_string(nrrd.dim) + "-dimensional, not three-dimensional";
    }
    if (!withType(nrrd.type, [](auto) {})) {
        return std::string("sample type ") + airEnumStr(nrrdType, nrrd.type) +
               " is not supported (only integers and floating-point numbers are)";
    }
    std::uint64_t count = 1;
    bool tooMany = false;
    for (unsigned a = 0; a < 3; ++a) {
        const std::uint64_t n = nrrd.axis[a].size;
        if (n < 2) {
            return "axis " + std::to_string(a) + " has " + std::to_string(n) +
                   " sample(s), at least 2 are needed";
        }
        if (n > std::uint64_t(maxVolumeSamples) / count) {
            tooMany = true;
        } else {
            count *= n;
        }
    }
    if (tooMany || count > std::uint64_t(maxVolumeSamples)) {
        return std::to_string(nrrd.axis[0].size) + " x " + std::to_string(nrrd.axis[1].size) +
               " x " + std::to_string(nrrd.axis[2].size) + " samples, more than the " +
               std::to_string(maxVolumeSamples) + " a volume may hold";
    }
    if (nrrd.spaceDim != 0 && nrrd.spaceDim != 3) {
        return "its space is " + std::to_string(nrrd.spaceDim) + "-dimensional, not 3";
    }
    for (unsigned a = 0; a < 3; ++a) {
        double length = 0.0;
        bool finite = true;
        if (nrrd.spaceDim == 3) {
            for (unsigned c = 0; c < 3; ++c) {
                const double v = nrrd.axis[a].spaceDirection[c];
                finite = finite && std::isfinite(v);
                length = length + v * v;
            }
        } else {
            const double s = nrrd.axis[a].spacing;
            finite = std::isnan(s) || std::isfinite(s);
            length = std::isnan(s) ? 1.0 : s * s;
        }
        if (!finite || length == 0.0) {
            return "axis " + std::to_string(a) + " has no usable space direction or spacing";
        }
    }
    return "";
}

// teem allocates the samples the header claims before it reads them. A data file
// that cannot hold that many is refused first: raw and hex need every byte (hex
// two characters for one), text at least a digit and a separator a sample, and
// deflate expands no byte to more than 1032. (bzip2 has no such useful bound.)
std::string checkDataLength(const Nrrd& nrrd, NrrdIoState& nio) {
    if (nio.dataFile == nullptr || nio.byteSkip < 0) {
        return "";
    }
    struct stat status {};
    const long start = std::ftell(nio.dataFile);
    if (fstat(fileno(nio.dataFile), &status) != 0 || !S_ISREG(status.st_mode) || start < 0) {
        return "";
    }
    const std::uint64_t samples = nrrdElementNumber(&nrrd);
    const std::uint64_t needed = samples * nrrdElementSize(&nrrd);
    const std::uint64_t held =
        status.st_size > start ? std::uint64_t(status.st_size) - std::uint64_t(start) : 0;
    std::uint64_t least = 0;
    if (nio.encoding == nrrdEncodingRaw) {
        least = needed;
    } else if (nio.encoding == nrrdEncodingHex) {
        least = 2 * needed;
    } else if (nio.encoding == nrrdEncodingAscii) {
        least = 2 * samples - 1;
    } else if (nio.encoding == nrrdEncodingGzip) {
        least = needed / 1032;
    }
    if (held >= least) {
        return "";
    }
    if (nio.encoding == nrrdEncodingRaw) {
        return "truncated data: " + std::to_string(held) + " bytes of samples, the header needs " +
               std::to_string(needed);
    }
    return "truncated data: " + std::to_string(held) + " bytes of " +
           lowerCase(nio.encoding->name) + " data cannot hold the " + std::to_string(samples) +
           " samples the header claims";
}

// The sample range, and the samples that are not numbers or are infinite. teem's
// nrrdRangeNewSet finds the same range but counts neither kind, and on a 321^3
// volume of int16 or uint8 it took about 2.4 times as long as these branch-free
// blocks (about 90 ms against 40); on floats the two are even.
template <typename T> void scan(const T* in, std::int64_t n, VolumeInfo& info) {
    if constexpr (std::is_integral_v<T>) {
        // Every sample is a number: blocks of a fixed length without branches,
        // which the compiler turns into vector instructions.
        constexpr std::int64_t block = 64;
        T low = in[0];
        T high = in[0];
        std::int64_t i = 0;
        for (; i + block <= n; i += block) {
            for (std::int64_t b = 0; b < block; ++b) {
                low = std::min(low, in[i + b]);
                high = std::max(high, in[i + b]);
            }
        }
        for (; i < n; ++i) {
            low = std::min(low, in[i]);
            high = std::max(high, in[i]);
        }
        info.minimum = static_cast<double>(low);
        info.maximum = static_cast<double>(high);
    } else {
        bool any = false;
        T low{};
        T high{};
        for (std::int64_t i = 0; i < n; ++i) {
            const T v = in[i];
            if (std::isnan(v)) {
                ++info.nanSamples;
            } else if (std::isinf(v)) {
                ++info.infiniteSamples;
            } else if (!any) {
                low = high = v;
                any = true;
            } else {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
        info.minimum = static_cast<double>(low);
        info.maximum = static_cast<double>(high);
    }
}

template <typename T> PlaneSampler planeSampler(const std::shared_ptr<const Samples>& samples) {
    return [samples](std::int64_t k, double* out) {
        const std::int64_t n = samples->planeSize;
        if (k < 0 || k >= samples->planes) {
            // A plane outside the volume reads as not-a-number rather than as
            // memory that belongs to something else.
            for (std::int64_t i = 0; i < n; ++i) {
                out[i] = std::numeric_limits<double>::quiet_NaN();
            }
            return;
        }
        const T* in = static_cast<const T*>(samples->nrrd->data) + k * n;
        for (std::int64_t i = 0; i < n; ++i) {
            out[i] = static_cast<double>(in[i]);
        }
    };
}

// The distance between neighbouring samples along axis `a`, as teem measures it:
// the length of the space direction, or the size of the axis spacing; 1 where the
// header gives neither, as the lattice takes it.
double sampleSpacing(const Nrrd& nrrd, unsigned a) {
    double spacing = 1.0;
    double unit[NRRD_SPACE_DIM_MAX] = {};
    switch (nrrdSpacingCalculate(&nrrd, a, &spacing, unit)) {
    case nrrdSpacingStatusDirection:
        return spacing;
    case nrrdSpacingStatusScalarNoSpace:
        return std::fabs(spacing);
    default:
        return 1.0;
    }
}

void describe(const Nrrd& nrrd, const NrrdIoState& nio, VolumeInfo& info,
              LatticeGeometry& geometry) {
    info.type = typeName(nrrd.type);
    info.encoding = lowerCase(nio.encoding->name);
    const bool ordered = nrrdElementSize(&nrrd) > 1 && nio.encoding->endianMatters;
    info.endian = !ordered                        ? ""
                  : nio.endian == airEndianBig    ? "big"
                  : nio.endian == airEndianLittle ? "little"
                                                  : "";
    for (unsigned a = 0; a < 3; ++a) {
        info.size[a] = static_cast<std::int64_t>(nrrd.axis[a].size);
        geometry.size[a] = info.size[a];
        geometry.coordinate[a].resize(std::size_t(info.size[a]));
        for (std::int64_t i = 0; i < info.size[a]; ++i) {
            geometry.coordinate[a][std::size_t(i)] = static_cast<double>(i);
        }
        for (unsigned c = 0; c < 3; ++c) {
            if (nrrd.spaceDim == 3) {
                geometry.axes[a][c] = nrrd.axis[a].spaceDirection[c];
            } else {
                const double s = std::isnan(nrrd.axis[a].spacing) ? 1.0 : nrrd.axis[a].spacing;
                geometry.axes[a][c] = a == c ? s : 0.0;
            }
        }
        info.spacing[a] = sampleSpacing(nrrd, a);
        const double o = nrrd.spaceDim == 3 ? nrrd.spaceOrigin[a] : 0.0;
        geometry.origin[a] = std::isfinite(o) ? o : 0.0;
        info.origin[a] = geometry.origin[a];
    }
}

// Reads the header alone and checks it; returns the reason it is refused.
std::string readHeader(FILE* file, const std::string& folder) {
    NrrdPtr header(nrrdNew());
    IoState nio = ioState(folder, true);
    if (nrrdRead(header.get(), file, nio.get()) != 0) {
        return "NRRD header: " + teemReason();
    }
    std::string reason;
    if (nio->format != nrrdFormatNRRD) {
        reason = "not a NRRD file";
    }
    if (reason.empty()) {
        reason = checkHeader(*header);
    }
    if (reason.empty()) {
        reason = checkDataLength(*header, *nio);
    }
    if (nio->dataFile != nullptr && nio->dataFile != file) {
        std::fclose(nio->dataFile);
    }
    nio->dataFile = nullptr;
    return reason;
}

// What a successful read gives the volume.
struct Contents {
    VolumeInfo info;
    LatticeGeometry geometry;
    std::shared_ptr<const Samples> samples;
};

// Opens the header file as the input policy allows, checks its text and every data
// file it names before teem sees them, then has teem read the header alone and checks
// that. `file` is left open; `dataFiles` names the files the header makes teem open.
std::string openHeader(const std::string& path, const VolumeAccess& access, File& file,
                       std::vector<std::string>& dataFiles) {
    nrrdStateVerboseIO = 0;
    if (biffCheck(NRRD) != 0) {
        std::free(biffGetDone(NRRD));
    }

    int fd = -1;
    std::string reason = openRegularFile(path, fd);
    if (!reason.empty()) {
        return reason;
    }
    file.reset(fdopen(fd, "rb"));
    if (!file) {
        const int error = errno;
        close(fd);
        return std::string("cannot open: ") + std::strerror(error);
    }
    // teem reads PNG, PNM, VTK and plain text too; a volume file must be NRRD.
    char magic[8] = {};
    const std::size_t got = std::fread(magic, 1, sizeof magic, file.get());
    if (got == 0) {
        return "empty file, not NRRD";
    }
    if (got < 7 || std::memcmp(magic, "NRRD000", 7) != 0) {
        return "not a NRRD file";
    }

    const std::string folder = headerFolder(path);
    reason = checkNrrdHeaderText(fileno(file.get()), folder, access, dataFiles);
    if (!reason.empty()) {
        return reason;
    }
    std::rewind(file.get());
    return readHeader(file.get(), folder);
}

std::string readLocked(const std::string& path, const VolumeAccess& access, Contents& data) {
    File file;
    std::vector<std::string> dataFiles;
    std::string reason = openHeader(path, access, file, dataFiles);
    if (!reason.empty()) {
        return reason;
    }

    const std::string folder = headerFolder(path);
    std::rewind(file.get());
    NrrdPtr nrrd(nrrdNew());
    IoState nio = ioState(folder, false);
    if (nrrdRead(nrrd.get(), file.get(), nio.get()) != 0) {
        const std::string damage = nio->encoding->isCompression ? " (truncated or corrupted)" : "";
        return "cannot read the " + lowerCase(nio->encoding->name) + " samples" + damage + ": " +
               teemReason();
    }
    // The same open file is read again, so this is the header checked above,
    // unless the file was rewritten in place meanwhile.
    reason = checkHeader(*nrrd);
    if (!reason.empty()) {
        return reason;
    }

    describe(*nrrd, *nio, data.info, data.geometry);
    auto samples = std::make_shared<Samples>();
    samples->planeSize = data.info.size[0] * data.info.size[1];
    samples->planes = data.info.size[2];
    withType(nrrd->type, [&](auto zero) {
        using T = decltype(zero);
        scan(static_cast<const T*>(nrrd->data), samples->planeSize * samples->planes, data.info);
    });
    samples->nrrd = nrrd.release();
    data.samples = std::move(samples);
    return "";
}

} // namespace

struct Volume::Data : Contents {};

Volume::Volume() = default;
Volume::~Volume() = default;
Volume::Volume(Volume&&) noexcept = default;
Volume& Volume::operator=(Volume&&) noexcept = default;

const VolumeInfo& Volume::info() const {
    static const VolumeInfo empty;
    return data_ ? data_->info : empty;
}

const LatticeGeometry& Volume::geometry() const {
    static const LatticeGeometry empty;
    return data_ ? data_->geometry : empty;
}

PlaneSampler Volume::sampler() const {
    if (!data_ || !data_->samples) {
        return [](std::int64_t, double*) {};
    }
    PlaneSampler result;
    withType(data_->samples->nrrd->type,
             [&](auto zero) { result = planeSampler<decltype(zero)>(data_->samples); });
    return result;
}

std::string readVolume(const std::string& path, Volume& volume, const VolumeAccess& access) {
    auto data = std::make_unique<Volume::Data>();
    std::string reason;
    bool memoryShort = false;
    {
        const std::lock_guard<std::mutex> hold(teemLock);
        errno = 0;
        reason = readLocked(path, access, *data);
        // teem reports an allocation that failed in its own words; the allocator's
        // errno tells it apart from a fault of the file.
        memoryShort = !reason.empty() && errno == ENOMEM;
    }
    if (memoryShort) {
        throw std::bad_alloc();
    }
    if (!reason.empty()) {
        return reason;
    }
    volume.data_ = std::move(data);
    return "";
}

std::string volumeFiles(const std::string& path, const VolumeAccess& access,
                        std::vector<std::string>& files) {
    File file;
    std::vector<std::string> dataFiles;
    std::string reason;
    {
        const std::lock_guard<std::mutex> hold(teemLock);
        reason = openHeader(path, access, file, dataFiles);
    }
    if (!reason.empty()) {
        return reason;
    }
    files.assign(1, path);
    files.insert(files.end(), dataFiles.begin(), dataFiles.end());
    return "";
}
