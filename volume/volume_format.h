// Which format a volume file is in, told by its content: the magic bytes each format
// starts with (looked for inside a gzip stream too), not the file's name.
#pragma once

#include <string>

enum class VolumeFormat {
    Nrrd,
    // A NIfTI-1 or NIfTI-2 header, in one file with its samples (.nii) or in a .hdr
    // beside an .img; gzip-compressed or not.
    Nifti,
    // A header of NIfTI-1's size without its magic: Analyze 7.5.
    Analyze,
    // A DICOM file (the preamble and "DICM"), or a folder of them.
    Dicom,
    DicomFolder,
    Tiff,
    // MetaImage's text header (.mha, or .mhd beside its data).
    MetaImage,
};

// The format of `path`, or "" with `format` unset and the reason in `reason` ("empty
// file", "not a volume file: ..."). Opens the file under the input policy (a regular
// file, not waiting on a pipe) or, for a folder, lists nothing: a folder is taken for
// a DICOM series, which its reader checks.
std::string detectVolumeFormat(const std::string& path, VolumeFormat& format);

// The format's name as --stats and the messages show it ("NRRD", "NIfTI", "DICOM",
// "TIFF", "MetaImage", "Analyze 7.5").
const char* volumeFormatName(VolumeFormat format);
