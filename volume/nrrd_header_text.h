// The fields of a NRRD header that decide which files teem opens and how much it reads
// a line at a time, checked in the header's text before teem parses it. teem still
// parses the header; this only finds the fields as teem finds them and refuses what
// it must not be given: a numbered data file pattern with any printf conversion but
// one plain %d, numbers that run away, data files the input policy refuses, lines
// without bound, sizes that are not positive whole numbers.
#pragma once

#include "volume/input_policy.h"

#include <string>
#include <vector>

// Scans the header of the NRRD file open as `fd` (its magic line already seen) and
// checks every data file it names, as teem resolves them against `folder`, the
// header's folder. Returns "" with `dataFiles` set to those files as teem will open
// them (none when the samples follow the header), or the reason.
std::string checkNrrdHeaderText(int fd, const std::string& folder, const VolumeAccess& access,
                                std::vector<std::string>& dataFiles);
