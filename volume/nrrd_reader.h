// NRRD volumes (`.nrrd`, or a `.nhdr` header with detached data), read with the
// format's reference library, teem.
#pragma once

#include "volume/input_policy.h"
#include "volume/sample_source.h"
#include "volume/volume_contents.h"

#include <cstdint>
#include <string>
#include <vector>

// Reads the NRRD file `path` and the data files its header names, as `access` allows.
// A four-dimensional file whose last axis counts volumes (of kind time, list, domain or
// none) gives its volume `frame`, from 0. Returns "" or the reason it is refused;
// `contents` is complete only on success.
std::string readNrrd(const std::string& path, const VolumeAccess& access, std::int64_t frame,
                     VolumeContents& contents);

// Checks the header of `path` as a read of volume `frame` would, without its samples, and
// sets `dataFiles` to the data files a read would open.
std::string nrrdDataFiles(const std::string& path, const VolumeAccess& access, std::int64_t frame,
                          std::vector<std::string>& dataFiles);

// Checks `path` as a read of volume `frame` would, but for the limits of a volume held
// whole, and describes it in `contents` (all but its samples and their range). Sets
// `source` to where the samples lie where they can be read in order (raw, gzip,
// bzip2 in one data file), else leaves its encoding Whole.
std::string nrrdSampleSource(const std::string& path, const VolumeAccess& access,
                             std::int64_t frame, VolumeContents& contents, SampleSource& source);
