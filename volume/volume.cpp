// The volume a file holds, whatever its format: the format told by content, the file
// read by that format's reader, and the samples handed out plane by plane.
#include "volume/volume.h"

#include "volume/readers.h"
#include "volume/volume_contents.h"
#include "volume/volume_format.h"

#if MC_HAVE_NRRD
#include "volume/nrrd_reader.h"
#endif

#include <algorithm>
#include <new>
#include <utility>

namespace {

// The line for a file whose format this build has no library for.
[[maybe_unused]] std::string notBuilt(VolumeFormat format, const char* package) {
    // Gives a reason in the same form as the readers' own, so callers pass it on unchanged.
    return std::string("a ") + volumeFormatName(format) +
           " file, which this build does not read: build it with " + package;
}

// Picks the reader by format and passes its reason straight back, where an empty string means that
// `contents` was filled. filesOf also calls this for formats that cannot be read, so that listing
// and reading refuse them in the same words.
std::string readAs(VolumeFormat format, const std::string& path, const VolumeAccess& access,
                   const VolumeSelection& selection, VolumeContents& contents) {
    // Checked ahead of the switch, so a series given with, say, a TIFF is refused before its
    // reader is called. A single DICOM file passes as well as a folder.
    if (!selection.series.empty() && format != VolumeFormat::Dicom &&
        format != VolumeFormat::DicomFolder) {
        return std::string("--series is for a DICOM folder: this is a ") +
               volumeFormatName(format) + " file";
    }
    switch (format) {
    case VolumeFormat::Nrrd:
#if MC_HAVE_NRRD
        return readNrrd(path, access, selection.frame, contents);
#else
        return notBuilt(format, "teem (Debian's libteem-dev)");
#endif
    case VolumeFormat::Nifti:
#if MC_HAVE_NIFTI
        return readNifti(path, access, selection, contents);
#else
        return notBuilt(format, "niftilib (Debian's libnifti2-dev)");
#endif
    // Refused in every build, since no library can supply the orientation that the header leaves
    // out.
    case VolumeFormat::Analyze:
        return "an Analyze 7.5 header (no NIfTI magic), which leaves the orientation "
               "undefined: convert it to NIfTI first";
    case VolumeFormat::Dicom:
    case VolumeFormat::DicomFolder:
#if MC_HAVE_DICOM
        return readDicom(path, access, selection, contents);
#else
        // A folder gets its own wording because notBuilt would call it a file.
        return format == VolumeFormat::DicomFolder
                   ? "is a folder (read as a DICOM series by a build with DCMTK, Debian's "
                     "libdcmtk-dev)"
                   : notBuilt(format, "DCMTK (Debian's libdcmtk-dev)");
#endif
    case VolumeFormat::Tiff:
#if MC_HAVE_TIFF
        return readTiff(path, access, selection, contents);
#else
        return notBuilt(format, "libtiff (Debian's libtiff-dev)");
#endif
    case VolumeFormat::MetaImage:
#if MC_HAVE_METAIMAGE
        return readMetaImage(path, access, selection, contents);
#else
        return notBuilt(format, "ITK's MetaIO (Debian's libinsighttoolkit5-dev)");
#endif
    }
    // Reached only when `format` matches none of the cases above.
    return "unknown format";
}

// Mirrors the switch in readAs, but asks each library for file names instead of samples. An empty
// return means that `files` was set.
std::string filesOf(VolumeFormat format, const std::string& path, const VolumeAccess& access,
                    const VolumeSelection& selection, std::vector<std::string>& files) {
    switch (format) {
    // The braces limit the scope of the locals below; without them the later case labels would
    // jump over their initialization, which C++ rejects.
    case VolumeFormat::Nrrd: {
#if MC_HAVE_NRRD
        std::vector<std::string> dataFiles;
        std::string reason = nrrdDataFiles(path, access, selection.frame, dataFiles);
        if (reason.empty()) {
            // The header goes first, then its data files in the order reported: a header naming
            // two data files gives three entries, and one naming none gives just `path`.
            files.assign(1, path);
            files.insert(files.end(), dataFiles.begin(), dataFiles.end());
        }
        return reason;
#else
        return notBuilt(format, "teem (Debian's libteem-dev)");
#endif
    }
    case VolumeFormat::Nifti:
#if MC_HAVE_NIFTI
        return niftiFiles(path, access, selection, files);
#else
        return notBuilt(format, "niftilib (Debian's libnifti2-dev)");
#endif
    case VolumeFormat::Dicom:
    case VolumeFormat::DicomFolder:
#if MC_HAVE_DICOM
        return dicomFiles(path, access, selection, files);
#else
        // In this build readAs only returns its refusal, so the contents stay unused. The
        // temporary lives until the full expression ends, which keeps the reference valid during
        // the call.
        return readAs(format, path, access, selection, *std::make_unique<VolumeContents>());
#endif
    case VolumeFormat::Tiff:
#if MC_HAVE_TIFF
        return tiffFiles(path, access, files);
#else
        return notBuilt(format, "libtiff (Debian's libtiff-dev)");
#endif
    case VolumeFormat::MetaImage:
#if MC_HAVE_METAIMAGE
        return metaImageFiles(path, access, files);
#else
        return notBuilt(format, "ITK's MetaIO (Debian's libinsighttoolkit5-dev)");
#endif
    case VolumeFormat::Analyze: {
        // Needed only to satisfy readAs, which refuses this format without touching it.
        VolumeContents unused;
        return readAs(format, path, access, selection, unused);
    }
    }
    return "unknown format";
}

} // namespace

// The special members are defined here, not in the header, because unique_ptr needs the complete
// VolumeContents to destroy it.
Volume::Volume() = default;
Volume::~Volume() = default;
Volume::Volume(Volume&&) noexcept = default;
Volume& Volume::operator=(Volume&&) noexcept = default;

// A volume that is unread or moved from has no data and gets a shared empty value. Otherwise the
// reference points into the volume's contents, so it must not be used after the volume is
// destroyed or read into again.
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
        // A callable that does nothing, so callers need not test for an empty function; the output
        // buffer keeps whatever it held.
        return [](std::int64_t, double*) {};
    }
    return samplesSampler(data_->samples);
}

std::string readVolume(const std::string& path, Volume& volume, const VolumeAccess& access,
                       const VolumeSelection& selection) {
    // The read fills this local object, and `volume` is touched only once every step has
    // succeeded.
    std::unique_ptr<VolumeContents> data;
    std::string reason;
    try {
        // Only a starting value: it is used only if detection succeeds.
        VolumeFormat format = VolumeFormat::Nrrd;
        reason = detectVolumeFormat(path, format);
        if (reason.empty()) {
            data = std::make_unique<VolumeContents>();
            reason = readAs(format, path, access, selection, *data);
        }
        if (reason.empty()) {
            // A reader may set a more exact format name itself; the general one only fills the
            // gap.
            if (data->info.format.empty()) {
                data->info.format = volumeFormatName(format);
            }
            // Runs only on contents that were read successfully. A thread count of 0 or below is
            // raised to 1.
            finishContents(*data, std::max(1, selection.threads));
        }
    } catch (const std::bad_alloc&) {
        // The samples' own memory is asked for without exceptions and named with its
        // size; this is everything else the read holds (the lattice's coordinates,
        // a library's buffers).
        reason = "not enough memory to read it";
    }
    if (!reason.empty()) {
        return reason;
    }
    // Frees whatever the volume held before, so references from its earlier info() or geometry()
    // end here.
    volume.data_ = std::move(data);
    return "";
}

std::string volumeFiles(const std::string& path, const VolumeAccess& access,
                        std::vector<std::string>& files, const VolumeSelection& selection) {
    VolumeFormat format = VolumeFormat::Nrrd;
    std::string reason = detectVolumeFormat(path, format);
    if (!reason.empty()) {
        return reason;
    }
    // Collected apart from `files`, so a listing that fails partway leaves the caller's vector
    // unchanged.
    std::vector<std::string> found;
    reason = filesOf(format, path, access, selection, found);
    if (reason.empty()) {
        files = std::move(found);
    }
    return reason;
}
