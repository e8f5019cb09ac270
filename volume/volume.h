// Volume files: a three-dimensional scalar volume in one of the formats scans come in
// (NRRD, NIfTI, DICOM, TIFF, MetaImage), told apart by content and each read with its
// format's own library, into samples on a lattice with world coordinates.
#pragma once

#include "field/lattice_geometry.h"
#include "mc/polygonize.h"
#include "volume/input_policy.h"
#include "volume/volume_info.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A volume is held whole in memory: a header that claims more samples than this, or
// samples that take more bytes (4 GiB: 1024^3 floats, or 2^31 samples of 16 bits), is
// refused before anything is allocated.
constexpr std::int64_t maxVolumeSamples = std::int64_t(1) << 31;
constexpr std::int64_t maxVolumeBytes = std::int64_t(1) << 32;

// Which part of a file holds the volume, where it holds several.
struct VolumeSelection {
    // The volume of a four-dimensional file (NIfTI, NRRD) to take, from 0.
    std::int64_t frame = 0;
    bool frameGiven = false;
    // The DICOM series to take from a folder that holds several (its
    // SeriesInstanceUID); empty to take the only one.
    std::string series;
    // The threads the read may use to convert and scan the samples (at least 1).
    int threads = 1;
};

struct VolumeContents;

class Volume {
public:
    Volume();
    ~Volume();
    Volume(Volume&&) noexcept;
    Volume& operator=(Volume&&) noexcept;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    const VolumeInfo& info() const;
    // Lattice coordinates are the sample indices; origin and axes are the file's
    // space origin and directions (or its spacing).
    const LatticeGeometry& geometry() const;
    // Converts one plane of samples to doubles; safe to call from several threads.
    // The sampler holds the samples, so it stays valid when the volume goes away.
    PlaneSampler sampler() const;

private:
    friend std::string readVolume(const std::string& path, Volume& volume,
                                  const VolumeAccess& access, const VolumeSelection& selection);
    std::unique_ptr<VolumeContents> data_;
};

// The iso level a volume is cut at when none is given: the middle of its finite
// sample range, as scikit-image takes it. Halves first, so that the sum of two large
// samples cannot overflow.
inline double middleOfRange(const VolumeInfo& info) {
    return info.minimum / 2.0 + info.maximum / 2.0;
}

// The lattice extraction's snap threshold for this volume. The built-in fields'
// snapDistance is absolute; on a volume it is that share of the sample range, so tiny
// densities are not all snapped flat and values in the thousands still snap where
// they nearly meet the level.
// A range wider than the largest double (samples near -1e308 and +1e308) takes its
// share of the halves, doubled: finite, where the plain difference overflows.
inline double volumeSnapDistance(const VolumeInfo& info) {
    const double range = info.maximum - info.minimum;
    if (std::isfinite(range)) {
        return snapDistance * range;
    }
    return 2.0 * (snapDistance * (info.maximum / 2.0 - info.minimum / 2.0));
}

// Reads `path` into `volume`, and the data files its header names as `access` allows
// (by default only those in the header's folder or below), taking the part of it that
// `selection` names. Returns an empty string,
// or the one-line reason the file is refused (without the file's name, which the
// caller shows as it shows its other paths; no program name, no newline); on failure
// `volume` is left as it was and nothing is printed. Throws std::bad_alloc when the
// memory for the samples cannot be had, as any other allocation of the run would.
// Safe to call from several threads (calls into the libraries are taken one at a
// time). A build without a format's library refuses its files, saying so.
std::string readVolume(const std::string& path, Volume& volume,
                       const VolumeAccess& access = VolumeAccess(),
                       const VolumeSelection& selection = VolumeSelection());

// Reads and checks the header of `path` alone, with every check of a read but none
// of its samples read or made room for, and sets `files` to every file a read would
// open: `path` first, then each data file, as names that stat finds (relative to the
// working folder, or absolute). Returns "" or the reason, as readVolume does; on
// failure `files` is left as it was.
std::string volumeFiles(const std::string& path, const VolumeAccess& access,
                        std::vector<std::string>& files,
                        const VolumeSelection& selection = VolumeSelection());
