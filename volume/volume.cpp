// Volume files read with teem's NRRD library: the header first, checked against
// the limits before any sample is allocated, then the samples; every complaint of
// the library is caught and folded into the one line the caller prints.
#include "volume/volume.h"

#include "volume/nrrd_header_text.h"

#include <teem/nrrd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace {

// Memory for the samples straight from the kernel: its pages read as zeros and take
// no memory until they are written, so a volume costs what its data fills, whatever
// its header claims. (Not calloc: the address sanitizer marks every byte of a block
// it hands out, touching an eighth of the block's size before a sample is read.)
class SampleMemory {
public:
    SampleMemory() = default;
    // No memory (data() null) when the kernel gives none; `bytes` is never 0, as a
    // volume has at least 8 samples.
    explicit SampleMemory(std::size_t bytes) {
        void* pages =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages != MAP_FAILED) {
            data_ = pages;
            bytes_ = bytes;
        }
    }
    SampleMemory(SampleMemory&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    SampleMemory& operator=(SampleMemory&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    SampleMemory(const SampleMemory&) = delete;
    SampleMemory& operator=(const SampleMemory&) = delete;
    ~SampleMemory() {
        if (data_ != nullptr) {
            munmap(data_, bytes_);
        }
    }
    void* data() const { return data_; }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// The samples, kept alive by the volume and by its samplers: in memory of their own,
// or, for data in several files, as the library read them into its nrrd.
struct Samples {
    Nrrd* nrrd = nullptr;
    SampleMemory memory;
    const void* data = nullptr;
    int type = nrrdTypeUnknown;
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

// printf's %g of a value, for the numbers the complaints quote.
std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// The lattice the header describes: its axes (space directions, or spacings along
// the coordinate axes, 1 where neither is given) and its origin (0 where none is).
// The checks below and the volume's geometry read the same numbers.
void headerLattice(const Nrrd& nrrd, double axes[3][3], double origin[3]) {
    for (unsigned a = 0; a < 3; ++a) {
        for (unsigned c = 0; c < 3; ++c) {
            if (nrrd.spaceDim == 3) {
                axes[a][c] = nrrd.axis[a].spaceDirection[c];
            } else {
                const double s = std::isnan(nrrd.axis[a].spacing) ? 1.0 : nrrd.axis[a].spacing;
                axes[a][c] = a == c ? s : 0.0;
            }
        }
        const double o = nrrd.spaceDim == 3 ? nrrd.spaceOrigin[a] : 0.0;
        origin[a] = std::isnan(o) ? 0.0 : o;
    }
}

// The axes, each scaled to unit length, must span at least this volume (the sine of
// the angle between an axis and the plane of the other two, for two perpendicular
// ones): axes closer than about a millionth of a radian to one plane make no
// lattice a mesh can be cut on. The test is scale-free, so spacings of 1e200 or
// 1e-110, whose determinant overflows or underflows, pass like any others.
constexpr double leastAxesVolume = 1e-6;

// The axes are finite and none is zero (checked before).
std::string checkAxesIndependent(const double axes[3][3]) {
    double unit[3][3];
    for (int a = 0; a < 3; ++a) {
        // A power of two first, so that the squares neither overflow nor underflow.
        double scaled[3];
        scaleToUnitRange(axes[a], scaled);
        const double length =
            std::sqrt((scaled[0] * scaled[0] + scaled[1] * scaled[1]) + scaled[2] * scaled[2]);
        for (int c = 0; c < 3; ++c) {
            unit[a][c] = scaled[c] / length;
        }
    }
    const double(*u)[3] = unit;
    const double volume = std::fabs(u[0][0] * (u[1][1] * u[2][2] - u[1][2] * u[2][1]) +
                                    u[0][1] * (u[1][2] * u[2][0] - u[1][0] * u[2][2]) +
                                    u[0][2] * (u[1][0] * u[2][1] - u[1][1] * u[2][0]));
    if (volume >= leastAxesVolume) {
        return "";
    }
    return "the three axes lie (nearly) in one plane: scaled to unit length they span a "
           "volume of " +
           shortNumber(volume) + ", less than the " + shortNumber(leastAxesVolume) +
           " a lattice needs";
}

// Every sample's world position must be a finite double. A position is summed as the
// lattice pass sums it, origin + i * axes[0] + j * axes[1] + k * axes[2] in that order,
// and each step of that sum is monotonic in i, j and k, so the largest and smallest
// positions lie at corners of the lattice: checking the eight corners checks every
// sample and every crossing between them. Whether floats can hold the positions is the
// writer's question, which --precision answers.
std::string checkWorldRange(const Nrrd& nrrd, const double axes[3][3], const double origin[3]) {
    static const char* const name[3] = {"x", "y", "z"};
    for (int corner = 0; corner < 8; ++corner) {
        double index[3];
        for (int a = 0; a < 3; ++a) {
            index[a] = (corner >> a & 1) != 0 ? static_cast<double>(nrrd.axis[a].size - 1) : 0.0;
        }
        for (int r = 0; r < 3; ++r) {
            const double position = ((origin[r] + index[0] * axes[0][r]) + index[1] * axes[1][r]) +
                                    index[2] * axes[2][r];
            if (!std::isfinite(position)) {
                return "sample (" + shortNumber(index[0]) + ", " + shortNumber(index[1]) + ", " +
                       shortNumber(index[2]) + ") lies at " + name[r] + " = " +
                       shortNumber(position) + ": its world position overflows a double";
            }
        }
    }
    return "";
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
    const std::string sizes = std::to_string(nrrd.axis[0].size) + " x " +
                              std::to_string(nrrd.axis[1].size) + " x " +
                              std::to_string(nrrd.axis[2].size);
    if (tooMany || count > std::uint64_t(maxVolumeSamples)) {
        return sizes + " samples, more than the " + std::to_string(maxVolumeSamples) +
               " a volume may hold";
    }
    const std::uint64_t bytes = count * nrrdElementSize(&nrrd);
    if (bytes > std::uint64_t(maxVolumeBytes)) {
        return sizes + " samples of " + typeName(nrrd.type) + " take " + std::to_string(bytes) +
               " bytes, more than the " + std::to_string(maxVolumeBytes) + " a volume may hold";
    }
    for (unsigned a = 0; a < 2; ++a) {
        if (nrrd.axis[a].size > std::uint64_t(maxLatticeRow)) {
            return "axis " + std::to_string(a) + " has " + std::to_string(nrrd.axis[a].size) +
                   " samples, more than the " + std::to_string(maxLatticeRow) +
                   " a lattice takes along axes 0 and 1";
        }
    }
    if (nrrd.spaceDim != 0 && nrrd.spaceDim != 3) {
        return "its space is " + std::to_string(nrrd.spaceDim) + "-dimensional, not 3";
    }
    for (unsigned a = 0; a < 3; ++a) {
        // Zero by its components, not by a squared length that a direction of 1e-200
        // would underflow to zero.
        bool zero = true;
        bool finite = true;
        if (nrrd.spaceDim == 3) {
            for (unsigned c = 0; c < 3; ++c) {
                const double v = nrrd.axis[a].spaceDirection[c];
                finite = finite && std::isfinite(v);
                zero = zero && v == 0.0;
            }
        } else {
            const double s = nrrd.axis[a].spacing;
            finite = std::isnan(s) || std::isfinite(s);
            zero = s == 0.0;
        }
        if (!finite || zero) {
            return "axis " + std::to_string(a) + " has no usable space direction or spacing";
        }
    }
    double axes[3][3];
    double origin[3];
    headerLattice(nrrd, axes, origin);
    std::string reason = checkAxesIndependent(axes);
    if (reason.empty()) {
        reason = checkWorldRange(nrrd, axes, origin);
    }
    return reason;
}

// A data file that cannot hold the samples the header claims is refused before any
// memory is asked for them: raw and hex need every byte (hex two characters for
// one), text at least a digit and a separator a sample, and deflate expands no byte
// to more than 1032. (bzip2 has no such useful bound: a stream that ends early is
// found as it is decoded, and costs only the memory it filled.)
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

// Where the data starts, the stream must begin as its encoding says: zlib passes bytes
// that are not gzip through unchanged, so text or raw samples labelled gzip would be
// taken for samples. A stream that cannot be put back where it was is left alone.
std::string checkStreamStart(NrrdIoState& nio) {
    const bool gzip = nio.encoding == nrrdEncodingGzip;
    if (nio.dataFile == nullptr || (!gzip && nio.encoding != nrrdEncodingBzip2)) {
        return "";
    }
    const long start = std::ftell(nio.dataFile);
    if (start < 0) {
        return "";
    }
    const unsigned char gzipMagic[] = {0x1f, 0x8b};
    const unsigned char bzip2Magic[] = {'B', 'Z', 'h'};
    const unsigned char* magic = gzip ? gzipMagic : bzip2Magic;
    const std::size_t length = gzip ? sizeof gzipMagic : sizeof bzip2Magic;
    unsigned char first[3] = {};
    const std::size_t got = std::fread(first, 1, length, nio.dataFile);
    if (std::fseek(nio.dataFile, start, SEEK_SET) != 0) {
        return "cannot go back to the start of the samples: " + std::string(std::strerror(errno));
    }
    if (got == length && std::memcmp(first, magic, length) == 0) {
        return "";
    }
    const std::string name = lowerCase(nio.encoding->name);
    if (got == 0) {
        return "truncated data: no bytes of " + name + " data";
    }
    auto bytes = [](const unsigned char* b, std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", b[i]);
            text += hex;
        }
        return text;
    };
    return "not " + name + " data: the samples start with " + bytes(first, got) + ", " + name +
           " data with " + bytes(magic, length);
}

// Reads the words of a text stream: runs of characters between white space, as
// the NRRD library's reader takes them.
class Words {
public:
    explicit Words(FILE* file) : file_(file) {}
    // The next word, or false at the end. A word longer than `longest` is cut
    // there, and `length` says how long it was.
    bool next(std::string& word, std::size_t longest, std::size_t& length) {
        int c = get();
        while (c != EOF && space(c)) {
            c = get();
        }
        if (c == EOF) {
            return false;
        }
        word.clear();
        length = 0;
        for (; c != EOF && !space(c); c = get()) {
            if (length++ < longest) {
                word += static_cast<char>(c);
            }
        }
        return true;
    }

private:
    // What isspace counts in the "C" locale, which scanf's words end at.
    static bool space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    int get() {
        if (at_ == end_) {
            end_ = std::fread(buffer_, 1, sizeof buffer_, file_);
            at_ = 0;
            if (end_ == 0) {
                return EOF;
            }
        }
        return static_cast<unsigned char>(buffer_[at_++]);
    }
    FILE* file_;
    char buffer_[1 << 16];
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// Why the word is not a sample of type T, named `type`, or an empty string. The
// library parses integers with scanf, which keeps what it can: "1e20" would be read
// as 1 and "1.5" as 1, and 1000 or -5 wrap around in a uint8; a float beyond its
// type's range becomes an infinity. Every such word is refused instead. Infinities
// and not-a-number spelt out stay samples of the floating-point types.
template <typename T> std::string sampleProblem(const std::string& word, const char* type) {
    const char* text = word.c_str();
    char* end = nullptr;
    errno = 0;
    if constexpr (std::is_integral_v<T>) {
        const std::size_t sign = word[0] == '+' || word[0] == '-' ? 1 : 0;
        if (word.size() == sign ||
            word.find_first_not_of("0123456789", sign) != std::string::npos) {
            std::strtod(text, &end);
            if (end != text && *end == '\0') {
                return "not an integer, as " + std::string(type) + " samples are";
            }
            return "not a number";
        }
        bool inRange = true;
        if constexpr (std::is_signed_v<T>) {
            const long long v = std::strtoll(text, &end, 10);
            inRange = errno != ERANGE &&
                      v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
                      v <= static_cast<long long>(std::numeric_limits<T>::max());
        } else {
            // strtoull would wrap a minus sign around; only -0 is in range.
            const bool negative =
                word[0] == '-' && word.find_first_not_of('0', 1) != std::string::npos;
            const unsigned long long v = std::strtoull(text + sign, &end, 10);
            inRange = !negative && errno != ERANGE &&
                      v <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
        }
        if (!inRange) {
            return "outside the range of " + std::string(type) + " (" +
                   std::to_string(std::numeric_limits<T>::min()) + " to " +
                   std::to_string(std::numeric_limits<T>::max()) + ")";
        }
    } else {
        const T v =
            std::is_same_v<T, float> ? T(std::strtof(text, &end)) : T(std::strtod(text, &end));
        if (end == text || *end != '\0') {
            return "not a number";
        }
        if (errno == ERANGE && std::isinf(v)) {
            return "outside the range of " + std::string(type) + " (" +
                   shortNumber(-double(std::numeric_limits<T>::max())) + " to " +
                   shortNumber(double(std::numeric_limits<T>::max())) + ")";
        }
    }
    return "";
}

// The longest word the library's text reader holds (its buffer, without the end of
// string): a longer one would overrun that buffer, so it is refused before the
// library sees it.
constexpr std::size_t longestWord = AIR_STRLEN_HUGE - 1;

// Every text sample checked before the library parses it, as that parser counts
// them: a lone comma is no sample, and commas before or after a number are
// separators. The first word that is no sample of the type is refused, with its
// place in the file's order and on the lattice. The data file is left where it was.
std::string checkText(const Nrrd& nrrd, NrrdIoState& nio) {
    if (nio.dataFile == nullptr || nio.encoding != nrrdEncodingAscii) {
        return "";
    }
    const long start = std::ftell(nio.dataFile);
    if (start < 0) {
        return "";
    }
    const std::uint64_t samples = nrrdElementNumber(&nrrd);
    const char* type = typeName(nrrd.type);
    std::string reason;
    withType(nrrd.type, [&](auto zero) {
        using T = decltype(zero);
        Words words(nio.dataFile);
        std::string word;
        std::size_t length = 0;
        std::uint64_t n = 0;
        while (n < samples && words.next(word, longestWord, length)) {
            if (word == ",") {
                continue;
            }
            std::string problem;
            if (length > longestWord) {
                problem = std::to_string(length) + " characters long, more than the " +
                          std::to_string(longestWord) + " a number may take";
            } else {
                const std::size_t first = word.find_first_not_of(',');
                const std::size_t last = word.find_last_not_of(',');
                if (first == std::string::npos) {
                    problem = "not a number";
                } else if (first == 0 && last + 1 == word.size()) {
                    problem = sampleProblem<T>(word, type);
                } else {
                    problem = sampleProblem<T>(word.substr(first, last - first + 1), type);
                }
            }
            if (!problem.empty()) {
                constexpr std::size_t quoted = 40;
                const std::string shown = length > longestWord ? ""
                                          : word.size() > quoted
                                              ? "\"" + word.substr(0, quoted) + "...\": "
                                              : "\"" + word + "\": ";
                const std::uint64_t nx = nrrd.axis[0].size;
                const std::uint64_t ny = nrrd.axis[1].size;
                reason = "ascii sample " + std::to_string(n + 1) + " of " +
                         std::to_string(samples) + ", at (" + std::to_string(n % nx) + ", " +
                         std::to_string(n / nx % ny) + ", " + std::to_string(n / (nx * ny)) +
                         "), is ";
                reason += shown;
                reason += problem;
                return;
            }
            ++n;
        }
        if (n < samples) {
            reason = "truncated data: " + std::to_string(n) + " ascii samples, the header needs " +
                     std::to_string(samples);
        }
    });
    if (std::fseek(nio.dataFile, start, SEEK_SET) != 0 && reason.empty()) {
        reason = "cannot go back to the start of the samples: " + std::string(std::strerror(errno));
    }
    return reason;
}

// Every check of the data before it is read: its length, its start, its text.
std::string checkData(const Nrrd& nrrd, NrrdIoState& nio) {
    // A negative byte skip puts the samples at the end of the decompressed stream,
    // which the library finds by holding all of it, growing its buffer a few bytes
    // at a time: a small file could hold it for hours and take gigabytes.
    if (nio.encoding->isCompression && nio.byteSkip < 0) {
        return "byte skip " + std::to_string(nio.byteSkip) +
               " (samples at the end of the data) "
               "is not read from " +
               lowerCase(nio.encoding->name) +
               " data, which would have to be decompressed whole to find them";
    }
    std::string reason = checkDataLength(nrrd, nio);
    if (reason.empty()) {
        reason = checkStreamStart(nio);
    }
    if (reason.empty()) {
        reason = checkText(nrrd, nio);
    }
    return reason;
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
        const T* in = static_cast<const T*>(samples->data) + k * n;
        for (std::int64_t i = 0; i < n; ++i) {
            out[i] = static_cast<double>(in[i]);
        }
    };
}

// The distance between neighbouring samples along axis `a`: the length of the space
// direction, or the axis spacing as the header gives it (a negative one flips the
// axis, and shows so); 1 where the header gives neither, as the lattice takes it.
// teem's nrrdSpacingCalculate sums the squares unscaled, which overflows for
// directions of 1e200.
double sampleSpacing(const Nrrd& nrrd, unsigned a) {
    if (nrrd.spaceDim == 3) {
        return vectorLength(nrrd.axis[a].spaceDirection);
    }
    const double spacing = nrrd.axis[a].spacing;
    return std::isnan(spacing) ? 1.0 : spacing;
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
    headerLattice(nrrd, geometry.axes, geometry.origin);
    for (unsigned a = 0; a < 3; ++a) {
        info.size[a] = static_cast<std::int64_t>(nrrd.axis[a].size);
        geometry.size[a] = info.size[a];
        geometry.coordinate[a].resize(std::size_t(info.size[a]));
        for (std::int64_t i = 0; i < info.size[a]; ++i) {
            geometry.coordinate[a][std::size_t(i)] = static_cast<double>(i);
        }
        info.spacing[a] = sampleSpacing(nrrd, a);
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

// Closes a detached data file the library kept open, at the end of the read.
struct DataFileCloser {
    NrrdIoState& nio;
    FILE* header;
    ~DataFileCloser() {
        if (nio.dataFile != nullptr && nio.dataFile != header) {
            std::fclose(nio.dataFile);
        }
        nio.dataFile = nullptr;
    }
};

// Reads the samples into `nrrd` from `file`, read from its start again with `nio`,
// a header-only state that keeps the data file open.
//
// The library's own read allocates the samples the header claims and zeroes all of
// that memory before it reads a byte of data: a bzip2 file of 112 bytes claiming 2^31
// samples made it touch 2 GiB before failing, 16 GiB for doubles. So the header is
// read alone, which leaves the data file open at the first sample (past any lines
// and bytes to skip), and the samples go into `memory`, pages from the kernel that
// take memory only as the decoder fills them: a stream that ends early costs what
// it held. The decoding itself is the library's (its encoding's reader, as its own
// read calls it), and so is the byte swap after. Data in several files the library
// reads itself, into `nrrd`; `memory` is then left empty.
std::string readSamples(FILE* file, Nrrd& nrrd, NrrdIoState& nio, SampleMemory& memory) {
    const DataFileCloser closer{nio, file};
    if (nrrdRead(&nrrd, file, &nio) != 0) {
        return "NRRD header: " + teemReason();
    }
    // The same open file is read again, so this is the header checked above,
    // unless the file was rewritten in place meanwhile. The data is checked here,
    // on the very file its samples are then read from.
    std::string reason = checkHeader(nrrd);
    if (reason.empty()) {
        reason = checkData(nrrd, nio);
    }
    if (!reason.empty()) {
        return reason;
    }
    const std::string failed = "cannot read the " + lowerCase(nio.encoding->name) + " samples" +
                               (nio.encoding->isCompression ? " (truncated or corrupted)" : "") +
                               ": ";
    if (nio.dataFile == nullptr) {
        std::rewind(file);
        IoState whole(nrrdIoStateNew());
        whole->path = airStrdup(nio.path);
        if (nrrdRead(&nrrd, file, whole.get()) != 0) {
            return failed + teemReason();
        }
        return "";
    }
    const std::size_t samples = nrrdElementNumber(&nrrd);
    const std::size_t size = nrrdElementSize(&nrrd);
    SampleMemory pages(samples * size);
    if (pages.data() == nullptr) {
        return "not enough memory for the " + std::to_string(samples) + " samples (" +
               std::to_string(samples * size) + " bytes)";
    }
    if (nio.encoding->read(nio.dataFile, pages.data(), samples, &nrrd, &nio) != 0) {
        return failed + teemReason();
    }
    if (size > 1 && nio.encoding->endianMatters && nio.endian != airEndianUnknown &&
        nio.endian != airMyEndian()) {
        // The nrrd lends the memory to the swap only: it must never free it.
        nrrd.data = pages.data();
        nrrdSwapEndian(&nrrd);
        nrrd.data = nullptr;
    }
    memory = std::move(pages);
    return "";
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
    IoState nio = ioState(folder, true);
    SampleMemory memory;
    reason = readSamples(file.get(), *nrrd, *nio, memory);
    if (!reason.empty()) {
        return reason;
    }

    describe(*nrrd, *nio, data.info, data.geometry);
    auto samples = std::make_shared<Samples>();
    samples->planeSize = data.info.size[0] * data.info.size[1];
    samples->planes = data.info.size[2];
    samples->type = nrrd->type;
    samples->data = memory.data() != nullptr ? memory.data() : nrrd->data;
    withType(nrrd->type, [&](auto zero) {
        using T = decltype(zero);
        scan(static_cast<const T*>(samples->data), samples->planeSize * samples->planes, data.info);
    });
    samples->memory = std::move(memory);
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
    withType(data_->samples->type,
             [&](auto zero) { result = planeSampler<decltype(zero)>(data_->samples); });
    return result;
}

std::string readVolume(const std::string& path, Volume& volume, const VolumeAccess& access) {
    std::unique_ptr<Volume::Data> data;
    std::string reason;
    try {
        data = std::make_unique<Volume::Data>();
        const std::lock_guard<std::mutex> hold(teemLock);
        errno = 0;
        reason = readLocked(path, access, *data);
        // teem reports an allocation that failed in its own words (data in several
        // files still goes through its own read); the allocator's errno tells it
        // apart from a fault of the file.
        if (!reason.empty() && errno == ENOMEM && reason.rfind("not enough memory", 0) != 0) {
            reason = "not enough memory to read it";
        }
    } catch (const std::bad_alloc&) {
        // The samples' own memory is asked for without exceptions and named with its
        // size; this is everything else the read holds (the lattice's coordinates).
        reason = "not enough memory to read it";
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
