// The readers of the formats other than NRRD, each in its own file and built when its
// library is there (MC_HAVE_NIFTI, MC_HAVE_DICOM, MC_HAVE_TIFF, MC_HAVE_METAIMAGE).
// Each reads `path` (for DICOM, a file or a folder of one series) as `access` and
// `selection` ask, checks what the library cannot (the data's length against the
// header's claims, before any large allocation), and returns "" with `contents`
// complete, or the one-line reason the file is refused. The *Files functions check
// the header alone and name every file a read would open, `path` first.
#pragma once

#include "volume/input_policy.h"
#include "volume/sample_source.h"
#include "volume/volume.h"
#include "volume/volume_contents.h"

#include <string>
#include <vector>

std::string readNifti(const std::string& path, const VolumeAccess& access,
                      const VolumeSelection& selection, VolumeContents& contents);
// Checks `path` as a read would, but for the limits of a volume held whole, describes it
// in `contents` (all but its samples and their range) and sets `source` to where the
// samples lie: raw by offset, or the gzip stream.
std::string niftiSampleSource(const std::string& path, const VolumeAccess& access,
                              const VolumeSelection& selection, VolumeContents& contents,
                              SampleSource& source);
std::string niftiFiles(const std::string& path, const VolumeAccess& access,
                       const VolumeSelection& selection, std::vector<std::string>& files);

std::string readDicom(const std::string& path, const VolumeAccess& access,
                      const VolumeSelection& selection, VolumeContents& contents);
std::string dicomFiles(const std::string& path, const VolumeAccess& access,
                       const VolumeSelection& selection, std::vector<std::string>& files);

std::string readTiff(const std::string& path, const VolumeAccess& access,
                     const VolumeSelection& selection, VolumeContents& contents);
std::string tiffFiles(const std::string& path, const VolumeAccess& access,
                      std::vector<std::string>& files);

std::string readMetaImage(const std::string& path, const VolumeAccess& access,
                          const VolumeSelection& selection, VolumeContents& contents);
// As niftiSampleSource, for raw samples; compressed ones are left to a read (the
// encoding Whole).
std::string metaImageSampleSource(const std::string& path, const VolumeAccess& access,
                                  const VolumeSelection& selection, VolumeContents& contents,
                                  SampleSource& source);
std::string metaImageFiles(const std::string& path, const VolumeAccess& access,
                           std::vector<std::string>& files);
