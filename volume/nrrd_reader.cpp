// Volume files read with teem's NRRD library: the header first, checked against
// the limits before any sample is allocated, then the samples; every complaint of
// the library is caught and folded into the one line the caller prints.
#include "volume/nrrd_reader.h"

#include "volume/gzip_samples.h"
#include "volume/mapped_range.h"
#include "volume/nrrd_header_text.h"
#include "volume/volume.h"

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

// The sample type of a teem scalar type; false for the types that are not scalars.
// clang-format off
bool sampleTypeOf(int type, SampleType& out) {
    switch (type) {
    case nrrdTypeChar:   out = SampleType::Int8;    return true;
    case nrrdTypeUChar:  out = SampleType::UInt8;   return true;
    case nrrdTypeShort:  out = SampleType::Int16;   return true;
    case nrrdTypeUShort: out = SampleType::UInt16;  return true;
    case nrrdTypeInt:    out = SampleType::Int32;   return true;
    case nrrdTypeUInt:   out = SampleType::UInt32;  return true;
    case nrrdTypeLLong:  out = SampleType::Int64;   return true;
    case nrrdTypeULLong: out = SampleType::UInt64;  return true;
    case nrrdTypeFloat:  out = SampleType::Float32; return true;
    case nrrdTypeDouble: out = SampleType::Float64; return true;
    default:             return false;
    }
}
// clang-format on

SampleType sampleTypeOf(int type) {
    SampleType out = SampleType::UInt8;
    sampleTypeOf(type, out);
    return out;
}

const char* typeName(int type) {
    SampleType out = SampleType::UInt8;
    return sampleTypeOf(type, out) ? sampleTypeName(out) : "block";
}

bool scalarKind(int kind) {
    return kind == nrrdKindUnknown || kind == nrrdKindDomain || kind == nrrdKindSpace ||
           kind == nrrdKindTime || kind == nrrdKindStub || kind == nrrdKindScalar;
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

// The kinds of axis a four-dimensional file's last axis may be, which then counts
// volumes: a time series, a list of volumes, or an axis the header says nothing of.
bool frameKind(int kind) {
    return kind == nrrdKindUnknown || kind == nrrdKindDomain || kind == nrrdKindTime ||
           kind == nrrdKindList;
}

// How many volumes the file holds: its fourth axis's size, or 1.
std::int64_t frameCount(const Nrrd& nrrd) {
    return nrrd.dim == 4 ? static_cast<std::int64_t>(nrrd.axis[3].size) : 1;
}

// The checks the header must pass before the samples are read, for volume `frame`.
// Returns the reason, or an empty string.
std::string checkHeader(const Nrrd& nrrd, std::int64_t frame, bool heldWhole) {
    for (unsigned a = 0; a < nrrd.dim; ++a) {
        if (!scalarKind(nrrd.axis[a].kind) && !(a == 3 && frameKind(nrrd.axis[a].kind))) {
            return "the samples are not scalars (axis " + std::to_string(a) + " is of kind " +
                   airEnumStr(nrrdKind, nrrd.axis[a].kind) + ")";
        }
    }
    if (nrrd.dim == 4 && !frameKind(nrrd.axis[3].kind)) {
        return std::string("4-dimensional, and axis 3 is of kind ") +
               airEnumStr(nrrdKind, nrrd.axis[3].kind) +
               ": a fourth axis counts volumes when its kind is time, list, domain or none";
    }
    if (nrrd.dim != 3 && nrrd.dim != 4) {
        return std::to_string(nrrd.dim) + "-dimensional, not three- or four-dimensional";
    }
    const std::int64_t frames = frameCount(nrrd);
    if (frame < 0 || frame >= frames) {
        return "--frame " + std::to_string(frame) + ": the file holds " + std::to_string(frames) +
               (frames == 1 ? " volume (frame 0)"
                            : " volumes (frames 0 to " + std::to_string(frames - 1) + ")");
    }
    SampleType type = SampleType::UInt8;
    if (!sampleTypeOf(nrrd.type, type)) {
        return std::string("sample type ") + airEnumStr(nrrdType, nrrd.type) +
               " is not supported (only integers and floating-point numbers are)";
    }
    if (nrrd.spaceDim != 0 && nrrd.spaceDim != 3) {
        return "its space is " + std::to_string(nrrd.spaceDim) + "-dimensional, not 3";
    }
    std::int64_t size[3];
    for (unsigned a = 0; a < 3; ++a) {
        // Sizes beyond int64 are refused as too many samples all the same.
        constexpr auto largest = std::numeric_limits<std::int64_t>::max();
        size[a] = nrrd.axis[a].size > std::size_t(largest)
                      ? largest
                      : static_cast<std::int64_t>(nrrd.axis[a].size);
    }
    double axes[3][3];
    double origin[3];
    headerLattice(nrrd, axes, origin);
    return checkLattice(size, type, axes, origin, heldWhole);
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
    withSampleType(sampleTypeOf(nrrd.type), [&](auto zero) {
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
    info.format = "NRRD";
    info.type = typeName(nrrd.type);
    info.encoding = lowerCase(nio.encoding->name);
    const bool ordered = nrrdElementSize(&nrrd) > 1 && nio.encoding->endianMatters;
    info.endian = !ordered                        ? ""
                  : nio.endian == airEndianBig    ? "big"
                  : nio.endian == airEndianLittle ? "little"
                                                  : "";
    double axes[3][3];
    double origin[3];
    headerLattice(nrrd, axes, origin);
    std::int64_t size[3];
    for (unsigned a = 0; a < 3; ++a) {
        size[a] = static_cast<std::int64_t>(nrrd.axis[a].size);
        info.size[a] = size[a];
        info.spacing[a] = sampleSpacing(nrrd, a);
        info.origin[a] = origin[a];
    }
    indexLattice(size, axes, origin, geometry);
    info.frameSource = nrrd.spaceDim == 3 ? "space directions and space origin"
                       : std::isnan(nrrd.axis[0].spacing) && std::isnan(nrrd.axis[1].spacing) &&
                               std::isnan(nrrd.axis[2].spacing)
                           ? "sample indices (no spacings given)"
                           : "axis spacings";
    if (nrrd.spaceDim == 3) {
        const int space = nrrd.space;
        info.space = space == nrrdSpaceRightAnteriorSuperior || space == nrrdSpaceScannerXYZ ? "RAS"
                     : space == nrrdSpaceLeftPosteriorSuperior                               ? "LPS"
                                                                                             : "";
    }
}

// Reads the header alone and checks it; returns the reason it is refused.
std::string readHeader(FILE* file, const std::string& folder, std::int64_t frame, bool heldWhole) {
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
        reason = checkHeader(*header, frame, heldWhole);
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

// Where the raw samples of the data file start, or -1 when they cannot be mapped in
// place (the file does not hold them all: the library's read then says why).
std::int64_t rawSamplesStart(const Nrrd& nrrd, NrrdIoState& nio) {
    struct stat status {};
    if (fstat(fileno(nio.dataFile), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    const auto needed = std::int64_t(nrrdElementNumber(&nrrd) * nrrdElementSize(&nrrd));
    // A byte skip of -1 puts the samples at the very end of the file.
    const std::int64_t start =
        nio.byteSkip < 0 ? std::int64_t(status.st_size) - needed : std::ftell(nio.dataFile);
    return start >= 0 && std::int64_t(status.st_size) - start >= needed ? start : -1;
}

// Reads the header of `file` again, from its start, with `nio`, a header-only state that
// keeps the data file open at the first sample, and checks it and the data.
std::string readCheckedHeader(FILE* file, Nrrd& nrrd, NrrdIoState& nio, std::int64_t frame,
                              bool heldWhole) {
    if (nrrdRead(&nrrd, file, &nio) != 0) {
        return "NRRD header: " + teemReason();
    }
    // The same open file is read again, so this is the header checked above,
    // unless the file was rewritten in place meanwhile. The data is checked here,
    // on the very file its samples are then read from.
    std::string reason = checkHeader(nrrd, frame, heldWhole);
    if (reason.empty()) {
        reason = checkData(nrrd, nio);
    }
    return reason;
}

// Reads the samples of `nrrd` from `file`, read from its start again with `nio`,
// a header-only state that keeps the data file open, into `samples`.
//
// Raw samples in one file are mapped and read in place, in the file's byte order. The
// library's own read of the others allocates the samples the header claims and zeroes
// all of that memory before it reads a byte of data: a bzip2 file of 112 bytes
// claiming 2^31 samples made it touch 2 GiB before failing, 16 GiB for doubles. So the
// header is read alone, which leaves the data file open at the first sample (past any
// lines and bytes to skip), and the samples go into pages from the kernel that take
// memory only as the decoder fills them: a stream that ends early costs what it held.
// The decoding itself is the library's (its encoding's reader, as its own read calls
// it), but for gzip, which ISA-L decodes at two to three times the speed of the zlib
// the library reads it with; the byte swap after is the library's too. Data in several files the
// library reads itself, into `nrrd`, which then owns them.
//
// Of a four-dimensional file, volume `frame` is taken: mapped alone where the samples are
// raw, decoded from the gzip stream past the volumes before it, and otherwise decoded with
// all the others (at most maxVolumeBytes of them together), the samples pointing into them.
std::string readSamples(FILE* file, Nrrd& nrrd, NrrdIoState& nio, std::int64_t frame,
                        Samples& samples) {
    const DataFileCloser closer{nio, file};
    std::string reason = readCheckedHeader(file, nrrd, nio, frame, true);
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
        samples.data = static_cast<const char*>(nrrd.data) +
                       std::size_t(frame) *
                           (nrrdElementNumber(&nrrd) / std::size_t(frameCount(nrrd))) *
                           nrrdElementSize(&nrrd);
        return "";
    }
    const std::size_t count = nrrdElementNumber(&nrrd);
    const std::size_t size = nrrdElementSize(&nrrd);
    const std::size_t frames = std::size_t(frameCount(nrrd));
    // The bytes of one volume, and where the one taken starts among them.
    const std::size_t volumeBytes = count / frames * size;
    const std::size_t skip = std::size_t(frame) * volumeBytes;
    const bool otherOrder = size > 1 && nio.encoding->endianMatters &&
                            nio.endian != airEndianUnknown && nio.endian != airMyEndian();
    if (nio.encoding == nrrdEncodingRaw) {
        const std::int64_t start = rawSamplesStart(nrrd, nio);
        std::shared_ptr<const MappedRange> range;
        if (start >= 0 && MappedRange::map(fileno(nio.dataFile), start + std::int64_t(skip),
                                           std::int64_t(volumeBytes), range)
                              .empty()) {
            samples.data = range->data();
            samples.owner = std::move(range);
            samples.swapBytes = otherOrder;
            return "";
        }
    }
#if MC_HAVE_ISAL
    const bool inflate = nio.encoding == nrrdEncodingGzip;
#else
    const bool inflate = false;
#endif
    // What is decoded: the volume taken alone, or every volume.
    const std::size_t decoded = inflate ? volumeBytes : count * size;
    if (frames > 1 && decoded > std::size_t(maxVolumeBytes)) {
        return "volume " + std::to_string(frame) + " of " + std::to_string(frames) + " in " +
               lowerCase(nio.encoding->name) + " data is read by decoding all " +
               std::to_string(count * size) + " bytes of them, more than the " +
               std::to_string(maxVolumeBytes) + " a volume may hold";
    }
    auto pages = std::make_shared<SampleMemory>(decoded);
    if (pages->data() == nullptr) {
        return "not enough memory for the " + std::to_string(decoded / size) + " samples (" +
               std::to_string(decoded) + " bytes)";
    }
#if MC_HAVE_ISAL
    if (inflate) {
        reason = inflateGzipSamples(nio.dataFile, nio.byteSkip + std::int64_t(skip),
                                    static_cast<unsigned char*>(pages->data()), volumeBytes);
        if (!reason.empty()) {
            return failed + reason;
        }
    } else
#endif
        if (nio.encoding->read(nio.dataFile, pages->data(), count, &nrrd, &nio) != 0) {
        return failed + teemReason();
    }
    if (otherOrder) {
        // The nrrd lends the memory to the swap only: it must never free it. The swap
        // takes the whole nrrd's samples: only those decoded are.
        const std::size_t held = nrrd.axis[nrrd.dim - 1].size;
        if (inflate) {
            nrrd.axis[nrrd.dim - 1].size = nrrd.dim == 4 ? 1 : held;
        }
        nrrd.data = pages->data();
        nrrdSwapEndian(&nrrd);
        nrrd.data = nullptr;
        nrrd.axis[nrrd.dim - 1].size = held;
    }
    samples.data = static_cast<const char*>(pages->data()) + (inflate ? 0 : skip);
    samples.owner = std::move(pages);
    return "";
}

// Opens the header file as the input policy allows, checks its text and every data
// file it names before teem sees them, then has teem read the header alone and checks
// that. `file` is left open; `dataFiles` names the files the header makes teem open.
std::string openHeader(const std::string& path, const VolumeAccess& access, std::int64_t frame,
                       bool heldWhole, File& file, std::vector<std::string>& dataFiles) {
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
    return readHeader(file.get(), folder, frame, heldWhole);
}

// The samples of a nrrd that holds them itself (data in several files, read whole by
// the library): the nrrd is their owner.
std::shared_ptr<const void> nrrdOwner(Nrrd* nrrd) {
    return std::shared_ptr<const void>(
        nrrd, [](const void* n) { nrrdNuke(static_cast<Nrrd*>(const_cast<void*>(n))); });
}

// The volume's description and its samples' layout, as a read gives them.
void describeVolume(const Nrrd& nrrd, const NrrdIoState& nio, std::int64_t frame,
                    VolumeContents& contents, Samples& samples) {
    describe(nrrd, nio, contents.info, contents.geometry);
    samples.planeSize = contents.info.size[0] * contents.info.size[1];
    samples.planes = contents.info.size[2];
    samples.type = sampleTypeOf(nrrd.type);
    if (frameCount(nrrd) > 1) {
        contents.info.notes.push_back("frame " + std::to_string(frame) + " of " +
                                      std::to_string(frameCount(nrrd)) + " taken");
    }
}

// Where the samples of volume `frame` lie, with every check of a read but the
// volume's limits; the encodings that are not read in order are left to a read.
std::string sourceLocked(const std::string& path, const VolumeAccess& access, std::int64_t frame,
                         VolumeContents& contents, SampleSource& source) {
    File file;
    std::vector<std::string> dataFiles;
    std::string reason = openHeader(path, access, frame, false, file, dataFiles);
    if (!reason.empty()) {
        return reason;
    }
    std::rewind(file.get());
    NrrdPtr nrrd(nrrdNew());
    IoState nio = ioState(headerFolder(path), true);
    const DataFileCloser closer{*nio, file.get()};
    reason = readCheckedHeader(file.get(), *nrrd, *nio, frame, false);
    if (!reason.empty()) {
        return reason;
    }
    describeVolume(*nrrd, *nio, frame, contents, source.layout);
    source.encoding = SourceEncoding::Whole;
    if (nio->dataFile == nullptr) {
        return "";
    }
    const std::int64_t size = std::int64_t(nrrdElementSize(nrrd.get()));
    const std::int64_t volumeBytes = source.layout.planeSize * source.layout.planes * size;
    const std::int64_t skip = frame * volumeBytes;
    source.layout.swapBytes = size > 1 && nio->encoding->endianMatters &&
                              nio->endian != airEndianUnknown && nio->endian != airMyEndian();
    if (nio->encoding == nrrdEncodingRaw) {
        const std::int64_t start = rawSamplesStart(*nrrd, *nio);
        if (start < 0) {
            return "";
        }
        source.encoding = SourceEncoding::Raw;
        source.start = start + skip;
        source.dataStart = start;
        source.dataBytes = volumeBytes * frameCount(*nrrd);
    } else {
#if MC_HAVE_ISAL
        if (nio->encoding == nrrdEncodingGzip) {
            source.encoding = SourceEncoding::Gzip;
        }
#endif
#if MC_HAVE_BZ2
        if (nio->encoding == nrrdEncodingBzip2) {
            source.encoding = SourceEncoding::Bzip2;
        }
#endif
        if (source.encoding == SourceEncoding::Whole) {
            return "";
        }
        source.start = std::ftell(nio->dataFile);
        source.skip = nio->byteSkip + skip;
        if (source.start < 0) {
            source.encoding = SourceEncoding::Whole;
            return "";
        }
    }
    source.file = OwnedFd(dup(fileno(nio->dataFile)));
    if (source.file.get() < 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    return "";
}

std::string readLocked(const std::string& path, const VolumeAccess& access, std::int64_t frame,
                       VolumeContents& contents) {
    File file;
    std::vector<std::string> dataFiles;
    std::string reason = openHeader(path, access, frame, true, file, dataFiles);
    if (!reason.empty()) {
        return reason;
    }

    const std::string folder = headerFolder(path);
    std::rewind(file.get());
    NrrdPtr nrrd(nrrdNew());
    IoState nio = ioState(folder, true);
    auto samples = std::make_shared<Samples>();
    reason = readSamples(file.get(), *nrrd, *nio, frame, *samples);
    if (!reason.empty()) {
        return reason;
    }

    describeVolume(*nrrd, *nio, frame, contents, *samples);
    if (!samples->owner) {
        samples->owner = nrrdOwner(nrrd.release());
    }
    contents.samples = std::move(samples);
    return "";
}

} // namespace

std::string readNrrd(const std::string& path, const VolumeAccess& access, std::int64_t frame,
                     VolumeContents& contents) {
    const std::lock_guard<std::mutex> hold(teemLock);
    errno = 0;
    std::string reason = readLocked(path, access, frame, contents);
    // teem reports an allocation that failed in its own words (data in several
    // files still goes through its own read); the allocator's errno tells it
    // apart from a fault of the file.
    if (!reason.empty() && errno == ENOMEM && reason.rfind("not enough memory", 0) != 0) {
        reason = "not enough memory to read it";
    }
    return reason;
}

std::string nrrdSampleSource(const std::string& path, const VolumeAccess& access,
                             std::int64_t frame, VolumeContents& contents, SampleSource& source) {
    const std::lock_guard<std::mutex> hold(teemLock);
    errno = 0;
    std::string reason = sourceLocked(path, access, frame, contents, source);
    if (!reason.empty() && errno == ENOMEM && reason.rfind("not enough memory", 0) != 0) {
        reason = "not enough memory to read it";
    }
    return reason;
}

std::string nrrdDataFiles(const std::string& path, const VolumeAccess& access, std::int64_t frame,
                          std::vector<std::string>& dataFiles) {
    File file;
    const std::lock_guard<std::mutex> hold(teemLock);
    return openHeader(path, access, frame, true, file, dataFiles);
}
