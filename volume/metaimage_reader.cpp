// MetaImage files (.mha with the samples after the header, .mhd beside its data file)
// read with ITK's MetaIO. The header's text is checked in bounded pieces before the
// library reads it (MetaIO keeps at most ten axes, and reads a line whole); then the
// library parses the header alone, the data's length is checked against it (raw
// exactly, compressed by inflating it once with zlib, into nothing), and only then is
// memory asked for the samples and the library reads them into it. MetaIO writes its
// complaints to std::cout and std::cerr: they are sent nowhere while it reads.
#include "volume/readers.h"

#include "volume/volume_contents.h"

#include <metaImage.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// std::cout and std::cerr are the whole process's: one read at a time silences them.
std::mutex metaIoLock;

// Sends std::cout and std::cerr nowhere while it lives.
class Silence {
public:
    Silence() : out_(std::cout.rdbuf(&nowhere_)), err_(std::cerr.rdbuf(&nowhere_)) {}
    ~Silence() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

private:
    struct Nowhere : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    Nowhere nowhere_;
    std::streambuf* out_;
    std::streambuf* err_;
};

// The library's image, with what it keeps to itself: where the header ends (the
// samples of a .mha start there), the compressed size the header gives, and its
// reader of the samples alone, from a stream at their start.
class Image : public MetaImage {
public:
    std::int64_t dataStart = -1;
    std::int64_t compressedDataSize() const { return std::int64_t(m_CompressedDataSize); }
    bool readSamples(std::ifstream& in, void* data, std::int64_t count) {
        return M_ReadElements(&in, data, std::streamoff(count));
    }

protected:
    bool M_Read() override {
        const bool read = MetaImage::M_Read();
        if (read && m_ReadStream != nullptr) {
            dataStart = std::int64_t(m_ReadStream->tellg());
        }
        return read;
    }
};

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The header's text, line by line as MetaIO reads it ("Key = value", the last one
// ElementDataFile), checked for what the library would take on trust: lines and a
// header of bounded length, and NDims and DimSize that fit its arrays and ints.
std::string checkHeaderText(int fd) {
    LineScanner lines(fd, 0);
    std::string line;
    for (std::int64_t n = 1;; ++n) {
        if (lines.offset() > maxHeaderBytes) {
            return "the header is longer than " + std::to_string(maxHeaderBytes) + " bytes";
        }
        switch (lines.next(line)) {
        case LineScanner::Got::Line:
            break;
        case LineScanner::Got::End:
            return "the header has no ElementDataFile line, which says where the samples are";
        case LineScanner::Got::TooLong:
            return "header line " + std::to_string(n) + " is longer than " +
                   std::to_string(maxHeaderLine) + " bytes";
        case LineScanner::Got::Failed:
            return "cannot read header line " + std::to_string(n) + ": " +
                   std::strerror(lines.error());
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (key == "ElementDataFile") {
            return "";
        }
        if (key != "NDims" && key != "DimSize") {
            continue;
        }
        std::istringstream words(value);
        std::string word;
        int count = 0;
        while (words >> word) {
            ++count;
            const bool digits = word.find_first_not_of("0123456789") == std::string::npos;
            const long long v = digits && word.size() <= 10 ? std::atoll(word.c_str()) : -1;
            if (key == "NDims" && (count > 1 || v < 1 || v > 10)) {
                return "NDims '" + value + "' is not a number of axes from 1 to 10";
            }
            if (key == "DimSize" && (v < 1 || v > INT_MAX)) {
                return "DimSize '" + word + "' is not a whole number from 1 to " +
                       std::to_string(INT_MAX);
            }
        }
    }
}

// clang-format off
bool sampleTypeOf(MET_ValueEnumType type, SampleType& out) {
    switch (type) {
    case MET_CHAR:       case MET_CHAR_ARRAY:       out = SampleType::Int8;    return true;
    case MET_UCHAR:      case MET_UCHAR_ARRAY:      out = SampleType::UInt8;   return true;
    case MET_SHORT:      case MET_SHORT_ARRAY:      out = SampleType::Int16;   return true;
    case MET_USHORT:     case MET_USHORT_ARRAY:     out = SampleType::UInt16;  return true;
    case MET_INT:        case MET_INT_ARRAY:
    case MET_LONG:       case MET_LONG_ARRAY:       out = SampleType::Int32;   return true;
    case MET_UINT:       case MET_UINT_ARRAY:
    case MET_ULONG:      case MET_ULONG_ARRAY:      out = SampleType::UInt32;  return true;
    case MET_LONG_LONG:  case MET_LONG_LONG_ARRAY:  out = SampleType::Int64;   return true;
    case MET_ULONG_LONG: case MET_ULONG_LONG_ARRAY: out = SampleType::UInt64;  return true;
    case MET_FLOAT:      case MET_FLOAT_ARRAY:      out = SampleType::Float32; return true;
    case MET_DOUBLE:     case MET_DOUBLE_ARRAY:     out = SampleType::Float64; return true;
    default:                                                                   return false;
    }
}
// clang-format on

std::string headerFolder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? "." : folder.string();
}

// What the header says, checked: the lattice, the type, and where the data lies.
struct Header {
    std::int64_t size[3] = {0, 0, 0};
    SampleType type = SampleType::UInt8;
    double axes[3][3] = {};
    double origin[3] = {};
    double spacing[3] = {};
    bool compressed = false;
    bool bigEndian = false;
    // The file the samples are in (the header itself for LOCAL), and where in it.
    std::string dataFile;
    bool local = false;
    std::int64_t dataStart = 0;
    std::int64_t compressedSize = 0;
};

std::string fileSize(const std::string& name, std::int64_t& size) {
    struct stat status {};
    if (stat(name.c_str(), &status) != 0) {
        return "cannot open data file " + quotedName(name) + ": " + std::strerror(errno);
    }
    size = std::int64_t(status.st_size);
    return "";
}

// How many bytes the zlib (or gzip) stream at `start` of `name`, `length` bytes long,
// inflates to, stopping once it passes `most`; "" or the reason it is no stream.
std::string inflatedLength(const std::string& name, std::int64_t start, std::int64_t length,
                           std::uint64_t most, std::uint64_t& inflated, bool& ended) {
    int fd = -1;
    std::string reason = openRegularFile(name, fd);
    if (!reason.empty()) {
        return reason;
    }
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK) {
        close(fd);
        return "not enough memory to read it";
    }
    std::vector<unsigned char> in(1 << 16);
    std::vector<unsigned char> out(1 << 16);
    inflated = 0;
    ended = false;
    std::int64_t at = start;
    const std::int64_t end = start + length;
    int status = Z_OK;
    while (status != Z_STREAM_END && inflated <= most) {
        if (stream.avail_in == 0) {
            if (at >= end) {
                break;
            }
            const ssize_t got =
                pread(fd, in.data(), std::size_t(std::min<std::int64_t>(in.size(), end - at)), at);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            at += got;
            stream.next_in = in.data();
            stream.avail_in = unsigned(got);
        }
        stream.next_out = out.data();
        stream.avail_out = unsigned(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
        inflated += out.size() - stream.avail_out;
        if (status != Z_OK && status != Z_STREAM_END) {
            break;
        }
    }
    inflateEnd(&stream);
    close(fd);
    ended = status == Z_STREAM_END;
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return "the compressed samples are not a zlib stream or are corrupted";
    }
    return "";
}

// The data's length against the header: raw samples exactly, compressed ones by
// what they inflate to.
std::string checkDataLength(const Header& h) {
    const std::uint64_t needed =
        std::uint64_t(h.size[0] * h.size[1] * h.size[2]) * sampleTypeSize(h.type);
    std::int64_t total = 0;
    std::string reason = fileSize(h.dataFile, total);
    if (!reason.empty()) {
        return reason;
    }
    const std::int64_t held = total > h.dataStart ? total - h.dataStart : 0;
    if (!h.compressed) {
        if (std::uint64_t(held) == needed) {
            return "";
        }
        return (std::uint64_t(held) < needed ? "truncated data: " : "too much data: ") +
               std::to_string(held) + " bytes of samples, the header needs " +
               std::to_string(needed);
    }
    std::int64_t length = held;
    if (h.compressedSize > 0) {
        if (h.compressedSize > held) {
            return "truncated data: " + std::to_string(held) +
                   " bytes of compressed samples, CompressedDataSize says " +
                   std::to_string(h.compressedSize);
        }
        length = h.compressedSize;
    }
    if (length == 0) {
        return "truncated data: no bytes of compressed samples";
    }
    std::uint64_t inflated = 0;
    bool ended = false;
    reason = inflatedLength(h.dataFile, h.dataStart, length, needed, inflated, ended);
    if (!reason.empty()) {
        return reason;
    }
    if (inflated > needed) {
        return "the compressed samples inflate to more than the " + std::to_string(needed) +
               " bytes the header claims";
    }
    if (inflated < needed || !ended) {
        return "truncated data: the compressed samples inflate to " + std::to_string(inflated) +
               " bytes" + (ended ? "" : " and stop short") + ", the header needs " +
               std::to_string(needed);
    }
    return "";
}

// Reads the header with MetaIO, checks it and its data file; the caller holds the lock
// and the silence.
std::string readHeader(const std::string& path, const VolumeAccess& access, Image& image, Header& h,
                       bool heldWhole = true) {
    int fd = -1;
    std::string reason = openRegularFile(path, fd);
    if (!reason.empty()) {
        return reason;
    }
    reason = checkHeaderText(fd);
    close(fd);
    if (!reason.empty()) {
        return reason;
    }
    if (!image.Read(path.c_str(), false)) {
        return "MetaImage header: MetaIO cannot read it (a required field is missing or "
               "malformed)";
    }
    if (image.NDims() != 3) {
        return std::to_string(image.NDims()) + "-dimensional, not three-dimensional" +
               (image.NDims() == 4 ? " (a series of volumes is not read)" : "");
    }
    if (image.ElementNumberOfChannels() != 1) {
        return std::to_string(image.ElementNumberOfChannels()) +
               " channels a sample (ElementNumberOfChannels): only scalar samples are read";
    }
    if (!sampleTypeOf(image.ElementType(), h.type)) {
        char name[64] = {};
        MET_TypeToString(image.ElementType(), name);
        return std::string("ElementType ") + name +
               " is not supported (only integers and floating-point numbers are)";
    }
    if (!image.BinaryData()) {
        return "BinaryData = False (samples as text) is not read: only binary samples are";
    }
    const double* spacing = image.ElementSpacing();
    const double* matrix = image.TransformMatrix();
    for (int a = 0; a < 3; ++a) {
        h.size[a] = image.DimSize(a);
        h.origin[a] = image.Offset(a);
        h.spacing[a] = spacing[a];
        for (int c = 0; c < 3; ++c) {
            // ITK's convention: the matrix's numbers are the axes' directions in turn.
            h.axes[a][c] = spacing[a] * matrix[3 * a + c];
        }
    }
    reason = checkLattice(h.size, h.type, h.axes, h.origin, heldWhole);
    if (!reason.empty()) {
        return reason;
    }
    h.compressed = image.CompressedData();
    h.bigEndian = image.BinaryDataByteOrderMSB();
    h.compressedSize = image.compressedDataSize();
    const std::string name = image.ElementDataFileName();
    if (name == "LOCAL" || name == "Local" || name == "local") {
        h.local = true;
        h.dataFile = path;
        // The library takes a HeaderSize from the file's start, also here.
        h.dataStart = image.HeaderSize() > 0 ? image.HeaderSize() : image.dataStart;
        if (h.dataStart < 0 || image.HeaderSize() < 0) {
            return image.HeaderSize() < 0 ? "HeaderSize " + std::to_string(image.HeaderSize()) +
                                                " (samples at the end of the file) is not read"
                                          : "cannot find where the samples start";
        }
        return checkDataLength(h);
    }
    if (name.compare(0, 4, "LIST") == 0) {
        return "ElementDataFile LIST (a file a slice) is not read: only one data file is";
    }
    if (name.find('%') != std::string::npos) {
        return "ElementDataFile " + quotedName(name) +
               " names numbered files, which are not read: only one data file is";
    }
    if (name.empty()) {
        return "ElementDataFile is empty";
    }
    const std::string folder = headerFolder(path);
    const std::string parent = std::filesystem::path(path).parent_path().string();
    h.dataFile =
        std::filesystem::path(name).is_absolute() || parent.empty() ? name : parent + "/" + name;
    const std::string realFolder = resolvedFolder(folder, reason);
    if (!reason.empty()) {
        return reason;
    }
    reason = checkDataFile(h.dataFile, realFolder, access, 0);
    if (!reason.empty()) {
        return reason;
    }
    if (image.HeaderSize() < 0) {
        return "HeaderSize " + std::to_string(image.HeaderSize()) +
               " (samples at the end of the data file) is not read";
    }
    h.dataStart = image.HeaderSize();
    return checkDataLength(h);
}

// The volume's description and its samples' layout, as a read gives them.
void describe(Image& header, const Header& h, VolumeContents& contents, Samples& samples) {
    VolumeInfo& info = contents.info;
    info.format = "MetaImage";
    info.type = sampleTypeName(h.type);
    info.encoding = h.compressed ? "zlib" : "raw";
    info.endian = sampleTypeSize(h.type) == 1 ? "" : h.bigEndian ? "big" : "little";
    for (int a = 0; a < 3; ++a) {
        info.size[a] = h.size[a];
        info.spacing[a] = h.spacing[a];
        info.origin[a] = h.origin[a];
    }
    // ITK reads MetaImage's positions as LPS millimetres, whatever
    // AnatomicalOrientation says: the frame is the matrix's.
    info.space = "LPS";
    info.frameSource = "Offset, ElementSpacing and TransformMatrix";
    const std::string orientation = header.AnatomicalOrientationAcronym();
    if (!orientation.empty() && orientation.find('?') == std::string::npos) {
        info.notes.push_back("AnatomicalOrientation " + orientation +
                             " left aside: the frame is TransformMatrix's, in LPS as ITK reads it");
    }
    indexLattice(h.size, h.axes, h.origin, contents.geometry);
    samples.type = h.type;
    samples.swapBytes = sampleTypeSize(h.type) > 1 && h.bigEndian != MET_SystemByteOrderMSB();
    samples.planeSize = h.size[0] * h.size[1];
    samples.planes = h.size[2];
}

std::string frameRefusal(const VolumeSelection& selection) {
    if (selection.frameGiven && selection.frame != 0) {
        return "--frame " + std::to_string(selection.frame) +
               ": a three-dimensional MetaImage file holds one volume only";
    }
    return "";
}

} // namespace

std::string readMetaImage(const std::string& path, const VolumeAccess& access,
                          const VolumeSelection& selection, VolumeContents& contents) {
    std::string reason = frameRefusal(selection);
    if (!reason.empty()) {
        return reason;
    }
    const std::lock_guard<std::mutex> hold(metaIoLock);
    const Silence silence;
    Image header;
    Header h;
    reason = readHeader(path, access, header, h);
    if (!reason.empty()) {
        return reason;
    }
    const std::size_t count = std::size_t(h.size[0] * h.size[1] * h.size[2]);
    const std::size_t bytes = count * sampleTypeSize(h.type);
    SampleMemory memory(bytes);
    if (memory.data() == nullptr) {
        return "not enough memory for the " + std::to_string(count) + " samples (" +
               std::to_string(bytes) + " bytes)";
    }
    // The samples are read with the header checked above, from the file checked
    // above (opened again, at the samples' start), so that the memory and the count the
    // library fills come from the same claims.
    std::ifstream in(h.dataFile, std::ios::binary);
    if (h.local) {
        in.seekg(std::streamoff(h.dataStart));
    }
    if (!in || !header.readSamples(in, memory.data(), std::int64_t(count))) {
        return std::string("cannot read the ") + (h.compressed ? "compressed " : "") +
               "samples (truncated or corrupted)";
    }

    auto samples = std::make_shared<Samples>();
    describe(header, h, contents, *samples);
    samples->data = memory.data();
    samples->owner = std::make_shared<SampleMemory>(std::move(memory));
    contents.samples = std::move(samples);
    return "";
}

std::string metaImageSampleSource(const std::string& path, const VolumeAccess& access,
                                  const VolumeSelection& selection, VolumeContents& contents,
                                  SampleSource& source) {
    std::string reason = frameRefusal(selection);
    if (!reason.empty()) {
        return reason;
    }
    const std::lock_guard<std::mutex> hold(metaIoLock);
    const Silence silence;
    Image header;
    Header h;
    reason = readHeader(path, access, header, h, false);
    if (!reason.empty()) {
        return reason;
    }
    describe(header, h, contents, source.layout);
    source.encoding = SourceEncoding::Whole;
    if (h.compressed) {
        return "";
    }
    int fd = -1;
    reason = openRegularFile(h.dataFile, fd);
    if (!reason.empty()) {
        return reason;
    }
    source.file = OwnedFd(fd);
    source.encoding = SourceEncoding::Raw;
    source.start = h.dataStart;
    source.dataStart = h.dataStart;
    source.dataBytes =
        source.layout.planeSize * source.layout.planes * std::int64_t(sampleTypeSize(h.type));
    return "";
}

std::string metaImageFiles(const std::string& path, const VolumeAccess& access,
                           std::vector<std::string>& files) {
    const std::lock_guard<std::mutex> hold(metaIoLock);
    const Silence silence;
    Image header;
    Header h;
    std::string reason = readHeader(path, access, header, h);
    if (reason.empty()) {
        files.assign(1, path);
        if (!h.local) {
            files.push_back(h.dataFile);
        }
    }
    return reason;
}
