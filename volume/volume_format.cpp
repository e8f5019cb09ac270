// Telling a volume's format by its first bytes. gzip-compressed files are looked into
// with zlib, since NIfTI is often kept as .nii.gz.
#include "volume/volume_format.h"

#include "volume/input_policy.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The most bytes any format's magic needs: a NIfTI-1 header is 348 bytes with its
// magic at 344, NIfTI-2 has it at 4, DICOM's "DICM" is at 128.
constexpr std::size_t sniffBytes = 352;

// Builds the number from single bytes, so neither this machine's byte order nor the alignment of
// `b` matters; four bytes must be readable. The bytes 5C 01 00 00 give 348 read as little-endian
// and 1543569408 as big-endian.
std::int32_t int32At(const unsigned char* b, bool big) {
    const std::uint32_t v = big ? std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                      std::uint32_t(b[2]) << 8 | std::uint32_t(b[3])
                                : std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 |
                                      std::uint32_t(b[1]) << 8 | std::uint32_t(b[0]);
    return static_cast<std::int32_t>(v);
}

// Returns true for either NIfTI version. A false return with `analyze` set means a header of the
// right size without the NIfTI magic. Each call resets `analyze`, so it speaks only for the last
// buffer tested.
bool niftiHeader(const unsigned char* b, std::size_t n, bool& analyze) {
    analyze = false;
    if (n < 4) {
        return false;
    }
    // The header starts with its own size in the byte order of the file, which is not known yet,
    // so both readings are tried.
    const std::int32_t little = int32At(b, false);
    const std::int32_t big = int32At(b, true);
    // Comparing four bytes takes in the literal's closing zero, so the magic must be followed by a
    // zero byte.
    if ((little == 540 || big == 540) && n >= 8 &&
        (std::memcmp(b + 4, "n+2", 4) == 0 || std::memcmp(b + 4, "ni2", 4) == 0)) {
        return true;
    }
    if (little == 348 || big == 348) {
        if (n >= 348 &&
            (std::memcmp(b + 344, "n+1", 4) == 0 || std::memcmp(b + 344, "ni1", 4) == 0)) {
            return true;
        }
        // Analyze 7.5 shares the 348-byte header but has no magic, so it is recognised only by
        // what is absent, and only when the whole header was read.
        analyze = n >= 348;
    }
    return false;
}

// The keys a MetaImage header's first line may start with.
bool metaImageHeader(const unsigned char* b, std::size_t n) {
    static const char* const keys[] = {"ObjectType",
                                       "NDims",
                                       "Comment",
                                       "ObjectSubType",
                                       "TransformType",
                                       "Name",
                                       "ID",
                                       "ParentID",
                                       "CompressedData",
                                       "BinaryData",
                                       "BinaryDataByteOrderMSB",
                                       "ElementByteOrderMSB",
                                       "DimSize",
                                       "ElementType"};
    for (const char* key : keys) {
        const std::size_t length = std::strlen(key);
        // At least one byte must follow the key, which also keeps the comparison inside the `n`
        // bytes.
        if (n <= length || std::memcmp(b, key, length) != 0) {
            continue;
        }
        std::size_t i = length;
        while (i < n && (b[i] == ' ' || b[i] == '\t')) {
            ++i;
        }
        // Without an equals sign the search goes on, since one key may begin another:
        // "BinaryDataByteOrderMSB =" first matches "BinaryData", fails here on the "B", and is
        // found by its own entry.
        if (i < n && b[i] == '=') {
            return true;
        }
    }
    return false;
}

} // namespace

const char* volumeFormatName(VolumeFormat format) {
    switch (format) {
    case VolumeFormat::Nrrd:
        return "NRRD";
    case VolumeFormat::Nifti:
        return "NIfTI";
    case VolumeFormat::Analyze:
        return "Analyze 7.5";
    case VolumeFormat::Dicom:
    case VolumeFormat::DicomFolder:
        return "DICOM";
    case VolumeFormat::Tiff:
        return "TIFF";
    case VolumeFormat::MetaImage:
        return "MetaImage";
    }
    return "unknown";
}

// Returns "" with `format` set, or a reason with `format` left as it was.
std::string detectVolumeFormat(const std::string& path, VolumeFormat& format) {
    struct stat status {};
    // A failed stat is not reported here: openRegularFile gets the path next and supplies the
    // reason.
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        format = VolumeFormat::DicomFolder;
        return "";
    }
    int fd = -1;
    std::string reason = openRegularFile(path, fd);
    if (!reason.empty()) {
        return reason;
    }
    unsigned char head[sniffBytes] = {};
    std::size_t n = 0;
    // A read may deliver fewer bytes than asked, so it repeats until the buffer is full or the
    // file ends; `n` counts the bytes that are real.
    while (n < sizeof head) {
        const ssize_t got = read(fd, head + n, sizeof head - n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            close(fd);
            return std::string("cannot read: ") + std::strerror(error);
        }
        if (got == 0) {
            break;
        }
        n += std::size_t(got);
    }
    if (n == 0) {
        close(fd);
        return "empty file, not a volume";
    }
    // A gzip stream: what it starts with once decompressed.
    unsigned char inner[sniffBytes] = {};
    std::size_t innerBytes = 0;
    const bool gzip = n >= 2 && head[0] == 0x1f && head[1] == 0x8b;
    if (gzip) {
        // gzclose closes the descriptor it was given, so zlib gets a duplicate. Both share one
        // file offset, which the reads above moved, hence the seek back to the start.
        const int copy = dup(fd);
        gzFile stream = copy >= 0 && lseek(copy, 0, SEEK_SET) == 0 ? gzdopen(copy, "rb") : nullptr;
        if (stream == nullptr) {
            if (copy >= 0) {
                close(copy);
            }
        } else {
            const int got = gzread(stream, inner, sizeof inner);
            // A failed decompression returns -1 and counts as no bytes, which niftiHeader rejects.
            innerBytes = got > 0 ? std::size_t(got) : 0;
            gzclose(stream);
        }
    }
    close(fd);

    bool analyze = false;
    if (n >= 7 && std::memcmp(head, "NRRD000", 7) == 0) {
        format = VolumeFormat::Nrrd;
        return "";
    }
    // Only NIfTI and Analyze are looked for inside gzip. The second call's reset of `analyze`
    // loses nothing, as a head starting 1F 8B never reads as 348.
    if (niftiHeader(head, n, analyze) || (gzip && niftiHeader(inner, innerBytes, analyze))) {
        format = VolumeFormat::Nifti;
        return "";
    }
    if (analyze) {
        format = VolumeFormat::Analyze;
        return "";
    }
    if (n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) {
        format = VolumeFormat::Dicom;
        return "";
    }
    // Both byte orders of classic TIFF (42, "*") and BigTIFF (43, "+"). The zero bytes inside rule
    // out a string comparison.
    if (n >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0 ||
                   std::memcmp(head, "II+\0", 4) == 0 || std::memcmp(head, "MM\0+", 4) == 0)) {
        format = VolumeFormat::Tiff;
        return "";
    }
    if (metaImageHeader(head, n)) {
        format = VolumeFormat::MetaImage;
        return "";
    }
    // The samples of a .hdr/.img pair hold no header of their own.
    for (const char* end : {".img", ".img.gz"}) {
        // Reached only when no content test matched, so the name affects just the message. For
        // "brain.IMG" the comparison starts at 9 - 4 = 5 and ignores case.
        const std::size_t length = std::strlen(end);
        if (path.size() > length && strcasecmp(path.c_str() + path.size() - length, end) == 0) {
            return "the samples of a .hdr/.img pair, without their header: give the .hdr";
        }
    }
    if (gzip) {
        return "not a volume file: a gzip stream that holds no NIfTI header";
    }
    return "not a volume file (NRRD, NIfTI, DICOM, TIFF or MetaImage)";
}
