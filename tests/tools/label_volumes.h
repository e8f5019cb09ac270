// Small label maps for the tool's tests, written as NRRD files with attached raw
// little-endian samples (x fastest).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// `type` is "int16", "int32" or "float"; label(x, y, z) gives each sample.
void writeLabelVolume(const std::string& path, const std::int64_t size[3], const std::string& type,
                      const std::function<double(std::int64_t, std::int64_t, std::int64_t)>& label);
