// A volume file whose samples are read a window of planes (axis 2) at a time, in
// order, so that a volume larger than memory can be walked: raw data mapped window by
// window and its pages given back behind, gzip and bzip2 decoded as a stream.
#pragma once

#include "field/lattice_geometry.h"
#include "volume/input_policy.h"
#include "volume/volume.h"
#include "volume/volume_info.h"

#include <cstdint>
#include <memory>
#include <string>

// The finite range of some planes' samples (minimum = maximum = 0 where they hold no
// finite sample, which `anyFinite` tells apart from samples of 0) and the counts of
// those that are not a number and that are infinite.
struct SampleRange {
    double minimum = 0, maximum = 0;
    std::int64_t nanSamples = 0, infiniteSamples = 0;
    bool anyFinite = false;
};

class VolumeStream {
public:
    ~VolumeStream();
    VolumeStream(const VolumeStream&) = delete;
    VolumeStream& operator=(const VolumeStream&) = delete;

    // As readVolume's, but the value range and the NaN/infinite counts are only set once
    // scanRange() has run and setRange() has put them here (until then minimum =
    // maximum = 0).
    const VolumeInfo& info() const;
    VolumeInfo& info();
    const LatticeGeometry& geometry() const;
    // The bytes one plane of samples takes while held in a window (the stored type;
    // what a window of n planes costs is about n * planeBytes()).
    std::int64_t planeBytes() const;
    // True when the format's samples are read window by window; false when the
    // reader has no way to give planes in order and the whole volume was read into
    // memory at open (then window() only checks its arguments).
    bool streamed() const;
    // "streamed" or "read whole", as --stats says it.
    std::string streamKind() const;
    // Makes planes [first, end) available to sampler(): 0 <= first < end <= size[2].
    // `first` never goes below the first of the last call (forward only; a stream may
    // restart from the beginning only through rewind()). Planes of the last window that
    // the new one keeps are not read again; planes before `first` are dropped (their
    // memory and mapped pages given back). The first call may start at any plane (a
    // rank's range): raw data is mapped from that plane's offset; a compressed stream is
    // decoded from its start and the planes before `first` thrown away as they come.
    // Returns "" or the one-line reason (file cut short since it was opened, data that
    // does not decode), in the words of readVolume's refusals; once the data has failed
    // to decode, every later call but rewind() gives the same reason.
    std::string window(std::int64_t first, std::int64_t end);
    // Starts again from the beginning (for a second pass over the samples).
    std::string rewind();
    // Converts a plane of the current window to doubles exactly as readVolume's sampler
    // does (byte swap, slope/intercept): safe from several threads; k outside the
    // window is a programming error (assert). Valid as long as the stream lives and
    // until the next window() call moves past k.
    PlaneSampler sampler() const;

private:
    struct Impl;
    explicit VolumeStream(std::unique_ptr<Impl> impl);
    friend std::string openVolumeStream(const std::string& path, const VolumeAccess& access,
                                        const VolumeSelection& selection,
                                        std::unique_ptr<VolumeStream>& stream);
    friend std::string scanRange(VolumeStream& stream, std::int64_t first, std::int64_t end,
                                 std::int64_t budgetBytes, int threads, SampleRange& range);
    std::unique_ptr<Impl> impl_;
};

// The value range of planes [first, end) (all for a whole volume), read through the
// stream a window of at most `budgetBytes` (at least one plane) at a time on `threads`
// threads, as finishContents computes it (same minimum/maximum/NaN/infinite rules and
// results). Leaves the stream's window at the last planes scanned; a stream past
// `first` is rewound first. Returns "" or the reason, as window() does.
std::string scanRange(VolumeStream& stream, std::int64_t first, std::int64_t end,
                      std::int64_t budgetBytes, int threads, SampleRange& range);
// Sets info's range fields from a (possibly combined over ranks) SampleRange.
void setRange(VolumeInfo& info, const SampleRange& range);
// Combines two ranges of disjoint planes (for a reduction over ranks).
SampleRange combine(const SampleRange& a, const SampleRange& b);

// Opens `path` as readVolume would (same checks, same refusals, same access and
// selection rules, same info/geometry bit for bit), without reading the samples where
// the format streams (NRRD raw, gzip and bzip2 in one data file, attached or detached,
// and their 4-D frames; NIfTI raw and gzip; MetaImage raw). Volumes beyond
// maxVolumeSamples / maxVolumeBytes are accepted there (only windows are held); every
// other check (rows of at most maxLatticeRow, planes below maxVolumeSamples samples,
// the data's length against the header, before anything is mapped) still applies.
// The other formats and encodings are read whole through readVolume, under its limits.
// Returns "" with `stream` set, or the reason (`stream` left as it was).
std::string openVolumeStream(const std::string& path, const VolumeAccess& access,
                             const VolumeSelection& selection,
                             std::unique_ptr<VolumeStream>& stream);
