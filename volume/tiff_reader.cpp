// Multi-page grayscale TIFF files (a stack of slices, one a page) read with libtiff.
// Every page's tags are checked against the first page's, and every strip's or tile's
// place against the file's size, before any memory is asked for the samples; libtiff
// decodes them, strip by strip or tile by tile, and its own messages are kept off
// the terminal. The spacing comes from the resolution tags and, across the slices,
// from the OME-XML or ImageJ description of the first page.
#include "volume/readers.h"

#include "volume/volume_contents.h"

#include <expat.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libtiff's messages go nowhere: each read says why it failed in its own words.
int quiet(TIFF*, void*, const char*, const char*, va_list) {
    // Non-zero tells libtiff the message is dealt with, so it does not pass it on to the global
    // handler.
    return 1;
}

// The global handlers belong to the whole process, so they are cleared once, however many reads
// start at the same time. The handlers openTiff sets cover one open file; these cover what libtiff
// reports outside of one.
void silenceGlobalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

// TIFFClose also closes the descriptor the file was opened on, so once openTiff has succeeded
// nothing else may close it.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The most memory libtiff may take at once for its own buffers (a strip's compressed
// bytes, a tile): a volume's largest, since a single strip may hold a whole page.
constexpr tmsize_t largestLibraryAllocation = tmsize_t(maxVolumeBytes);

// Opens `path` under the input policy and hands the descriptor to libtiff, which
// then owns it. "" or the reason.
std::string openTiff(const std::string& path, TiffPtr& tif, std::int64_t& fileSize) {
    silenceGlobalHandlers();
    int fd = -1;
    std::string reason = openRegularFile(path, fd);
    if (!reason.empty()) {
        return reason;
    }
    // The size comes from the open descriptor rather than from the path, so it is that of the very
    // file libtiff reads even if the path is replaced meanwhile. checkStriles measures every strip
    // and tile against it.
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        return std::string("cannot open: ") + std::strerror(error);
    }
    fileSize = std::int64_t(status.st_size);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        close(fd);
        return "not enough memory to read it";
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, largestLibraryAllocation);
    // "m": read, not map: a file cut short while mapped would end the process.
    tif.reset(TIFFFdOpenExt(fd, path.c_str(), "rm", options));
    // libtiff has taken over the settings by the time the open returns, so the options are freed
    // whether it succeeded or not.
    TIFFOpenOptionsFree(options);
    if (!tif) {
        // libtiff closes nothing it has not opened.
        close(fd);
        return "not a readable TIFF file: its header or first page is damaged";
    }
    return "";
}

// What one page is: all pages of a volume must agree on it.
struct Page {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    std::uint16_t samplesPerPixel = 1;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    bool tiled = false;
    // Set for pages in strips alone, as the two tile sizes are for tiled ones; the other layout's
    // fields stay 0, so code must look at `tiled` before it divides by any of them.
    std::uint32_t rowsPerStrip = 0;
    std::uint32_t tileWidth = 0;
    std::uint32_t tileHeight = 0;
};

// Pages are counted from 0 in the code and from 1 in messages: index 0 gives "page 1".
std::string pageName(std::int64_t page) {
    return "page " + std::to_string(page + 1);
}

// Serves messages as well as the volume's description, so it must give a name even for a scheme
// libtiff does not know: with no codec registered under 60000 the result is "compression 60000".
std::string compressionName(std::uint16_t compression) {
    if (compression == COMPRESSION_NONE) {
        return "raw";
    }
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    std::string name =
        codec != nullptr ? codec->name : "compression " + std::to_string(compression);
    // std::tolower is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char.
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// The sample type of a page, or the reason it has none.
std::string sampleTypeOf(const Page& page, SampleType& type) {
    // Whole bytes are a condition of the rest of the reader, which works out sizes as bits / 8:
    // 12-bit samples would come out as one byte each. `type` is left alone when the page is
    // refused.
    const std::uint16_t bits = page.bits;
    if (bits != 8 && bits != 16 && bits != 32 && bits != 64) {
        return std::to_string(bits) + "-bit samples (8, 16, 32 or 64 bits are read)";
    }
    switch (page.format) {
    case SAMPLEFORMAT_UINT:
        type = bits == 8    ? SampleType::UInt8
               : bits == 16 ? SampleType::UInt16
               : bits == 32 ? SampleType::UInt32
                            : SampleType::UInt64;
        return "";
    case SAMPLEFORMAT_INT:
        type = bits == 8    ? SampleType::Int8
               : bits == 16 ? SampleType::Int16
               : bits == 32 ? SampleType::Int32
                            : SampleType::Int64;
        return "";
    case SAMPLEFORMAT_IEEEFP:
        if (bits == 32 || bits == 64) {
            type = bits == 32 ? SampleType::Float32 : SampleType::Float64;
            return "";
        }
        return std::to_string(bits) + "-bit floating-point samples (32 or 64 bits are read)";
    default:
        return "sample format " + std::to_string(page.format) +
               " (only integers and floating-point numbers are read)";
    }
}

// The current page's tags, checked on their own.
std::string readPage(TIFF* tif, Page& page) {
    // The Defaulted calls fill in the standard's value for a missing tag, such as 1 bit a sample,
    // which sampleTypeOf then refuses. A width or height that is not set stays 0 and is refused
    // further down.
    TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGELENGTH, &page.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &page.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page.samplesPerPixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &page.compression);
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric) != 1) {
        page.photometric = PHOTOMETRIC_MINISBLACK;
    }
    page.tiled = TIFFIsTiled(tif) != 0;
    if (page.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &page.tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &page.tileHeight);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &page.rowsPerStrip);
        // A missing tag defaults to 4294967295 rows, meaning one strip for the whole page; on a
        // page of 100 rows the clamp makes that 100. A stored 0 becomes 1, so that the strip
        // counts worked out from it never divide by zero.
        page.rowsPerStrip = std::min(std::max<std::uint32_t>(page.rowsPerStrip, 1), page.height);
    }
    // With one sample a pixel it makes no difference whether channels are interleaved or in
    // separate planes, so the planar layout is not looked at. Accepting more samples would mean
    // handling it in checkStriles and readPlane too.
    if (page.samplesPerPixel != 1) {
        return std::to_string(page.samplesPerPixel) +
               " samples per pixel (RGB or multi-channel): only grayscale pages are read";
    }
    if (page.photometric == PHOTOMETRIC_PALETTE) {
        return "palette colour: only grayscale pages are read";
    }
    if (page.photometric != PHOTOMETRIC_MINISBLACK && page.photometric != PHOTOMETRIC_MINISWHITE) {
        return "photometric interpretation " + std::to_string(page.photometric) +
               ": only grayscale pages are read";
    }
    SampleType type = SampleType::UInt8;
    std::string reason = sampleTypeOf(page, type);
    if (!reason.empty()) {
        return reason;
    }
    // Asked before any decoding, so that a codec left out of this libtiff is reported as such and
    // not as corrupted data.
    if (page.compression != COMPRESSION_NONE && TIFFIsCODECConfigured(page.compression) == 0) {
        return compressionName(page.compression) + " compression, which this libtiff cannot decode";
    }
    if (page.width == 0 || page.height == 0) {
        return std::to_string(page.width) + " x " + std::to_string(page.height) + " pixels";
    }
    if (page.tiled) {
        // A tile is read whole, so one far larger than its page would cost memory the
        // samples do not: a tile is at most the page rounded up to the tiles' multiple
        // of 16 along each side, or 256 x 256 pixels.
        const auto roundUp = [](std::uint64_t n) { return (n + 15) / 16 * 16; };
        // A page 100 pixels wide rounds up to (100 + 15) / 16 * 16 = 112, so tiles up to 112 wide
        // fit. On a 100 x 100 page a 256 x 256 tile does not fit but passes as small, with exactly
        // 65536 pixels; one of 512 x 512 is refused.
        const bool fits =
            page.tileWidth <= roundUp(page.width) && page.tileHeight <= roundUp(page.height);
        const bool small = std::uint64_t(page.tileWidth) * page.tileHeight <= 256 * 256;
        if (page.tileWidth == 0 || page.tileHeight == 0 || (!fits && !small)) {
            return "tiles of " + std::to_string(page.tileWidth) + " x " +
                   std::to_string(page.tileHeight) + " pixels on a page of " +
                   std::to_string(page.width) + " x " + std::to_string(page.height);
        }
    }
    return "";
}

// Meant for pages that readPage has accepted: their sample type is known to exist, which is why
// the reason sampleTypeOf returns is dropped.
std::string describePage(const Page& page) {
    SampleType type = SampleType::UInt8;
    sampleTypeOf(page, type);
    return std::to_string(page.width) + " x " + std::to_string(page.height) + " " +
           sampleTypeName(type);
}

// Every strip or tile of the current page lies inside the file and, uncompressed,
// holds all of its bytes.
std::string checkStriles(TIFF* tif, const Page& page, std::int64_t fileSize, std::int64_t index) {
    const std::uint32_t count = page.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const char* kind = page.tiled ? "tile" : "strip";
    // The products are formed in 64 bits because the factors come straight from the file's 32-bit
    // tags: a width of 2^30 at 8 bytes a sample already passes 32 bits.
    const std::uint64_t rowBytes = std::uint64_t(page.width) * (page.bits / 8);
    const std::uint64_t tileBytes =
        std::uint64_t(page.tileWidth) * page.tileHeight * (page.bits / 8);
    std::uint64_t expectedCount = 0;
    if (page.tiled) {
        // Both divisions round up, as tiles at the right and bottom edges may be partly used. A
        // page of 100 x 50 with tiles of 64 x 32 needs (163 / 64) * (81 / 32) = 2 * 2 = 4 tiles.
        expectedCount = (std::uint64_t(page.width) + page.tileWidth - 1) / page.tileWidth *
                        ((std::uint64_t(page.height) + page.tileHeight - 1) / page.tileHeight);
    } else {
        // Rounded up for a short last strip: 100 rows at 30 a strip need 129 / 30 = 4 strips.
        expectedCount = (std::uint64_t(page.height) + page.rowsPerStrip - 1) / page.rowsPerStrip;
    }
    if (count < expectedCount) {
        return pageName(index) + " has " + std::to_string(count) + " " + kind +
               "s, its size needs " + std::to_string(expectedCount);
    }
    // Runs over the strips or tiles the pixels need, which are the ones readPlane decodes. A file
    // may list more than that; the surplus is neither checked nor read.
    for (std::uint32_t s = 0; s < expectedCount; ++s) {
        int failed = 0;
        // A returned 0 could be a stored value or a failed lookup, so failure is reported apart,
        // through the last argument.
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, s, &failed);
        int failedCount = 0;
        const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, s, &failedCount);
        const std::string which =
            kind + std::string(" ") + std::to_string(s + 1) + " of " + pageName(index);
        if (failed != 0 || failedCount != 0) {
            return "cannot find " + which + " in the file";
        }
        if (bytes == 0) {
            return which + " is empty";
        }
        // The offset is compared first so that the subtraction cannot wrap below zero, and the sum
        // of offset and length is not used because it could overflow. In a file of 1000 bytes, a
        // strip at 900 may take 100 bytes; 101 is refused.
        if (offset > std::uint64_t(fileSize) || bytes > std::uint64_t(fileSize) - offset) {
            return "truncated data: " + which + " takes bytes " + std::to_string(offset) + " to " +
                   std::to_string(offset + bytes) + ", the file has " + std::to_string(fileSize);
        }
        // How many bytes a compressed strip or tile ought to take cannot be told from its pixels;
        // for those, readPlane finds a shortfall when the decoded length comes out wrong.
        if (page.compression == COMPRESSION_NONE) {
            std::uint64_t needed = tileBytes;
            if (!page.tiled) {
                const std::uint64_t first = std::uint64_t(s) * page.rowsPerStrip;
                // The last strip holds the rows that are left: with 100 rows at 30 a strip, strip
                // index 3 starts at row 90 and needs min(30, 10) = 10 rows. Tiles are stored at
                // full size even at the edges, so they keep `tileBytes`.
                needed = std::min<std::uint64_t>(page.rowsPerStrip, page.height - first) * rowBytes;
            }
            if (bytes < needed) {
                return "truncated data: " + which + " holds " + std::to_string(bytes) +
                       " bytes of samples, its pixels need " + std::to_string(needed);
            }
        }
    }
    return "";
}

// Every page's tags against the first's, and its strips or tiles: the whole file's
// claims, checked before any sample is read.
std::string checkPages(TIFF* tif, std::int64_t fileSize, Page& first, std::int64_t& pages) {
    pages = 0;
    do {
        Page page;
        std::string reason = readPage(tif, page);
        if (!reason.empty()) {
            return pages == 0 ? reason : pageName(pages) + ": " + reason;
        }
        // Size, bit depth and sample format must match the first page. Compression and the strip
        // or tile layout may differ from page to page, so the code that decodes has to read the
        // tags of each page again.
        if (pages == 0) {
            first = page;
        } else if (page.width != first.width || page.height != first.height ||
                   page.bits != first.bits || page.format != first.format) {
            return pageName(pages) + " is " + describePage(page) + ", the first page " +
                   describePage(first) + ": the pages of a volume are all alike";
        }
        reason = checkStriles(tif, page, fileSize, pages);
        if (!reason.empty()) {
            return reason;
        }
        ++pages;
        // Past the most samples a volume may hold the lattice's check refuses the
        // file, whatever pages follow.
        if (pages * std::int64_t(first.width) * first.height > maxVolumeSamples ||
            TIFFLastDirectory(tif) != 0) {
            return "";
        }
        // libtiff has just said that another directory follows, so a failure here is damage and
        // not the end of the file. `pages` is already raised, so the message names the page that
        // could not be read.
        if (TIFFReadDirectory(tif) != 1) {
            return "cannot read " + pageName(pages) + ": its directory is damaged";
        }
    } while (true);
}

// Reads the current page into `plane` (width x height samples of `bytes` bytes).
std::string readPlane(TIFF* tif, const Page& page, std::int64_t index, unsigned char* plane,
                      std::vector<unsigned char>& tile) {
    // `index` serves the messages alone: the samples come from whichever directory is current in
    // `tif`, and `page` must be that directory's tags. `plane` needs room for width x height
    // samples.
    const std::size_t bytes = page.bits / 8;
    const std::size_t rowBytes = std::size_t(page.width) * bytes;
    if (!page.tiled) {
        const std::uint32_t count = (page.height + page.rowsPerStrip - 1) / page.rowsPerStrip;
        for (std::uint32_t s = 0; s < count; ++s) {
            // For 16-bit pages 100 wide and 100 high at 30 rows a strip, strip index 3 starts at
            // row 90: it is decoded to byte 90 * 200 = 18000 of the plane, and 10 rows or 2000
            // bytes are asked for.
            const std::uint32_t first = s * page.rowsPerStrip;
            const std::uint32_t rows = std::min(page.rowsPerStrip, page.height - first);
            const tmsize_t wanted = tmsize_t(rows * rowBytes);
            const tmsize_t got =
                TIFFReadEncodedStrip(tif, s, plane + std::size_t(first) * rowBytes, wanted);
            // libtiff returns -1 on an error and the number of bytes decoded otherwise, so one
            // comparison catches both a failure and a strip that ends early.
            if (got != wanted) {
                return "cannot decode strip " + std::to_string(s + 1) + " of " + pageName(index) +
                       " (" + compressionName(page.compression) + " data, truncated or corrupted)";
            }
        }
        return "";
    }
    const std::size_t tileRow = std::size_t(page.tileWidth) * bytes;
    const tmsize_t tileBytes = tmsize_t(tileRow * page.tileHeight);
    // The caller passes the same buffer for every page, so it is allocated again just when a page
    // has larger tiles than those before.
    tile.resize(std::size_t(tileBytes));
    for (std::uint32_t y = 0; y < page.height; y += page.tileHeight) {
        for (std::uint32_t x = 0; x < page.width; x += page.tileWidth) {
            const std::uint32_t t = TIFFComputeTile(tif, x, y, 0, 0);
            // Decoded into the side buffer and not straight into the plane, because a tile's rows
            // do not lie together in the plane and edge tiles carry padding that belongs to no
            // pixel.
            if (TIFFReadEncodedTile(tif, t, tile.data(), tileBytes) != tileBytes) {
                return "cannot decode tile " + std::to_string(t + 1) + " of " + pageName(index) +
                       " (" + compressionName(page.compression) + " data, truncated or corrupted)";
            }
            const std::uint32_t rows = std::min(page.tileHeight, page.height - y);
            // Cuts off the padding at the right edge: on a 16-bit page 100 wide with tiles of 64,
            // the tile at x = 64 gives min(64, 36) * 2 = 72 bytes a row. `rows` does the same at
            // the bottom.
            const std::size_t columns = std::min(page.tileWidth, page.width - x) * bytes;
            for (std::uint32_t r = 0; r < rows; ++r) {
                std::memcpy(plane + (std::size_t(y) + r) * rowBytes + std::size_t(x) * bytes,
                            tile.data() + std::size_t(r) * tileRow, columns);
            }
        }
    }
    return "";
}

// Millimetres per unit of a length unit as OME-XML and ImageJ spell them, as a
// factor or a divisor (whichever is exact): false for a unit that is not a length.
struct Unit {
    double multiply = 1.0;
    double divide = 1.0;
    // Dividing by 1000 rounds once, whereas 0.001 has no exact double and would add an error of
    // its own. 0.5 µm gives 0.5 * 1 / 1000 = 0.0005 mm. With the default members the value comes
    // back unchanged.
    double of(double value) const { return value * multiply / divide; }
};

// Names match whole and with their case, so "MM" is not found. On false `unit` is left as it was;
// readSpacing counts on this, as an ImageJ unit that is not known must go on converting by 1.
bool lengthUnit(const std::string& name, Unit& unit) {
    // ImageJ writes "micron", or µ escaped as "\u00B5m"; OME-XML "µm" in UTF-8.
    static const struct {
        const char* name;
        double multiply;
        double divide;
    } units[] = {
        {"mm", 1, 1},        {"millimeter", 1, 1},  {"millimetre", 1, 1}, {"cm", 10, 1},
        {"m", 1000, 1},      {"meter", 1000, 1},    {"µm", 1, 1000},      {"um", 1, 1000},
        {"micron", 1, 1000}, {"\\u00B5m", 1, 1000}, {"microns", 1, 1000}, {"nm", 1, 1e6},
        {"pm", 1, 1e9},      {"Å", 1, 1e7},         {"in", 25.4, 1},      {"inch", 25.4, 1}};
    for (const auto& u : units) {
        if (name == u.name) {
            unit.multiply = u.multiply;
            unit.divide = u.divide;
            return true;
        }
    }
    return false;
}

// What the OME-XML description says of the first image's pixels.
struct OmePixels {
    bool found = false;
    // PhysicalSizeX, Y and Z as the attributes spell them, with their units in `unit`. They stay
    // text so that readSpacing can tell an absent one (empty) from a malformed one and quote the
    // latter.
    std::string size[3];
    std::string unit[3];
    std::string sizeC;
    std::string sizeT;
    // SizeX, SizeY and SizeZ.
    std::string extent[3];
    // Counts every Image element, also those after the first Pixels, so that a description of
    // several images can be refused.
    int images = 0;
};

void omeStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& ome = *static_cast<OmePixels*>(data);
    // The parser is created without namespace handling, so a prefix arrives as part of the name:
    // "ome:Pixels" is compared as "Pixels".
    const char* colon = std::strrchr(name, ':');
    const std::string local = colon != nullptr ? colon + 1 : name;
    if (local == "Image") {
        ++ome.images;
        return;
    }
    if (local != "Pixels" || ome.found) {
        return;
    }
    ome.found = true;
    static const char* const axes[3] = {"X", "Y", "Z"};
    // expat passes the attributes as one array of name, value, name, value, closed by a null
    // pointer.
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
        const std::string key = a[0];
        for (int i = 0; i < 3; ++i) {
            if (key == std::string("PhysicalSize") + axes[i]) {
                ome.size[i] = a[1];
            } else if (key == std::string("PhysicalSize") + axes[i] + "Unit") {
                ome.unit[i] = a[1];
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (key == std::string("Size") + axes[i]) {
                ome.extent[i] = a[1];
            }
        }
        if (key == "SizeC") {
            ome.sizeC = a[1];
        } else if (key == "SizeT") {
            ome.sizeT = a[1];
        }
    }
}

// Parses the description as OME-XML with expat; false when it is not XML.
bool parseOme(const std::string& text, OmePixels& ome) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return false;
    }
    XML_SetUserData(parser, &ome);
    XML_SetElementHandler(parser, omeStart, nullptr);
    // The cast to int holds because readSpacing refuses descriptions over 64 << 20 = 67108864
    // bytes before it calls this. The final 1 marks the text as complete, so a document cut off in
    // the middle is an error.
    const bool parsed = XML_Parse(parser, text.data(), int(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    // XML without a Pixels element counts as not being OME-XML. On false `ome` may be partly
    // filled, so its fields are not to be used.
    return parsed && ome.found;
}

// A positive finite number spelt whole by `text`.
bool positiveNumber(const std::string& text, double& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so an older error would
    // otherwise look like its own.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // "0.5 mm" fails because parsing stops at the space, and "1e999" because errno reports the
    // range. strtod also accepts "inf" and "nan", which is what the test for a finite value is
    // for.
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value) && value > 0;
}

// A value from the description as a message shows it: a plain count as it is, any
// other text quoted and escaped.
std::string shownValue(const std::string& text) {
    // An empty text is not a count, so it is shown as a quoted name, as is "3a"; "3" is shown as
    // it stands.
    const bool count = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    return count ? text : quotedName(text);
}

// The value of `key=` in an ImageJ description (one "key=value" a line), or "".
std::string imageJValue(const std::string& text, const std::string& key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        // The key must open the line and be followed at once by "=", so "spacing" does not match a
        // line such as "xspacing=2". The first matching line wins, and an empty value looks the
        // same as a missing key.
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            return line.substr(key.size() + 1);
        }
        // Steps over the newline; after a last line without one, `at` ends up past the text and
        // the loop stops.
        at = end + 1;
    }
    return "";
}

// The spacing along the three axes in millimetres, where it came from, and the notes
// that say so. The first page is the current one.
std::string readSpacing(TIFF* tif, const std::int64_t size[3], double spacing[3],
                        VolumeInfo& info) {
    char* descriptionText = nullptr;
    std::string description;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &descriptionText) == 1 &&
        descriptionText != nullptr) {
        // The text belongs to libtiff and goes with the current directory, so it is copied.
        description = descriptionText;
    }
    // The description is parsed whole; OME-XML of a large plate runs to megabytes.
    constexpr std::size_t longestDescription = 64 << 20;
    if (description.size() > longestDescription) {
        return "its ImageDescription of " + std::to_string(description.size()) +
               " bytes is longer than the " + std::to_string(longestDescription) + " read";
    }
    static const char* const axisName[3] = {"x", "y", "z"};
    // Set once an axis has its spacing. Sources are tried in order of precedence, and a later one
    // passes over an axis already given; what is still false at the end gets a spacing of 1.
    bool given[3] = {false, false, false};
    std::string source[3];

    OmePixels ome;
    // The search spares other descriptions a run through the parser. One that contains "<OME" but
    // does not parse is not refused: the spacing is then looked for as in a file without OME-XML.
    const bool isOme = description.find("<OME") != std::string::npos && parseOme(description, ome);
    const bool isImageJ = !isOme && description.compare(0, 7, "ImageJ=") == 0;
    if (isOme) {
        if (ome.images > 1) {
            return "OME-XML describes " + std::to_string(ome.images) +
                   " images: only a file of one image is read";
        }
        // An attribute that is absent is empty and passes; one that is present must read exactly
        // "1".
        for (const auto& [count, what] : {std::pair{ome.sizeC, "channels"}, {ome.sizeT, "times"}}) {
            if (!count.empty() && count != "1") {
                return "OME-XML gives " + shownValue(count) + " " + what +
                       ": only one grayscale volume is read";
            }
        }
        // A file of a multi-file set holds some of the planes the XML describes.
        static const char* const extentName[3] = {"SizeX", "SizeY", "SizeZ"};
        static const char* const held[3] = {"pixels wide", "pixels high", "pages"};
        for (int a = 0; a < 3; ++a) {
            // Compared as text against the size in decimal, so no parsing is needed and anything
            // malformed differs from it. With 40 pages in the file, a SizeZ of "120" is refused.
            if (!ome.extent[a].empty() && ome.extent[a] != std::to_string(size[a])) {
                return "OME-XML gives " + std::string(extentName[a]) + " " +
                       shownValue(ome.extent[a]) + ", the file is " + std::to_string(size[a]) +
                       " " + held[a] + ": a part of a multi-file set is not read";
            }
        }
        for (int a = 0; a < 3; ++a) {
            double value = 0;
            if (ome.size[a].empty()) {
                continue;
            }
            if (!positiveNumber(ome.size[a], value)) {
                return "OME-XML's PhysicalSize" + std::string(1, char('X' + a)) + " " +
                       quotedName(ome.size[a]) + " is not a positive number";
            }
            // OME's own default unit is the micrometre.
            const std::string unitName = ome.unit[a].empty() ? "µm" : ome.unit[a];
            Unit unit;
            if (!lengthUnit(unitName, unit)) {
                return "OME-XML's PhysicalSize" + std::string(1, char('X' + a)) + "Unit " +
                       quotedName(unitName) + " is not a unit of length";
            }
            spacing[a] = unit.of(value);
            given[a] = true;
            source[a] = "OME-XML's PhysicalSize" + std::string(1, char('X' + a));
        }
    }
    Unit imageJUnit;
    bool imageJUnitKnown = false;
    if (isImageJ) {
        for (const char* key : {"channels", "frames"}) {
            const std::string count = imageJValue(description, key);
            if (!count.empty() && count != "1") {
                return "an ImageJ hyperstack of " + shownValue(count) + " " + key +
                       ": only one grayscale volume is read";
            }
        }
        const std::string unitName = imageJValue(description, "unit");
        // A missing unit is an empty name, which is in no table entry, so it counts as unknown.
        // `imageJUnit` then converts by 1, and a note further down tells the user.
        imageJUnitKnown = lengthUnit(unitName, imageJUnit);
        const std::string z = imageJValue(description, "spacing");
        double value = 0;
        if (!z.empty()) {
            if (!positiveNumber(z, value)) {
                return "ImageJ's spacing=" + quotedName(z) + " is not a positive number";
            }
            spacing[2] = imageJUnit.of(value);
            given[2] = true;
            source[2] = "ImageJ's spacing=";
        }
    }
    // x and y from the resolution tags (pixels per unit), where OME-XML gave none.
    std::uint16_t resolutionUnit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &resolutionUnit);
    const ttag_t resolutionTag[2] = {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION};
    for (int a = 0; a < 2; ++a) {
        float resolution = 0;
        // OME-XML's sizes go before the resolution tags. An axis that has neither is left for the
        // last loop.
        if (given[a] || TIFFGetField(tif, resolutionTag[a], &resolution) != 1) {
            continue;
        }
        if (!(std::isfinite(resolution) && resolution > 0)) {
            return std::string(a == 0 ? "XResolution" : "YResolution") + " " +
                   shortNumber(resolution) + " is not a positive number";
        }
        const double pixels = resolution;
        // The tags count pixels per unit, so the spacing is the unit's length over that count: 300
        // per inch gives 25.4 / 300 = 0.0847 mm, 400 per centimetre gives 10 / 400 = 0.025 mm.
        if (resolutionUnit == RESUNIT_INCH) {
            spacing[a] = 25.4 / pixels;
        } else if (resolutionUnit == RESUNIT_CENTIMETER) {
            spacing[a] = 10.0 / pixels;
        } else if (imageJUnitKnown) {
            // Without inch or centimetre the tag is in ImageJ's own unit: 2 pixels per micron give
            // 1 / 2 = 0.5 micron, or 0.0005 mm. A tag that does name inch or centimetre is taken
            // at its word, whatever ImageJ's unit.
            spacing[a] = imageJUnit.of(1.0 / pixels);
        } else {
            spacing[a] = 1.0 / pixels;
        }
        given[a] = true;
        source[a] = a == 0 ? "XResolution" : "YResolution";
    }
    // The sources are compared so that the note appears just when a resolution tag was really
    // used: with x and y both from OME-XML, the missing unit has changed nothing.
    const bool unitless =
        resolutionUnit == RESUNIT_NONE && !imageJUnitKnown &&
        ((given[0] && source[0] == "XResolution") || (given[1] && source[1] == "YResolution"));
    if (unitless) {
        info.notes.push_back("ResolutionUnit is none: x and y spacing taken as millimetres");
    }
    if (isImageJ && !imageJUnitKnown && given[2]) {
        const std::string unitName = imageJValue(description, "unit");
        info.notes.push_back(unitName.empty()
                                 ? "ImageJ gives no unit: its spacing taken as millimetres"
                                 : "ImageJ's unit=" + quotedName(unitName) +
                                       " is no length: its spacing taken as millimetres");
    }
    std::string frame;
    for (int a = 0; a < 3; ++a) {
        if (given[a]) {
            info.notes.push_back(std::string(axisName[a]) + " spacing " + shortNumber(spacing[a]) +
                                 " from " + source[a]);
            // Collects the sources in axis order, such as "XResolution, YResolution, ImageJ's
            // spacing=". It stays empty when all three axes fell back to 1.
            frame += (frame.empty() ? "" : ", ") + source[a];
        } else {
            spacing[a] = 1.0;
            info.notes.push_back(std::string(axisName[a]) + " spacing 1: the file gives none");
        }
    }
    info.frameSource = frame.empty() ? "sample indices (no spacings given)" : frame;
    return "";
}

// The checks that readTiff and tiffFiles have in common, so both refuse a file for the same
// reason. On success `tif` is open with the first page current, which readTiff's loop relies on.
// `info` may hold notes even when the file is refused.
std::string checkFile(const std::string& path, TiffPtr& tif, Page& first, std::int64_t& pages,
                      SampleType& type, double spacing[3], VolumeInfo& info) {
    std::int64_t fileSize = 0;
    std::string reason = openTiff(path, tif, fileSize);
    if (reason.empty()) {
        reason = checkPages(tif.get(), fileSize, first, pages);
    }
    if (!reason.empty()) {
        return reason;
    }
    sampleTypeOf(first, type);
    const std::int64_t size[3] = {first.width, first.height, pages};
    const double unit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const double zero[3] = {0, 0, 0};
    // Size and type are checked with unit axes before the description is parsed; the real spacing
    // is known only afterwards and goes through the same check at the end.
    reason = checkLattice(size, type, unit, zero);
    if (!reason.empty()) {
        return reason;
    }
    // checkPages has moved on through the file, while readSpacing takes its tags from the current
    // directory.
    if (TIFFSetDirectory(tif.get(), 0) != 1) {
        return "cannot go back to the first page";
    }
    reason = readSpacing(tif.get(), size, spacing, info);
    if (!reason.empty()) {
        return reason;
    }
    const double axes[3][3] = {{spacing[0], 0, 0}, {0, spacing[1], 0}, {0, 0, spacing[2]}};
    return checkLattice(size, type, axes, zero);
}

} // namespace

std::string readTiff(const std::string& path, const VolumeAccess&, const VolumeSelection& selection,
                     VolumeContents& contents) {
    // Frame 0 is let through, as it names the one volume there is.
    if (selection.frameGiven && selection.frame != 0) {
        return "--frame " + std::to_string(selection.frame) +
               ": a TIFF stack holds one volume only";
    }
    TiffPtr tif;
    Page first;
    std::int64_t pages = 0;
    SampleType type = SampleType::UInt8;
    double spacing[3] = {1, 1, 1};
    VolumeInfo& info = contents.info;
    std::string reason = checkFile(path, tif, first, pages, type, spacing, info);
    if (!reason.empty()) {
        return reason;
    }
    // These products come after checkFile has had the lattice checked, so nothing is allocated on
    // the word of tags that have not been examined.
    const std::size_t planeBytes = std::size_t(first.width) * first.height * (first.bits / 8);
    const std::size_t total = planeBytes * std::size_t(pages);
    SampleMemory memory(total);
    if (memory.data() == nullptr) {
        return "not enough memory for the " + std::to_string(total / (first.bits / 8)) +
               " samples (" + std::to_string(total) + " bytes)";
    }
    std::vector<unsigned char> tile;
    auto* bytes = static_cast<unsigned char*>(memory.data());
    for (std::int64_t k = 0; k < pages; ++k) {
        // Read again for each page, since the strip or tile layout and the compression may differ
        // from those in `first`. Plane k goes to byte k * planeBytes, so the slices follow the
        // order of the pages.
        Page page;
        reason = readPage(tif.get(), page);
        if (reason.empty()) {
            reason = readPlane(tif.get(), page, k, bytes + std::size_t(k) * planeBytes, tile);
        }
        if (!reason.empty()) {
            return reason;
        }
        // Moves on except after the last page, where there is no directory to go to.
        if (k + 1 < pages && TIFFReadDirectory(tif.get()) != 1) {
            return "cannot read " + pageName(k + 1);
        }
    }

    info.format = "TIFF";
    info.type = sampleTypeName(type);
    info.encoding = compressionName(first.compression);
    // Describes the file and not the samples in memory: libtiff swaps bytes to the machine's order
    // as it decodes. One-byte samples have no order, hence the empty text.
    info.endian = first.bits > 8 ? (TIFFIsBigEndian(tif.get()) ? "big" : "little") : "";
    const std::int64_t size[3] = {first.width, first.height, pages};
    const double axes[3][3] = {{spacing[0], 0, 0}, {0, spacing[1], 0}, {0, 0, spacing[2]}};
    const double origin[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) {
        info.size[a] = size[a];
        info.spacing[a] = spacing[a];
        info.origin[a] = 0.0;
    }
    info.space = "";
    if (first.photometric == PHOTOMETRIC_MINISWHITE) {
        info.notes.push_back("photometric min-is-white: the stored values are taken as they are");
    }
    indexLattice(size, axes, origin, contents.geometry);
    auto samples = std::make_shared<Samples>();
    samples->type = type;
    samples->planeSize = size[0] * size[1];
    samples->planes = size[2];
    // The pointer is taken before `memory` is moved from. `owner` then keeps the block alive for
    // as long as the samples are in use.
    samples->data = memory.data();
    samples->owner = std::make_shared<SampleMemory>(std::move(memory));
    contents.samples = std::move(samples);
    return "";
}

std::string tiffFiles(const std::string& path, const VolumeAccess&,
                      std::vector<std::string>& files) {
    TiffPtr tif;
    Page first;
    std::int64_t pages = 0;
    SampleType type = SampleType::UInt8;
    double spacing[3] = {1, 1, 1};
    // Filled by the checks and thrown away: the caller asks for file names alone. A TIFF stack
    // lies in one file, so the list is just `path`, and on a refusal `files` is left as it was.
    VolumeInfo info;
    std::string reason = checkFile(path, tif, first, pages, type, spacing, info);
    if (reason.empty()) {
        files.assign(1, path);
    }
    return reason;
}
