// DICOM volumes read with DCMTK: a folder of single-frame slice files of one series,
// or one multi-frame file. DCMTK parses the files and decodes compressed pixel data;
// the frame (ImagePositionPatient, ImageOrientationPatient, PixelSpacing), the order
// of the slices, their spacing and every claim of the headers against the pixel data
// are checked here, before the samples are given any memory.
//
// World frame (LPS, millimetres): the row direction r and the column direction c of
// ImageOrientationPatient, the slice normal n = r x c. Sample (i, j) of a slice lies at
// its position + i * r * (column spacing) + j * c * (row spacing): PixelSpacing gives
// the spacing between rows first. The slices are sorted by their distance along n, and
// the spacing is measured from those distances (SliceThickness says nothing of it).
#include "volume/readers.h"

#include <dcmtk/config/osconfig.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// DCMTK's codec list, its dictionary and its loggers are shared by the process.
std::mutex dcmtkLock;

void setUpDcmtk() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Nothing of DCMTK's own reaches the terminal: its refusals become the
        // reader's one line.
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        // Attributes written with the VR "UN" (unknown) are read as the dictionary's
        // VR, so that their numbers can be read.
        dcmEnableUnknownVRConversion.set(OFTrue);
        DcmRLEDecoderRegistration::registerCodecs();
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
    });
}

// The most files a folder may hold (of any kind) for it to be read as a series.
constexpr std::size_t maxFolderFiles = maxDataFiles;

// Elements longer than this (the pixel data) are left in the file when it is parsed,
// and read from there into the samples' own memory.
constexpr Uint32 lazyElementBytes = 4096;

// Tolerances of the frame, all stated relative to what they compare:
// - direction cosines: the orientations of two slices differ, and a direction is not
//   of unit length or the two are not perpendicular, beyond 1e-4;
// - two pixel spacings differ beyond 1e-4 of the first;
// - two slices lie at the same position when closer than 1e-3 of the median spacing;
// - a gap between neighbouring slices of more than 1.5 times the median spacing is a
//   missing slice; less than that, uneven spacing is honoured slice by slice;
// - the spacing is even, and the lattice takes the mean step, when every slice lies
//   within 1e-6 of the mean spacing of its evenly spaced place (far below the
//   precision of any scanner, about what the positions' decimal text holds);
// - a slice lies off the line through the first and the last slice when further from
//   it than 1e-2 of the smaller pixel spacing; the line is sheared (tilted gantry)
//   when the last slice lies off the normal through the first by more than 1e-3 of
//   the smaller pixel spacing.
constexpr double directionTolerance = 1e-4;
constexpr double spacingTolerance = 1e-4;
constexpr double samePositionShare = 1e-3;
constexpr double largestGapShare = 1.5;
constexpr double evenShare = 1e-6;
constexpr double offLineShare = 1e-2;
constexpr double shearShare = 1e-3;

using Vec = std::array<double, 3>;

double dot(const Vec& a, const Vec& b) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec minus(const Vec& a, const Vec& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

double length(const Vec& v) {
    return vectorLength(v.data());
}

std::string number(double v) {
    return shortNumber(v);
}

std::string numbers(const double* v, int n) {
    std::string text = "(";
    for (int i = 0; i < n; ++i) {
        text += (i == 0 ? "" : ", ") + number(v[i]);
    }
    return text + ")";
}

// What one file's header says of its slice (or its frames).
struct Slice {
    std::string name; // as the messages show it
    std::string path; // as it is opened
    std::string seriesUid;
    std::string seriesDescription;
    std::string modality;
    std::string photometric;
    E_TransferSyntax transferSyntax = EXS_Unknown;
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 samplesPerPixel = 1;
    Uint16 bitsAllocated = 0;
    Uint16 bitsStored = 0;
    Uint16 highBit = 0;
    Uint16 pixelRepresentation = 0;
    std::int64_t frames = 1;
    Uint32 pixelBytes = 0;
    bool hasPixels = false;
    // False for a DICOM file that holds no image (a DICOMDIR, a report, a structure
    // set), which a folder's read skips.
    bool image = true;
    Vec orientation[2] = {};
    double pixelSpacing[2] = {0.0, 0.0};
    // One position a frame, and one slope and intercept a frame.
    std::vector<Vec> positions;
    std::vector<double> slope;
    std::vector<double> intercept;
    std::string frameSource;
    std::string scaleSource;
};

// A decimal string (DS) or integer string (IS) value: DCMTK holds the text, strtod
// reads it with one rounding.
bool parseNumber(const OFString& text, double& value) {
    const char* begin = text.c_str();
    while (*begin == ' ') {
        ++begin;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtod(begin, &end);
    if (end == begin) {
        return false;
    }
    while (*end == ' ') {
        ++end;
    }
    return *end == '\0' && std::isfinite(value);
}

// Fills `values` with `count` numbers of the attribute; "" or the reason.
std::string numbersOf(DcmItem& item, const DcmTagKey& tag, const char* name, double* values,
                      unsigned long count) {
    DcmElement* element = nullptr;
    if (item.findAndGetElement(tag, element).bad() || element == nullptr || element->getVM() == 0) {
        return std::string("no ") + name;
    }
    if (element->getVM() != count) {
        return std::string(name) + " holds " + std::to_string(element->getVM()) + " values, not " +
               std::to_string(count);
    }
    for (unsigned long i = 0; i < count; ++i) {
        OFString text;
        if (element->getOFString(text, i).bad() || !parseNumber(text, values[i])) {
            return std::string(name) + " value " + std::to_string(i + 1) + " '" +
                   std::string(text.c_str()).substr(0, 32) + "' is not a finite number";
        }
    }
    return "";
}

bool numberOf(DcmItem& item, const DcmTagKey& tag, double& value) {
    OFString text;
    return item.findAndGetOFString(tag, text).good() && !text.empty() && parseNumber(text, value);
}

std::string textOf(DcmItem& item, const DcmTagKey& tag) {
    OFString text;
    if (item.findAndGetOFStringArray(tag, text).bad()) {
        return "";
    }
    std::string out = text.c_str();
    // Shown in one line of the tool's messages.
    for (char& ch : out) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) {
            ch = ' ';
        }
    }
    if (out.size() > 64) {
        out = out.substr(0, 64) + "...";
    }
    return out;
}

// The item a functional group sequence holds for a frame: the per-frame one when it has
// the macro, else the shared one.
DcmItem* functionalGroup(DcmItem* perFrame, DcmItem* shared, const DcmTagKey& macro) {
    DcmItem* inner = nullptr;
    if (perFrame != nullptr && perFrame->findAndGetSequenceItem(macro, inner, 0).good() &&
        inner != nullptr) {
        return inner;
    }
    if (shared != nullptr && shared->findAndGetSequenceItem(macro, inner, 0).good()) {
        return inner;
    }
    return nullptr;
}

std::string orientationOf(DcmItem& item, Slice& slice) {
    double v[6];
    std::string reason =
        numbersOf(item, DCM_ImageOrientationPatient, "ImageOrientationPatient", v, 6);
    if (!reason.empty()) {
        return reason;
    }
    slice.orientation[0] = {v[0], v[1], v[2]};
    slice.orientation[1] = {v[3], v[4], v[5]};
    const double r = length(slice.orientation[0]);
    const double c = length(slice.orientation[1]);
    const double between = dot(slice.orientation[0], slice.orientation[1]);
    if (!(std::fabs(r - 1.0) <= directionTolerance && std::fabs(c - 1.0) <= directionTolerance &&
          std::fabs(between) <= directionTolerance)) {
        return "ImageOrientationPatient " + numbers(v, 6) +
               " is not two perpendicular directions of unit length";
    }
    return "";
}

std::string spacingOf(DcmItem& item, Slice& slice) {
    std::string reason = numbersOf(item, DCM_PixelSpacing, "PixelSpacing", slice.pixelSpacing, 2);
    if (reason.empty() && !(slice.pixelSpacing[0] > 0.0 && slice.pixelSpacing[1] > 0.0)) {
        reason = "PixelSpacing " + numbers(slice.pixelSpacing, 2) + " is not two positive numbers";
    }
    return reason;
}

// RescaleSlope and RescaleIntercept of an item, 1 and 0 where it has neither.
std::string rescaleOf(DcmItem& item, double& slope, double& intercept, bool& given) {
    slope = 1.0;
    intercept = 0.0;
    given = false;
    double s = 0.0;
    double i = 0.0;
    const bool hasSlope = numberOf(item, DCM_RescaleSlope, s);
    const bool hasIntercept = numberOf(item, DCM_RescaleIntercept, i);
    if (hasSlope) {
        if (s == 0.0) {
            return "RescaleSlope is 0";
        }
        slope = s;
        given = true;
    }
    if (hasIntercept) {
        intercept = i;
        given = true;
    }
    return "";
}

// The positions, orientation, spacing and scale of a multi-frame file's frames.
std::string framesOf(DcmDataset& data, Slice& slice) {
    const auto frames = std::size_t(slice.frames);
    DcmItem* shared = nullptr;
    data.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0);
    DcmSequenceOfItems* perFrame = nullptr;
    if (data.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good() &&
        perFrame != nullptr) {
        if (perFrame->card() != frames) {
            return "PerFrameFunctionalGroupsSequence holds " + std::to_string(perFrame->card()) +
                   " items for " + std::to_string(frames) + " frames";
        }
        bool scaled = false;
        for (std::size_t f = 0; f < frames; ++f) {
            DcmItem* frame = perFrame->getItem(static_cast<unsigned long>(f));
            const std::string which = "frame " + std::to_string(f + 1) + ": ";
            DcmItem* position = functionalGroup(frame, nullptr, DCM_PlanePositionSequence);
            if (position == nullptr) {
                return which + "no PlanePositionSequence";
            }
            double p[3];
            std::string reason =
                numbersOf(*position, DCM_ImagePositionPatient, "ImagePositionPatient", p, 3);
            if (reason.empty()) {
                slice.positions.push_back({p[0], p[1], p[2]});
                DcmItem* orientation = functionalGroup(frame, shared, DCM_PlaneOrientationSequence);
                Slice own;
                reason = orientation == nullptr ? "no PlaneOrientationSequence"
                                                : orientationOf(*orientation, own);
                if (reason.empty() && f == 0) {
                    slice.orientation[0] = own.orientation[0];
                    slice.orientation[1] = own.orientation[1];
                } else if (reason.empty()) {
                    for (int d = 0; d < 2; ++d) {
                        for (int e = 0; e < 3; ++e) {
                            if (std::fabs(own.orientation[d][e] - slice.orientation[d][e]) >
                                directionTolerance) {
                                reason = "its ImageOrientationPatient differs from frame 1's";
                            }
                        }
                    }
                }
            }
            if (reason.empty()) {
                DcmItem* measures = functionalGroup(frame, shared, DCM_PixelMeasuresSequence);
                Slice own;
                reason =
                    measures == nullptr ? "no PixelMeasuresSequence" : spacingOf(*measures, own);
                if (reason.empty() && f == 0) {
                    slice.pixelSpacing[0] = own.pixelSpacing[0];
                    slice.pixelSpacing[1] = own.pixelSpacing[1];
                } else if (reason.empty() &&
                           (std::fabs(own.pixelSpacing[0] - slice.pixelSpacing[0]) >
                                spacingTolerance * slice.pixelSpacing[0] ||
                            std::fabs(own.pixelSpacing[1] - slice.pixelSpacing[1]) >
                                spacingTolerance * slice.pixelSpacing[1])) {
                    reason = "its PixelSpacing differs from frame 1's";
                }
            }
            if (reason.empty()) {
                DcmItem* transform =
                    functionalGroup(frame, shared, DCM_PixelValueTransformationSequence);
                double s = 1.0;
                double i = 0.0;
                bool given = false;
                if (transform != nullptr) {
                    reason = rescaleOf(*transform, s, i, given);
                }
                scaled = scaled || given;
                slice.slope.push_back(s);
                slice.intercept.push_back(i);
            }
            if (!reason.empty()) {
                return which + reason;
            }
        }
        slice.frameSource = "the per-frame PlanePositionSequence and the "
                            "PlaneOrientationSequence";
        if (scaled) {
            slice.scaleSource = "PixelValueTransformationSequence";
        }
        return "";
    }
    // RT Dose: one position, and the frames' offsets along the normal.
    std::string reason = orientationOf(data, slice);
    if (reason.empty()) {
        reason = spacingOf(data, slice);
    }
    double origin[3];
    if (reason.empty()) {
        reason = numbersOf(data, DCM_ImagePositionPatient, "ImagePositionPatient", origin, 3);
    }
    if (!reason.empty()) {
        return reason;
    }
    DcmElement* offsets = nullptr;
    if (data.findAndGetElement(DCM_GridFrameOffsetVector, offsets).bad() || offsets == nullptr) {
        return std::to_string(frames) +
               " frames without a position each (no PerFrameFunctionalGroupsSequence, no "
               "GridFrameOffsetVector)";
    }
    // Its count first: NumberOfFrames is only a claim, and may be as large as 2^31.
    if (offsets->getVM() != frames) {
        return "GridFrameOffsetVector holds " + std::to_string(offsets->getVM()) + " values for " +
               std::to_string(frames) + " frames";
    }
    std::vector<double> g(frames);
    reason = numbersOf(data, DCM_GridFrameOffsetVector, "GridFrameOffsetVector", g.data(),
                       static_cast<unsigned long>(frames));
    if (!reason.empty()) {
        return reason;
    }
    // The offsets are along the normal from ImagePositionPatient when the first is 0;
    // otherwise they are the frames' z coordinates, the first that of the position,
    // which needs the axial orientation.
    const Vec n = cross(slice.orientation[0], slice.orientation[1]);
    const double first = g[0];
    if (first != 0.0) {
        const bool axial = slice.orientation[0] == Vec{1.0, 0.0, 0.0} &&
                           slice.orientation[1] == Vec{0.0, 1.0, 0.0};
        if (!axial || std::fabs(first - origin[2]) > spacingTolerance * (1.0 + std::fabs(first))) {
            return "GridFrameOffsetVector starts at " + number(first) +
                   ", neither 0 nor the z of an axial ImagePositionPatient";
        }
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const double along = g[f] - first;
        slice.positions.push_back(
            {origin[0] + along * n[0], origin[1] + along * n[1], origin[2] + along * n[2]});
    }
    slice.frameSource = "ImagePositionPatient, ImageOrientationPatient and the "
                        "GridFrameOffsetVector";
    return "";
}

// What the header of one DICOM file says, parsed by DCMTK with its pixel data left in
// the file. "" or the reason it is refused.
std::string readHeader(DcmFileFormat& file, Slice& slice) {
    const OFCondition loaded =
        file.loadFile(slice.path.c_str(), EXS_Unknown, EGL_noChange, lazyElementBytes);
    if (loaded.bad()) {
        return "not a DICOM file DCMTK can parse (cut short or damaged)";
    }
    DcmDataset& data = *file.getDataset();
    slice.transferSyntax = data.getOriginalXfer();
    slice.seriesUid = textOf(data, DCM_SeriesInstanceUID);
    slice.seriesDescription = textOf(data, DCM_SeriesDescription);
    slice.modality = textOf(data, DCM_Modality);
    slice.photometric = textOf(data, DCM_PhotometricInterpretation);
    if (data.findAndGetUint16(DCM_Rows, slice.rows).bad() ||
        data.findAndGetUint16(DCM_Columns, slice.columns).bad()) {
        slice.image = false;
        return "no Rows or Columns: not an image";
    }
    data.findAndGetUint16(DCM_SamplesPerPixel, slice.samplesPerPixel);
    if (slice.samplesPerPixel != 1) {
        return "SamplesPerPixel " + std::to_string(slice.samplesPerPixel) + " (" +
               (slice.photometric.empty() ? std::string("colour") : slice.photometric) +
               "): only grayscale images make a volume";
    }
    if (!slice.photometric.empty() && slice.photometric != "MONOCHROME1" &&
        slice.photometric != "MONOCHROME2") {
        return "PhotometricInterpretation " + slice.photometric +
               ": only grayscale images make a volume";
    }
    if (data.findAndGetUint16(DCM_BitsAllocated, slice.bitsAllocated).bad()) {
        return "no BitsAllocated";
    }
    if (slice.bitsAllocated != 8 && slice.bitsAllocated != 16 && slice.bitsAllocated != 32) {
        return "BitsAllocated " + std::to_string(slice.bitsAllocated) +
               ": only 8, 16 and 32 bits a sample are read";
    }
    if (data.findAndGetUint16(DCM_BitsStored, slice.bitsStored).bad()) {
        slice.bitsStored = slice.bitsAllocated;
    }
    if (data.findAndGetUint16(DCM_HighBit, slice.highBit).bad()) {
        slice.highBit = Uint16(slice.bitsStored - 1);
    }
    if (slice.bitsStored == 0 || slice.bitsStored > slice.bitsAllocated ||
        slice.highBit != slice.bitsStored - 1) {
        return "BitsStored " + std::to_string(slice.bitsStored) + " with HighBit " +
               std::to_string(slice.highBit) + " in " + std::to_string(slice.bitsAllocated) +
               " bits: only samples stored in the low bits are read";
    }
    data.findAndGetUint16(DCM_PixelRepresentation, slice.pixelRepresentation);
    if (slice.pixelRepresentation > 1) {
        return "PixelRepresentation " + std::to_string(slice.pixelRepresentation) +
               " is neither 0 (unsigned) nor 1 (signed)";
    }
    Sint32 frames = 1;
    if (data.findAndGetSint32(DCM_NumberOfFrames, frames).good()) {
        if (frames < 1) {
            return "NumberOfFrames " + std::to_string(frames) + " is not a positive number";
        }
        slice.frames = frames;
    }
    DcmElement* pixels = nullptr;
    slice.hasPixels = data.findAndGetElement(DCM_PixelData, pixels).good() && pixels != nullptr;
    if (!slice.hasPixels) {
        slice.image = false;
        return "no PixelData: not an image";
    }
    slice.pixelBytes = pixels->getLength();
    const DcmXfer xfer(slice.transferSyntax);
    if (!xfer.isEncapsulated()) {
        // The length of the value as the file claims it; the file must hold it too.
        const std::uint64_t needed = std::uint64_t(slice.rows) * slice.columns *
                                     std::uint64_t(slice.frames) * (slice.bitsAllocated / 8);
        if (slice.pixelBytes < needed) {
            return "truncated pixel data: " + std::to_string(slice.pixelBytes) + " bytes, " +
                   std::to_string(slice.columns) + " x " + std::to_string(slice.rows) + " x " +
                   std::to_string(slice.frames) + " samples of " +
                   std::to_string(slice.bitsAllocated / 8) + " bytes need " +
                   std::to_string(needed);
        }
    } else if (!DcmCodecList::canChangeCoding(slice.transferSyntax, EXS_LittleEndianExplicit)) {
        return std::string("pixel data in ") + xfer.getXferName() +
               ", which this build of DCMTK cannot decode";
    }

    std::string reason;
    // An enhanced file describes its frames in functional groups, even a single one.
    const bool functionalGroups = data.tagExists(DCM_PerFrameFunctionalGroupsSequence);
    if (slice.frames > 1 || functionalGroups) {
        reason = framesOf(data, slice);
    } else {
        reason = orientationOf(data, slice);
        if (reason.empty()) {
            reason = spacingOf(data, slice);
        }
        double p[3];
        if (reason.empty()) {
            reason = numbersOf(data, DCM_ImagePositionPatient, "ImagePositionPatient", p, 3);
        }
        if (reason.empty()) {
            slice.positions.push_back({p[0], p[1], p[2]});
            double s = 1.0;
            double i = 0.0;
            bool given = false;
            reason = rescaleOf(data, s, i, given);
            slice.slope.push_back(s);
            slice.intercept.push_back(i);
            if (given) {
                slice.scaleSource = "RescaleSlope and RescaleIntercept";
            }
        }
        slice.frameSource = "ImagePositionPatient and ImageOrientationPatient";
    }
    if (!reason.empty()) {
        return reason;
    }
    if ((slice.frames > 1 || functionalGroups) && slice.scaleSource.empty()) {
        double s = 1.0;
        double i = 0.0;
        bool given = false;
        reason = rescaleOf(data, s, i, given);
        double dose = 0.0;
        if (reason.empty() && !given && slice.modality == "RTDOSE" &&
            numberOf(data, DCM_DoseGridScaling, dose)) {
            if (dose == 0.0) {
                return "DoseGridScaling is 0";
            }
            s = dose;
            slice.scaleSource = "DoseGridScaling";
        } else if (given) {
            slice.scaleSource = "RescaleSlope and RescaleIntercept";
        }
        std::fill(slice.slope.begin(), slice.slope.end(), s);
        std::fill(slice.intercept.begin(), slice.intercept.end(), i);
        slice.slope.resize(std::size_t(slice.frames), s);
        slice.intercept.resize(std::size_t(slice.frames), i);
    }
    return reason;
}

// DCMTK opens the file by name: the name of the descriptor the input policy opened, so
// that it reads that very file.
struct OpenedFile {
    int fd = -1;
    ~OpenedFile() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

std::string openSlice(const std::string& path, OpenedFile& opened, std::string& name) {
    std::string reason = openRegularFile(path, opened.fd);
    if (!reason.empty()) {
        return reason;
    }
    const std::string own = "/proc/self/fd/" + std::to_string(opened.fd);
    name = access(own.c_str(), R_OK) == 0 ? own : path;
    return "";
}

bool startsAsDicom(int fd) {
    unsigned char head[132];
    std::size_t n = 0;
    while (n < sizeof head) {
        const ssize_t got = pread(fd, head + n, sizeof head - n, off_t(n));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        n += std::size_t(got);
    }
    return std::memcmp(head + 128, "DICM", 4) == 0;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The regular files of a folder (links followed), by name; every other entry is
// counted in `others`.
std::string listFolder(const std::string& folder, std::vector<std::string>& files,
                       std::size_t& others) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return std::string("cannot list the folder: ") + std::strerror(errno);
    }
    others = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (files.size() + others >= maxFolderFiles) {
            closedir(dir);
            return "the folder holds more than " + std::to_string(maxFolderFiles) + " entries";
        }
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            files.push_back(path);
        } else {
            ++others;
        }
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    return "";
}

struct Series {
    std::string uid;
    std::string description;
    std::vector<Slice> slices;
};

std::string describeSeries(const std::vector<Series>& all) {
    std::string text;
    for (std::size_t s = 0; s < all.size(); ++s) {
        if (s == 4) {
            text += ", and " + std::to_string(all.size() - 4) + " more";
            break;
        }
        const Series& one = all[s];
        text += (s == 0 ? "" : ", ") + (one.uid.empty() ? "(no SeriesInstanceUID)" : one.uid) +
                (one.description.empty() ? "" : " '" + one.description + "'") + " (" +
                std::to_string(one.slices.size()) +
                (one.slices.size() == 1 ? " slice)" : " slices)");
    }
    return text;
}

// The series a read takes: the files of a folder parsed, grouped by series and one
// chosen; or the one multi-frame file.
struct Plan {
    bool folder = false;
    std::vector<Slice> slices; // a folder's slices, or the one file
    std::vector<std::string> notes;
    std::vector<std::string> read; // every file opened
};

std::string planFolder(const std::string& path, const VolumeSelection& selection, Plan& plan) {
    std::vector<std::string> files;
    std::size_t others = 0;
    std::string reason = listFolder(path, files, others);
    if (!reason.empty()) {
        return reason;
    }
    std::map<std::string, std::size_t> index;
    std::vector<Series> all;
    std::size_t skipped = others;
    std::size_t imageless = 0;
    for (const std::string& file : files) {
        OpenedFile opened;
        Slice slice;
        slice.name = quotedName(baseName(file));
        if (!openSlice(file, opened, slice.path).empty()) {
            ++skipped;
            continue;
        }
        plan.read.push_back(file);
        if (!startsAsDicom(opened.fd)) {
            ++skipped;
            continue;
        }
        DcmFileFormat parsed;
        reason = readHeader(parsed, slice);
        if (!reason.empty() && !slice.image) {
            ++imageless;
            continue;
        }
        if (!reason.empty()) {
            return slice.name + ": " + reason;
        }
        slice.path = file;
        auto found = index.find(slice.seriesUid);
        if (found == index.end()) {
            found = index.emplace(slice.seriesUid, all.size()).first;
            all.push_back({slice.seriesUid, slice.seriesDescription, {}});
        }
        all[found->second].slices.push_back(std::move(slice));
    }
    if (all.empty()) {
        std::string found;
        if (imageless > 0) {
            found = std::to_string(imageless) + " without an image";
        }
        if (skipped > 0) {
            found += (found.empty() ? "" : ", ") + std::to_string(skipped) +
                     (skipped == 1 ? " other entry" : " other entries");
        }
        return (imageless > 0 ? "is a folder with no DICOM image in it"
                              : "is a folder with no DICOM file in it") +
               (found.empty() ? std::string() : " (" + found + ")");
    }
    std::size_t chosen = 0;
    if (!selection.series.empty()) {
        const auto found = index.find(selection.series);
        if (found == index.end()) {
            return "no series " + selection.series + " in the folder, which holds " +
                   describeSeries(all);
        }
        chosen = found->second;
    } else if (all.size() > 1) {
        return "holds " + std::to_string(all.size()) +
               " series, take one with --series UID: " + describeSeries(all);
    }
    if (all.size() > 1) {
        plan.notes.push_back("the folder holds " + std::to_string(all.size()) +
                             " series: " + describeSeries(all));
    }
    Series& series = all[chosen];
    plan.notes.push_back("series " + (series.uid.empty() ? "(no SeriesInstanceUID)" : series.uid) +
                         (series.description.empty() ? "" : " '" + series.description + "'") +
                         ", " + std::to_string(series.slices.size()) + " slice files");
    if (skipped > 0) {
        plan.notes.push_back(std::to_string(skipped) + (skipped == 1 ? " entry" : " entries") +
                             " of the folder skipped (not DICOM files)");
    }
    if (imageless > 0) {
        plan.notes.push_back(std::to_string(imageless) + " DICOM " +
                             (imageless == 1 ? "file" : "files") +
                             " without an image skipped (such as a DICOMDIR)");
    }
    for (const Slice& slice : series.slices) {
        if (slice.frames != 1) {
            return slice.name + " holds " + std::to_string(slice.frames) +
                   " frames: a series in a folder is one frame a file (read a multi-frame "
                   "file alone)";
        }
    }
    if (series.slices.size() == 1) {
        return "one slice, no volume: the series " +
               (series.uid.empty() ? std::string("in the folder") : series.uid) + " has one file";
    }
    plan.folder = true;
    plan.slices = std::move(series.slices);
    return "";
}

std::string planFile(const std::string& path, const VolumeSelection& selection, Plan& plan) {
    OpenedFile opened;
    Slice slice;
    std::string reason = openSlice(path, opened, slice.path);
    if (!reason.empty()) {
        return reason;
    }
    plan.read.push_back(path);
    DcmFileFormat parsed;
    reason = readHeader(parsed, slice);
    if (!reason.empty()) {
        return reason;
    }
    if (!selection.series.empty() && selection.series != slice.seriesUid) {
        return "--series " + selection.series + ": the file is series " +
               (slice.seriesUid.empty() ? "(no SeriesInstanceUID)" : slice.seriesUid);
    }
    if (slice.frames == 1) {
        return "one slice, no volume: give the folder of its series, or a multi-frame file";
    }
    slice.path = path;
    plan.slices.push_back(std::move(slice));
    return "";
}

// One plane of the volume: where its samples come from and where it lies.
struct Plane {
    std::size_t slice = 0; // in plan.slices
    std::int64_t frame = 0;
    Vec position = {};
    double along = 0.0; // along the slice normal
};

// The samples' type, the same for every slice (checked), as the first one says.
SampleType sampleType(const Slice& s) {
    const bool sign = s.pixelRepresentation == 1;
    switch (s.bitsAllocated) {
    case 8:
        return sign ? SampleType::Int8 : SampleType::UInt8;
    case 16:
        return sign ? SampleType::Int16 : SampleType::UInt16;
    default:
        return sign ? SampleType::Int32 : SampleType::UInt32;
    }
}

// Every slice of a folder's series must agree with the first on what makes one lattice.
std::string checkAlike(const std::vector<Slice>& slices) {
    const Slice& a = slices.front();
    for (const Slice& b : slices) {
        if (b.rows != a.rows || b.columns != a.columns) {
            return b.name + " is " + std::to_string(b.columns) + " x " + std::to_string(b.rows) +
                   " pixels, " + a.name + " " + std::to_string(a.columns) + " x " +
                   std::to_string(a.rows);
        }
        if (b.bitsAllocated != a.bitsAllocated || b.bitsStored != a.bitsStored ||
            b.pixelRepresentation != a.pixelRepresentation) {
            return b.name + " holds " + std::to_string(b.bitsStored) + " of " +
                   std::to_string(b.bitsAllocated) + " bits " +
                   (b.pixelRepresentation ? "signed" : "unsigned") + ", " + a.name + " " +
                   std::to_string(a.bitsStored) + " of " + std::to_string(a.bitsAllocated) +
                   " bits " + (a.pixelRepresentation ? "signed" : "unsigned");
        }
        for (int d = 0; d < 2; ++d) {
            for (int e = 0; e < 3; ++e) {
                if (std::fabs(b.orientation[d][e] - a.orientation[d][e]) > directionTolerance) {
                    double ours[6];
                    double theirs[6];
                    for (int c = 0; c < 3; ++c) {
                        ours[c] = a.orientation[0][std::size_t(c)];
                        ours[3 + c] = a.orientation[1][std::size_t(c)];
                        theirs[c] = b.orientation[0][std::size_t(c)];
                        theirs[3 + c] = b.orientation[1][std::size_t(c)];
                    }
                    return b.name + " has ImageOrientationPatient " + numbers(theirs, 6) + ", " +
                           a.name + " " + numbers(ours, 6) + ": the slices are not parallel";
                }
            }
        }
        for (int d = 0; d < 2; ++d) {
            if (std::fabs(b.pixelSpacing[d] - a.pixelSpacing[d]) >
                spacingTolerance * a.pixelSpacing[d]) {
                return b.name + " has PixelSpacing " + numbers(b.pixelSpacing, 2) + ", " + a.name +
                       " " + numbers(a.pixelSpacing, 2);
            }
        }
    }
    return "";
}

// Where plane k's samples are and which slice it is, named for the messages.
std::string planeName(const Plan& plan, const Plane& plane) {
    return plan.folder ? plan.slices[plane.slice].name : "frame " + std::to_string(plane.frame + 1);
}

// The lattice of the sorted planes: "" with `contents.geometry` and the frame's part of
// `contents.info` filled, or the reason.
std::string makeLattice(const Plan& plan, std::vector<Plane>& planes, VolumeContents& contents) {
    const Slice& first = plan.slices.front();
    const Vec r = first.orientation[0];
    const Vec c = first.orientation[1];
    Vec n = cross(r, c);
    const double nLength = length(n);
    for (double& v : n) {
        v /= nLength;
    }
    for (Plane& p : planes) {
        p.along = dot(p.position, n);
    }
    std::stable_sort(planes.begin(), planes.end(),
                     [](const Plane& a, const Plane& b) { return a.along < b.along; });
    const std::size_t count = planes.size();
    std::vector<double> gaps(count - 1);
    for (std::size_t k = 0; k + 1 < count; ++k) {
        gaps[k] = planes[k + 1].along - planes[k].along;
    }
    std::vector<double> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2),
                     sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (std::size_t k = 0; k + 1 < count; ++k) {
        if (!(gaps[k] > samePositionShare * median)) {
            return planeName(plan, planes[k]) + " and " + planeName(plan, planes[k + 1]) +
                   " lie at the same position, " + number(planes[k].along) +
                   " mm along the slice normal";
        }
    }
    for (std::size_t k = 0; k + 1 < count; ++k) {
        if (gaps[k] > largestGapShare * median) {
            return "a slice is missing: " + number(gaps[k]) + " mm between " +
                   planeName(plan, planes[k]) + " at " + number(planes[k].along) + " mm and " +
                   planeName(plan, planes[k + 1]) + " at " + number(planes[k + 1].along) +
                   " mm along the slice normal, more than " + number(largestGapShare) +
                   " times the median spacing " + number(median) + " mm";
        }
    }
    const Vec origin = planes.front().position;
    const Vec line = minus(planes.back().position, origin);
    const double span = planes.back().along - planes.front().along;
    const double steps = double(count - 1);
    const double mean = span / steps;
    const double smaller = std::min(first.pixelSpacing[0], first.pixelSpacing[1]);
    bool even = true;
    for (std::size_t k = 0; k < count; ++k) {
        const double share = (planes[k].along - planes.front().along) / span;
        const Vec offset = minus(planes[k].position, origin);
        const Vec onLine = {share * line[0], share * line[1], share * line[2]};
        const double off = length(minus(offset, onLine));
        if (off > offLineShare * smaller) {
            return "the slices do not lie along one line: " + planeName(plan, planes[k]) + " is " +
                   number(off) + " mm off the line through the first and the last";
        }
        even = even && std::fabs((planes[k].along - planes.front().along) - double(k) * mean) <=
                           evenShare * mean;
    }
    const double projected = dot(line, n);
    const Vec across = {line[0] - projected * n[0], line[1] - projected * n[1],
                        line[2] - projected * n[2]};
    const double shear = length(across);
    const bool sheared = shear > shearShare * smaller;

    double axes[3][3];
    double latticeOrigin[3];
    for (int a = 0; a < 3; ++a) {
        axes[0][a] = r[std::size_t(a)] * first.pixelSpacing[1];
        axes[1][a] = c[std::size_t(a)] * first.pixelSpacing[0];
        axes[2][a] = line[std::size_t(a)] / steps;
        latticeOrigin[a] = origin[std::size_t(a)];
    }
    const std::int64_t size[3] = {first.columns, first.rows, std::int64_t(count)};
    // The corners of the even lattice are the first and the last slice's: the checks of
    // the world range hold for the uneven one too.
    const std::string reason = checkLattice(size, sampleType(first), axes, latticeOrigin);
    if (!reason.empty()) {
        return reason;
    }
    if (!even) {
        for (int a = 0; a < 3; ++a) {
            axes[2][a] = sheared ? line[std::size_t(a)] / span : n[std::size_t(a)];
        }
    }
    indexLattice(size, axes, latticeOrigin, contents.geometry);
    VolumeInfo& info = contents.info;
    if (!even) {
        double low = gaps[0];
        double high = gaps[0];
        for (std::size_t k = 0; k < count; ++k) {
            contents.geometry.coordinate[2][k] = planes[k].along - planes.front().along;
            if (k + 1 < count) {
                low = std::min(low, gaps[k]);
                high = std::max(high, gaps[k]);
            }
        }
        info.notes.push_back("uneven slice spacing, " + number(low) + " to " + number(high) +
                             " mm: each slice at its own position along the normal");
    }
    if (sheared) {
        info.notes.push_back("tilted gantry: the slices move " + number(shear / span) +
                             " mm within their plane for each mm along the normal (a sheared "
                             "lattice)");
    }
    for (int a = 0; a < 3; ++a) {
        info.size[a] = size[a];
        info.origin[a] = latticeOrigin[a];
    }
    info.spacing[0] = first.pixelSpacing[1];
    info.spacing[1] = first.pixelSpacing[0];
    info.spacing[2] = mean;
    info.space = "LPS";
    info.frameSource = first.frameSource;
    info.notes.push_back("slices sorted along the normal, spacing " + number(mean) +
                         " mm measured from their positions");
    return "";
}

// Brings the samples into this machine's byte order (DCMTK leaves them in the file's:
// it would swap 32-bit samples two bytes at a time) and the bits above BitsStored to
// the sign bit, or to 0, as the pixel representation says.
template <typename T> void settle(T* samples, std::size_t n, bool swap, unsigned stored) {
    if (swap) {
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char b[sizeof(T)];
            std::memcpy(b, &samples[i], sizeof(T));
            std::reverse(b, b + sizeof(T));
            std::memcpy(&samples[i], b, sizeof(T));
        }
    }
    constexpr unsigned bits = 8 * sizeof(T);
    if (stored < bits) {
        using U = std::make_unsigned_t<T>;
        const U mask = U((U(1) << stored) - 1);
        const U sign = U(U(1) << (stored - 1));
        for (std::size_t i = 0; i < n; ++i) {
            U u = U(U(samples[i]) & mask);
            if (std::is_signed_v<T> && (u & sign) != 0) {
                u = U(u | U(~mask));
            }
            samples[i] = T(u);
        }
    }
}

// Reads the pixels of the frames of one file into their planes.
std::string readPixels(const Slice& slice,
                       const std::vector<std::pair<std::int64_t, std::int64_t>>& framesToPlanes,
                       unsigned char* memory, std::size_t planeBytes) {
    OpenedFile opened;
    std::string name;
    std::string reason = openSlice(slice.path, opened, name);
    if (!reason.empty()) {
        return reason;
    }
    DcmFileFormat file;
    Slice again;
    again.path = name;
    reason = readHeader(file, again);
    if (!reason.empty()) {
        return reason;
    }
    if (again.rows != slice.rows || again.columns != slice.columns ||
        again.frames != slice.frames || again.bitsAllocated != slice.bitsAllocated ||
        again.transferSyntax != slice.transferSyntax) {
        return "the file changed while it was read";
    }
    DcmDataset& data = *file.getDataset();
    const DcmXfer xfer(slice.transferSyntax);
    // A deflated data set is one zlib stream, which cannot be read from the middle.
    if (xfer.getStreamCompression() == ESC_zlib && file.loadAllDataIntoMemory().bad()) {
        return "cannot read its deflated data (damaged or cut short)";
    }
    DcmElement* element = nullptr;
    if (data.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr) {
        return "no PixelData";
    }
    DcmFileCache cache;
    Uint32 fragment = 0;
    for (const auto& [frame, plane] : framesToPlanes) {
        unsigned char* target = memory + std::size_t(plane) * planeBytes;
        OFCondition status;
        if (!xfer.isEncapsulated()) {
            status = element->getPartialValue(target, Uint32(std::size_t(frame) * planeBytes),
                                              Uint32(planeBytes), &cache, xfer.getByteOrder());
        } else {
            auto* pixels = static_cast<DcmPixelData*>(element);
            OFString model;
            Uint32 frameSize = 0;
            if (pixels->getUncompressedFrameSize(&data, frameSize).bad() ||
                frameSize < planeBytes) {
                return "the compressed pixel data do not hold " + std::to_string(planeBytes) +
                       " bytes a frame";
            }
            if (frameSize == planeBytes) {
                status = pixels->getUncompressedFrame(&data, Uint32(frame), fragment, target,
                                                      frameSize, model, &cache);
            } else {
                // Padded to an even length: decoded beside, the plane copied.
                std::vector<unsigned char> padded(frameSize);
                status = pixels->getUncompressedFrame(&data, Uint32(frame), fragment, padded.data(),
                                                      frameSize, model, &cache);
                std::memcpy(target, padded.data(), planeBytes);
            }
            if (status.bad()) {
                return "cannot decode frame " + std::to_string(frame + 1) + " of its " +
                       xfer.getXferName() + " pixel data (damaged or cut short)";
            }
        }
        if (status.bad()) {
            return "cannot read the pixel data of frame " + std::to_string(frame + 1) +
                   " (the file is shorter than it claims)";
        }
        const bool swap = !xfer.isEncapsulated() && slice.bitsAllocated > 8 &&
                          xfer.getByteOrder() != gLocalByteOrder;
        const std::size_t n = planeBytes / (slice.bitsAllocated / 8);
        withSampleType(sampleType(slice), [&](auto zero) {
            using T = decltype(zero);
            if constexpr (std::is_integral_v<T>) {
                settle(reinterpret_cast<T*>(target), n, swap, slice.bitsStored);
            }
        });
    }
    return "";
}

std::string plan(const std::string& path, const VolumeSelection& selection, Plan& plan) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return planFolder(path, selection, plan);
    }
    return planFile(path, selection, plan);
}

// How the pixel data are stored, in a word as --stats shows it.
std::string encodingName(E_TransferSyntax syntax) {
    const DcmXfer xfer(syntax);
    if (xfer.getStreamCompression() == ESC_zlib) {
        return "deflate";
    }
    if (!xfer.isEncapsulated()) {
        return "raw";
    }
    switch (syntax) {
    case EXS_RLELossless:
        return "rle";
    case EXS_JPEGLSLossless:
    case EXS_JPEGLSLossy:
        return "jpeg-ls";
    default:
        return "jpeg";
    }
}

// The series or file parsed and its lattice made, with every check of the headers.
std::string planLattice(const std::string& path, const VolumeSelection& selection, Plan& planned,
                        std::vector<Plane>& planes, VolumeContents& contents) {
    std::string reason = plan(path, selection, planned);
    if (reason.empty() && planned.folder) {
        reason = checkAlike(planned.slices);
    }
    if (!reason.empty()) {
        return reason;
    }
    for (std::size_t s = 0; s < planned.slices.size(); ++s) {
        const Slice& slice = planned.slices[s];
        for (std::int64_t f = 0; f < slice.frames; ++f) {
            planes.push_back({s, f, slice.positions[std::size_t(f)], 0.0});
        }
    }
    return makeLattice(planned, planes, contents);
}

std::string readLocked(const std::string& path, const VolumeSelection& selection,
                       VolumeContents& contents) {
    Plan planned;
    std::vector<Plane> planes;
    std::string reason = planLattice(path, selection, planned, planes, contents);
    if (!reason.empty()) {
        return reason;
    }
    const Slice& first = planned.slices.front();
    const SampleType type = sampleType(first);
    const std::size_t planeBytes = std::size_t(first.rows) * first.columns * sampleTypeSize(type);
    SampleMemory memory(planeBytes * planes.size());
    if (memory.data() == nullptr) {
        return "not enough memory for the " + std::to_string(planeBytes * planes.size()) +
               " bytes of samples";
    }
    // Each file read once, its frames in their order, each into its sorted plane.
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> wanted(planned.slices.size());
    for (std::size_t k = 0; k < planes.size(); ++k) {
        wanted[planes[k].slice].push_back({planes[k].frame, std::int64_t(k)});
    }
    for (std::size_t s = 0; s < planned.slices.size(); ++s) {
        std::sort(wanted[s].begin(), wanted[s].end());
        reason = readPixels(planned.slices[s], wanted[s],
                            static_cast<unsigned char*>(memory.data()), planeBytes);
        if (!reason.empty()) {
            return planned.folder ? planned.slices[s].name + ": " + reason : reason;
        }
    }

    auto samples = std::make_shared<Samples>();
    samples->type = type;
    samples->planeSize = std::int64_t(first.rows) * first.columns;
    samples->planes = std::int64_t(planes.size());
    bool scaled = false;
    bool perPlane = false;
    std::vector<double> slope(planes.size());
    std::vector<double> intercept(planes.size());
    for (std::size_t k = 0; k < planes.size(); ++k) {
        const Slice& slice = planned.slices[planes[k].slice];
        slope[k] = slice.slope[std::size_t(planes[k].frame)];
        intercept[k] = slice.intercept[std::size_t(planes[k].frame)];
        scaled = scaled || slope[k] != 1.0 || intercept[k] != 0.0;
        perPlane = perPlane || slope[k] != slope[0] || intercept[k] != intercept[0];
    }
    VolumeInfo& info = contents.info;
    if (perPlane) {
        samples->slope = std::move(slope);
        samples->intercept = std::move(intercept);
        info.notes.push_back(
            "values scaled slice by slice (RescaleSlope " +
            number(*std::min_element(samples->slope.begin(), samples->slope.end())) + " to " +
            number(*std::max_element(samples->slope.begin(), samples->slope.end())) + ")");
    } else if (scaled) {
        samples->slope = {slope[0]};
        samples->intercept = {intercept[0]};
        const std::string source =
            first.scaleSource.empty() ? "RescaleSlope and RescaleIntercept" : first.scaleSource;
        info.notes.push_back("values scaled by " + source + ": " + number(slope[0]) +
                             " times the stored value plus " + number(intercept[0]));
    }
    samples->data = memory.data();
    samples->owner = std::make_shared<SampleMemory>(std::move(memory));
    contents.samples = std::move(samples);

    const DcmXfer xfer(first.transferSyntax);
    info.format = "DICOM";
    info.type = sampleTypeName(type);
    info.encoding = encodingName(first.transferSyntax);
    info.endian = xfer.isEncapsulated() || first.bitsAllocated == 8
                      ? ""
                      : (xfer.getByteOrder() == EBO_BigEndian ? "big" : "little");
    if (first.bitsStored < first.bitsAllocated) {
        info.notes.push_back("BitsStored " + std::to_string(first.bitsStored) + " of " +
                             std::to_string(first.bitsAllocated) +
                             (first.pixelRepresentation ? ": the higher bits sign-extended"
                                                        : ": the higher bits cleared"));
    }
    info.notes.insert(info.notes.begin(), planned.notes.begin(), planned.notes.end());
    return "";
}

} // namespace

std::string readDicom(const std::string& path, const VolumeAccess& access,
                      const VolumeSelection& selection, VolumeContents& contents) {
    (void)access;
    const std::lock_guard<std::mutex> hold(dcmtkLock);
    setUpDcmtk();
    return readLocked(path, selection, contents);
}

std::string dicomFiles(const std::string& path, const VolumeAccess& access,
                       const VolumeSelection& selection, std::vector<std::string>& files) {
    (void)access;
    const std::lock_guard<std::mutex> hold(dcmtkLock);
    setUpDcmtk();
    Plan planned;
    std::vector<Plane> planes;
    VolumeContents unused;
    const std::string reason = planLattice(path, selection, planned, planes, unused);
    if (!reason.empty()) {
        return reason;
    }
    files.assign(1, path);
    for (const std::string& file : planned.read) {
        if (file != path) {
            files.push_back(file);
        }
    }
    return "";
}
