// NRRD volumes (`.nrrd`, or a `.nhdr` header with detached data), read with the
// format's reference library, teem.
#pragma once

#include "volume/input_policy.h"
#include "volume/volume_contents.h"

#include <string>
#include <vector>

// Reads the NRRD file `path` and the data files its header names, as `access` allows.
// Returns "" or the reason it is refused; `contents` is complete only on success.
std::string readNrrd(const std::string& path, const VolumeAccess& access, VolumeContents& contents);

// Checks the header of `path` as a read would, without its samples, and sets
// `dataFiles` to the data files a read would open.
std::string nrrdDataFiles(const std::string& path, const VolumeAccess& access,
                          std::vector<std::string>& dataFiles);
