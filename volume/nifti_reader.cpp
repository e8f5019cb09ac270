// NIfTI-1 and NIfTI-2 volumes read with niftilib: a .nii file (its header and samples in
// one), or a .hdr beside its .img, either gzip-compressed. The library reads and byte-swaps
// the header and makes the index-to-world matrices; it returns nothing but NULL for a file
// it refuses, so every check that can fail is made here first, on the header it read, with
// the reason in the tool's words. The samples are not the library's to read: its reader
// allocates what the header claims and accepts data that ends early. Raw samples are
// mapped in place; gzip samples are decoded by zlib into pages that take memory only as
// they are filled, and the stream must hold exactly what the header claims.
#include "volume/mapped_range.h"
#include "volume/readers.h"

#include <nifti2_io.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The library's code for bytes that come most significant first (its LSB_FIRST is 1), as
// nifti_short_order() gives this machine's order.
constexpr int mostSignificantFirst = 2;

// niftilib keeps its options (the debug level among them) in globals.
std::mutex niftiLock;

struct ImageFree {
    void operator()(nifti_image* image) const { nifti_image_free(image); }
};
using Image = std::unique_ptr<nifti_image, ImageFree>;

struct Closer {
    int fd = -1;
    ~Closer() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The fields of a NIfTI-1 or NIfTI-2 header that are checked before the library makes an
// image of it, in NIfTI-2's widths.
struct HeaderFields {
    int version = 1;
    std::int64_t dim[8] = {};
    int datatype = 0;
    double voxOffset = 0.0;
    double slope = 0.0;
    double intercept = 0.0;
    // The samples are in the same file as the header (magic "n+1" or "n+2").
    bool singleFile = true;
};

template <typename H> void fieldsOf(const H& header, int version, HeaderFields& fields) {
    fields.version = version;
    for (int i = 0; i < 8; ++i) {
        fields.dim[i] = header.dim[i];
    }
    fields.datatype = header.datatype;
    fields.voxOffset = double(header.vox_offset);
    fields.slope = double(header.scl_slope);
    fields.intercept = double(header.scl_inter);
    fields.singleFile = header.magic[1] == '+';
}

// clang-format off
bool sampleTypeOf(int datatype, SampleType& type) {
    switch (datatype) {
    case NIFTI_TYPE_INT8:    type = SampleType::Int8;    return true;
    case NIFTI_TYPE_UINT8:   type = SampleType::UInt8;   return true;
    case NIFTI_TYPE_INT16:   type = SampleType::Int16;   return true;
    case NIFTI_TYPE_UINT16:  type = SampleType::UInt16;  return true;
    case NIFTI_TYPE_INT32:   type = SampleType::Int32;   return true;
    case NIFTI_TYPE_UINT32:  type = SampleType::UInt32;  return true;
    case NIFTI_TYPE_INT64:   type = SampleType::Int64;   return true;
    case NIFTI_TYPE_UINT64:  type = SampleType::UInt64;  return true;
    case NIFTI_TYPE_FLOAT32: type = SampleType::Float32; return true;
    case NIFTI_TYPE_FLOAT64: type = SampleType::Float64; return true;
    default:                 return false;
    }
}
// clang-format on

// The library finds a file's header and samples by its name's ending (in either case).
bool hasNiftiName(const std::string& path) {
    for (const char* end : {".nii", ".nii.gz", ".hdr", ".hdr.gz"}) {
        const std::size_t n = std::strlen(end);
        if (path.size() > n && strcasecmp(path.c_str() + path.size() - n, end) == 0) {
            return true;
        }
    }
    return false;
}

// How many bytes a gzip or plain file decodes to, up to `most`: what tells a header cut
// short from one the library refused for another reason.
std::int64_t decodedLength(const std::string& path, std::int64_t most) {
    int fd = -1;
    if (!openRegularFile(path, fd).empty()) {
        return -1;
    }
    gzFile stream = gzdopen(fd, "rb");
    if (stream == nullptr) {
        close(fd);
        return -1;
    }
    std::vector<char> buffer(std::size_t(most), '\0');
    const int got = gzread(stream, buffer.data(), unsigned(most));
    gzclose(stream);
    return got;
}

// The checks of the header's own fields; `frames` is set to the number of volumes.
std::string checkFields(const HeaderFields& fields, const VolumeSelection& selection,
                        std::int64_t& frames) {
    const std::int64_t* dim = fields.dim;
    if (dim[0] < 1 || dim[0] > 7) {
        return "dim[0] is " + std::to_string(dim[0]) + ", not a number of dimensions from 1 to 7";
    }
    for (int i = 1; i <= dim[0]; ++i) {
        if (dim[i] < 1) {
            return "dim[" + std::to_string(i) + "] is " + std::to_string(dim[i]) +
                   ", not a size of at least 1";
        }
    }
    if (dim[0] < 3) {
        return std::to_string(dim[0]) + "-dimensional, not three- or four-dimensional";
    }
    if (dim[0] >= 5 && dim[5] > 1) {
        return "dim[5] is " + std::to_string(dim[5]) +
               ": several values a sample (vectors, RGB, ...) are not read, scalars only";
    }
    for (int i = 6; i <= dim[0]; ++i) {
        if (dim[i] > 1) {
            return "dim[" + std::to_string(i) + "] is " + std::to_string(dim[i]) +
                   ": more than four dimensions are not read";
        }
    }
    SampleType type = SampleType::UInt8;
    if (!sampleTypeOf(fields.datatype, type)) {
        std::string name = nifti_datatype_to_string(fields.datatype);
        if (name == "DT_UNKNOWN") {
            return "datatype " + std::to_string(fields.datatype) + " is not a NIfTI datatype";
        }
        if (name.rfind("NIFTI_TYPE_", 0) == 0) {
            name.erase(0, std::strlen("NIFTI_TYPE_"));
        }
        return "datatype " + name + " (" + std::to_string(fields.datatype) +
               ") is not supported (only integers and floating-point numbers are)";
    }
    const double offset = fields.voxOffset;
    const double leastOffset = fields.version == 1 ? 352.0 : 544.0;
    if (!std::isfinite(offset) || offset < 0.0 || offset != std::floor(offset) || offset > 0x1p62) {
        return "vox_offset " + shortNumber(offset) + " is not a byte offset";
    }
    if (fields.singleFile && offset < leastOffset) {
        return "vox_offset " + shortNumber(offset) + " lies within the header (the samples of a " +
               "single NIfTI-" + std::to_string(fields.version) + " file start at byte " +
               shortNumber(leastOffset) + " or later)";
    }
    if (fields.slope != 0.0 && std::isfinite(fields.slope) && !std::isfinite(fields.intercept)) {
        return "scl_inter is " + shortNumber(fields.intercept) + ", not a finite number";
    }
    frames = dim[0] >= 4 ? dim[4] : 1;
    if (selection.frame < 0 || selection.frame >= frames) {
        return "--frame " + std::to_string(selection.frame) + ": the file holds " +
               std::to_string(frames) +
               (frames == 1 ? " volume (frame 0)" : " volumes (frames 0 to ") +
               (frames == 1 ? "" : std::to_string(frames - 1) + ")");
    }
    return "";
}

// The header as the library reads and byte-swaps it, its fields, and the image the
// library makes of it once they are checked (its matrices, its data file's name): the
// library's own read of a whole image would go on to the extensions, whose sizes the
// file gives, allocating what they claim.
template <typename H> struct RawHeader {
    H* header = nullptr;
    ~RawHeader() { std::free(header); }
};

std::string readFields(const std::string& path, const VolumeSelection& selection,
                       HeaderFields& fields, std::int64_t& frames, bool& swapped, Image& image) {
    int version = 0;
    void* probe = nifti_read_header(path.c_str(), &version, 0);
    std::free(probe);
    int swap = 0;
    RawHeader<nifti_1_header> one;
    RawHeader<nifti_2_header> two;
    if (version == 1) {
        one.header = nifti_read_n1_hdr(path.c_str(), &swap, 0);
        if (one.header != nullptr) {
            fieldsOf(*one.header, 1, fields);
        }
    } else if (version == 2) {
        two.header = nifti_read_n2_hdr(path.c_str(), &swap, 0);
        if (two.header != nullptr) {
            fieldsOf(*two.header, 2, fields);
        }
    }
    if (one.header != nullptr || two.header != nullptr) {
        std::string reason = checkFields(fields, selection, frames);
        if (!reason.empty()) {
            return reason;
        }
        image.reset(one.header != nullptr ? nifti_convert_n1hdr2nim(*one.header, path.c_str())
                                          : nifti_convert_n2hdr2nim(*two.header, path.c_str()));
        swapped = swap != 0;
        return image && image->iname != nullptr ? "" : "the NIfTI library refuses its header";
    }
    const std::int64_t held = decodedLength(path, 540);
    if (held >= 0 && held < 348) {
        return "truncated NIfTI header: the file holds " + std::to_string(held) +
               " bytes of the 348 a NIfTI-1 header takes";
    }
    if (held >= 0 && held < 540 && version != 1) {
        return "truncated NIfTI header: the file holds " + std::to_string(held) +
               " bytes of the 540 a NIfTI-2 header takes";
    }
    return "the NIfTI library cannot read its header";
}

// Everything a read takes from the header, checked.
struct Header {
    HeaderFields fields;
    Image image;
    SampleType type = SampleType::UInt8;
    std::int64_t size[3] = {0, 0, 0};
    std::int64_t frames = 1;
    // Bytes of one volume, from the first sample of the data file.
    std::int64_t volumeBytes = 0;
    std::int64_t offset = 0;
    double axes[3][3] = {};
    double origin[3] = {0.0, 0.0, 0.0};
    std::string frameSource;
    // The file's bytes are in the other order than this machine's.
    bool swapped = false;
    // The file that holds the samples: the header's own, or the .img beside it.
    std::string dataPath;
};

// The world frame as the standard defines it, from the library's matrices: the sform where
// its code is set, else the qform (qfac honoured), else pixdim alone with no origin.
void worldFrame(const nifti_image& image, Header& header) {
    const nifti_dmat44* m = &image.qto_xyz;
    header.frameSource = "pixdim (method 1)";
    if (image.sform_code > 0) {
        m = &image.sto_xyz;
        header.frameSource = "sform";
    } else if (image.qform_code > 0) {
        header.frameSource = "qform";
    }
    for (int a = 0; a < 3; ++a) {
        for (int c = 0; c < 3; ++c) {
            header.axes[a][c] = m->m[c][a];
        }
        header.origin[a] = m->m[a][3];
    }
    if (image.sform_code <= 0 && image.qform_code <= 0) {
        for (int a = 0; a < 3; ++a) {
            header.origin[a] = 0.0;
        }
    }
}

std::string headerFolder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? "." : folder.string();
}

// Reads and checks the header of `path`, and finds the file that holds its samples.
std::string readHeader(const std::string& path, const VolumeAccess& access,
                       const VolumeSelection& selection, Header& header, bool heldWhole = true) {
    nifti_set_debug_level(0);
    int fd = -1;
    std::string reason = openRegularFile(path, fd);
    if (!reason.empty()) {
        return reason;
    }
    close(fd);
    if (!hasNiftiName(path)) {
        return "a NIfTI file, read only under a name that ends in .nii, .nii.gz, .hdr or "
               ".hdr.gz";
    }
    reason =
        readFields(path, selection, header.fields, header.frames, header.swapped, header.image);
    if (!reason.empty()) {
        return reason;
    }
    const nifti_image* image = header.image.get();
    sampleTypeOf(image->datatype, header.type);
    for (int a = 0; a < 3; ++a) {
        header.size[a] = image->dim[a + 1];
    }
    worldFrame(*image, header);
    reason = checkLattice(header.size, header.type, header.axes, header.origin, heldWhole);
    if (!reason.empty()) {
        return reason;
    }
    header.volumeBytes = header.size[0] * header.size[1] * header.size[2] *
                         std::int64_t(sampleTypeSize(header.type));
    header.offset = image->iname_offset;
    if (header.frames >
        (std::numeric_limits<std::int64_t>::max() - header.offset) / header.volumeBytes) {
        return std::to_string(header.frames) + " volumes of " + std::to_string(header.volumeBytes) +
               " bytes: more than any file holds";
    }
    header.dataPath = image->iname;
    if (header.dataPath != path) {
        std::string folderReason;
        const std::string folder = resolvedFolder(headerFolder(path), folderReason);
        if (!folderReason.empty()) {
            return folderReason;
        }
        struct stat status {};
        if (stat(header.dataPath.c_str(), &status) != 0 && errno == ENOENT) {
            return "its samples' file " + quotedName(header.dataPath) +
                   " is missing (a .hdr is read with the .img beside it)";
        }
        reason = checkDataFile(header.dataPath, folder, access, 0);
    }
    return reason;
}

bool gzipFile(int fd) {
    unsigned char magic[2] = {};
    return pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// The bytes the samples' file must hold: the header claims every volume it counts.
std::int64_t claimedBytes(const Header& header) {
    return header.offset + header.frames * header.volumeBytes;
}

std::string checkRawLength(const Header& header, int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return std::string("cannot read: ") + std::strerror(errno);
    }
    const std::int64_t claimed = claimedBytes(header);
    const std::int64_t size = status.st_size;
    const std::int64_t held = size > header.offset ? size - header.offset : 0;
    if (size < claimed) {
        return "truncated data: " + std::to_string(held) + " bytes of samples, the header needs " +
               std::to_string(claimed - header.offset);
    }
    if (size > claimed) {
        return std::to_string(held) + " bytes of samples, more than the " +
               std::to_string(claimed - header.offset) + " the header claims";
    }
    return "";
}

// Decodes up to `bytes` bytes of `stream` into `out` (or drops them where `out` is null);
// returns how many it got.
std::int64_t decode(gzFile stream, unsigned char* out, std::int64_t bytes) {
    std::vector<unsigned char> scratch(out == nullptr ? 1 << 16 : 0);
    std::int64_t done = 0;
    while (done < bytes) {
        const std::int64_t piece = std::min<std::int64_t>(
            bytes - done, out == nullptr ? std::int64_t(scratch.size()) : 1 << 30);
        const int got =
            gzread(stream, out == nullptr ? scratch.data() : out + done, unsigned(piece));
        if (got <= 0) {
            break;
        }
        done += got;
    }
    return done;
}

// The gzip samples of the chosen volume, decoded by zlib; the whole stream is decoded, so
// that one that ends early or goes on past what the header claims is refused.
std::string readGzip(const Header& header, std::int64_t frame, int fd, Samples& samples) {
    const int copy = dup(fd);
    gzFile stream = copy >= 0 && lseek(copy, 0, SEEK_SET) == 0 ? gzdopen(copy, "rb") : nullptr;
    if (stream == nullptr) {
        if (copy >= 0) {
            close(copy);
        }
        return "cannot read the gzip data";
    }
    gzbuffer(stream, 1 << 17);
    auto pages = std::make_shared<SampleMemory>(std::size_t(header.volumeBytes));
    if (pages->data() == nullptr) {
        gzclose(stream);
        return "not enough memory for the " +
               std::to_string(header.volumeBytes / std::int64_t(sampleTypeSize(header.type))) +
               " samples (" + std::to_string(header.volumeBytes) + " bytes)";
    }
    const std::int64_t before = header.offset + frame * header.volumeBytes;
    const std::int64_t claimed = claimedBytes(header);
    std::int64_t done = decode(stream, nullptr, before);
    if (done == before) {
        done += decode(stream, static_cast<unsigned char*>(pages->data()), header.volumeBytes);
    }
    if (done == before + header.volumeBytes) {
        done += decode(stream, nullptr, claimed - done);
    }
    unsigned char extra = 0;
    const bool more = done == claimed && gzread(stream, &extra, 1) > 0;
    int error = Z_OK;
    gzerror(stream, &error);
    gzclose(stream);
    if (more) {
        return "the gzip data holds more than the " + std::to_string(claimed) +
               " bytes the header claims";
    }
    if (done < claimed) {
        return std::string(error == Z_DATA_ERROR ? "corrupted" : "truncated") +
               " gzip data: it decodes to " + std::to_string(done) + " bytes, the header claims " +
               std::to_string(claimed);
    }
    if (error != Z_OK && error != Z_BUF_ERROR) {
        return "corrupted gzip data after the samples";
    }
    samples.data = pages->data();
    samples.owner = std::move(pages);
    return "";
}

void describe(const Header& header, bool gzip, VolumeSelection const& selection,
              VolumeContents& contents) {
    VolumeInfo& info = contents.info;
    info.format = header.fields.version == 2 ? "NIfTI-2" : "NIfTI-1";
    info.type = sampleTypeName(header.type);
    info.encoding = gzip ? "gzip" : "raw";
    const bool big = (nifti_short_order() == mostSignificantFirst) != header.swapped;
    info.endian = sampleTypeSize(header.type) == 1 ? "" : big ? "big" : "little";
    info.space = "RAS";
    info.frameSource = header.frameSource;
    for (int a = 0; a < 3; ++a) {
        info.size[a] = header.size[a];
        info.spacing[a] = vectorLength(header.axes[a]);
        info.origin[a] = header.origin[a];
    }
    if (header.frames > 1) {
        info.notes.push_back("frame " + std::to_string(selection.frame) + " of " +
                             std::to_string(header.frames) + " taken");
    }
    indexLattice(header.size, header.axes, header.origin, contents.geometry);
}

// The samples' byte order and scale, and the volume's description, as a read gives them.
void scaleAndDescribe(const Header& header, bool gzip, const VolumeSelection& selection,
                      VolumeContents& contents, Samples& samples) {
    samples.swapBytes = sampleTypeSize(header.type) > 1 && header.swapped;
    const double slope = header.fields.slope;
    const double intercept = header.fields.intercept;
    if (slope != 0.0 && std::isfinite(slope) && !(slope == 1.0 && intercept == 0.0)) {
        samples.slope.assign(1, slope);
        samples.intercept.assign(1, intercept);
        contents.info.notes.push_back("values scaled by scl_slope " + shortNumber(slope) +
                                      " and scl_inter " + shortNumber(intercept));
    }
    describe(header, gzip, selection, contents);
}

std::string readLocked(const std::string& path, const VolumeAccess& access,
                       const VolumeSelection& selection, VolumeContents& contents) {
    Header header;
    std::string reason = readHeader(path, access, selection, header);
    if (!reason.empty()) {
        return reason;
    }
    Closer data;
    reason = openRegularFile(header.dataPath, data.fd);
    if (!reason.empty()) {
        return reason;
    }
    auto samples = std::make_shared<Samples>();
    samples->type = header.type;
    samples->planeSize = header.size[0] * header.size[1];
    samples->planes = header.size[2];
    const bool gzip = gzipFile(data.fd);
    if (gzip) {
        reason = readGzip(header, selection.frame, data.fd, *samples);
    } else {
        reason = checkRawLength(header, data.fd);
        std::shared_ptr<const MappedRange> range;
        if (reason.empty()) {
            reason = MappedRange::map(data.fd, header.offset + selection.frame * header.volumeBytes,
                                      header.volumeBytes, range);
        }
        if (reason.empty()) {
            samples->data = range->data();
            samples->owner = std::move(range);
        }
    }
    if (!reason.empty()) {
        return reason;
    }
    scaleAndDescribe(header, gzip, selection, contents, *samples);
    contents.samples = std::move(samples);
    return "";
}

// Where the samples of the volume `selection` names lie, with every check of a read but
// the volume's limits.
std::string sourceLocked(const std::string& path, const VolumeAccess& access,
                         const VolumeSelection& selection, VolumeContents& contents,
                         SampleSource& source) {
    Header header;
    std::string reason = readHeader(path, access, selection, header, false);
    if (!reason.empty()) {
        return reason;
    }
    Closer data;
    reason = openRegularFile(header.dataPath, data.fd);
    if (!reason.empty()) {
        return reason;
    }
    const bool gzip = gzipFile(data.fd);
    if (!gzip) {
        reason = checkRawLength(header, data.fd);
        if (!reason.empty()) {
            return reason;
        }
    }
    Samples& layout = source.layout;
    layout.type = header.type;
    layout.planeSize = header.size[0] * header.size[1];
    layout.planes = header.size[2];
    scaleAndDescribe(header, gzip, selection, contents, layout);
    const std::int64_t before = header.offset + selection.frame * header.volumeBytes;
    if (gzip) {
        source.encoding = SourceEncoding::ZlibGzip;
        source.start = 0;
        source.skip = before;
        source.claimed = claimedBytes(header);
    } else {
        source.encoding = SourceEncoding::Raw;
        source.start = before;
        source.dataStart = header.offset;
        source.dataBytes = header.frames * header.volumeBytes;
    }
    source.file = OwnedFd(std::exchange(data.fd, -1));
    return "";
}

} // namespace

std::string readNifti(const std::string& path, const VolumeAccess& access,
                      const VolumeSelection& selection, VolumeContents& contents) {
    const std::lock_guard<std::mutex> hold(niftiLock);
    return readLocked(path, access, selection, contents);
}

std::string niftiSampleSource(const std::string& path, const VolumeAccess& access,
                              const VolumeSelection& selection, VolumeContents& contents,
                              SampleSource& source) {
    const std::lock_guard<std::mutex> hold(niftiLock);
    return sourceLocked(path, access, selection, contents, source);
}

std::string niftiFiles(const std::string& path, const VolumeAccess& access,
                       const VolumeSelection& selection, std::vector<std::string>& files) {
    const std::lock_guard<std::mutex> hold(niftiLock);
    Header header;
    std::string reason = readHeader(path, access, selection, header);
    if (!reason.empty()) {
        return reason;
    }
    Closer data;
    reason = openRegularFile(header.dataPath, data.fd);
    if (reason.empty() && !gzipFile(data.fd)) {
        reason = checkRawLength(header, data.fd);
    }
    if (reason.empty()) {
        files.assign(1, path);
        if (header.dataPath != path) {
            files.push_back(header.dataPath);
        }
    }
    return reason;
}
