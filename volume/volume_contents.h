// What every format's reader hands the volume: the samples as they lie in memory (of
// their own, or a mapping of the file), the lattice they lie on, and what the file
// said of them. The checks every format's lattice must pass, and the sampler that
// turns a plane of any sample type into doubles, are written once here.
#pragma once

#include "field/lattice_geometry.h"
#include "volume/volume_info.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class SampleType {
    Int8,
    UInt8,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float32,
    Float64
};

// "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float",
// "double": the names VolumeInfo::type holds.
const char* sampleTypeName(SampleType type);
std::size_t sampleTypeSize(SampleType type);

// Calls `f` with a value of the C++ type of `type`.
// clang-format off
template <typename F> void withSampleType(SampleType type, F&& f) {
    switch (type) {
    case SampleType::Int8:    f(std::int8_t{});   return;
    case SampleType::UInt8:   f(std::uint8_t{});  return;
    case SampleType::Int16:   f(std::int16_t{});  return;
    case SampleType::UInt16:  f(std::uint16_t{}); return;
    case SampleType::Int32:   f(std::int32_t{});  return;
    case SampleType::UInt32:  f(std::uint32_t{}); return;
    case SampleType::Int64:   f(std::int64_t{});  return;
    case SampleType::UInt64:  f(std::uint64_t{}); return;
    case SampleType::Float32: f(float{});         return;
    case SampleType::Float64: f(double{});        return;
    }
}
// clang-format on

// Memory for samples straight from the kernel: its pages read as zeros and take no
// memory until they are written, so a volume costs what its data fills, whatever its
// header claims. (Not calloc: the address sanitizer marks every byte of a block it
// hands out, touching an eighth of the block's size before a sample is read.)
class SampleMemory {
public:
    SampleMemory() = default;
    // No memory (data() null) when the kernel gives none or `bytes` is 0.
    explicit SampleMemory(std::size_t bytes);
    SampleMemory(SampleMemory&& other) noexcept;
    SampleMemory& operator=(SampleMemory&& other) noexcept;
    SampleMemory(const SampleMemory&) = delete;
    SampleMemory& operator=(const SampleMemory&) = delete;
    ~SampleMemory();
    void* data() const { return data_; }
    std::size_t size() const { return bytes_; }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// The samples of a volume: `planes` planes of `planeSize` samples of `type`, axis 0
// fastest, plane k starting at `data` + k * planeSize samples. `owner` keeps the memory
// alive (the reader's buffer, a library's image, a mapping of the file); the samplers
// hold the Samples, so they outlive the volume they came from.
struct Samples {
    std::shared_ptr<const void> owner;
    const void* data = nullptr;
    SampleType type = SampleType::UInt8;
    // The bytes of each sample are in the other order than this machine's.
    bool swapBytes = false;
    std::int64_t planeSize = 0;
    std::int64_t planes = 0;
    // The value the file means by a stored sample s of plane k:
    // s * slope[k] + intercept[k], a product and a sum each rounded to a double (a
    // single entry stands for every plane). Empty: the stored value itself.
    std::vector<double> slope;
    std::vector<double> intercept;
};

// What a successful read gives the volume. `info.size`, `type`, `encoding` and
// `endian` and the geometry are the reader's to fill; finishContents fills in the
// value range and the counts of samples that are not finite.
struct VolumeContents {
    VolumeInfo info;
    LatticeGeometry geometry;
    std::shared_ptr<const Samples> samples;
};

// printf's %.9g of a value, for the numbers the complaints quote.
std::string shortNumber(double value);

// The checks every volume's lattice must pass before its samples are read, whatever
// its format: at least 2 samples along each axis, at most maxVolumeSamples samples
// and maxVolumeBytes bytes of `type`, rows of at most maxLatticeRow samples along
// axes 0 and 1, finite axes of which none is zero and no two or three (nearly) in
// one plane, and every sample's world position a finite double.
// Returns "" or the reason. A volume read a window of planes at a time
// (`heldWhole` false) is not held whole: it is spared the volume's limits, and each of
// its planes must hold fewer than maxVolumeSamples samples instead.
std::string checkLattice(const std::int64_t size[3], SampleType type, const double axes[3][3],
                         const double origin[3], bool heldWhole = true);

// The lattice of a volume whose sample (i, j, k) lies at origin + i * axes[0] +
// j * axes[1] + k * axes[2]: the lattice coordinates are the sample indices.
void indexLattice(const std::int64_t size[3], const double axes[3][3], const double origin[3],
                  LatticeGeometry& geometry);

// The finite range of samples scanned so far and the counts of samples that are no
// finite number. Merging the ranges of parts gives the range of the whole, in any order.
struct ValueRange {
    bool any = false;
    double low = 0.0;
    double high = 0.0;
    std::int64_t nan = 0;
    std::int64_t infinite = 0;

    void add(double v);
    void merge(const ValueRange& part);
};

// Adds plane k of `samples`, whose stored samples start at `plane`, to `range` (as
// scaled): the scan finishContents makes of every plane.
void scanPlane(const Samples& samples, const void* plane, std::int64_t k, ValueRange& range);

// Converts plane k of `samples`, whose stored samples start at `plane`, to doubles
// (bytes swapped and the scale applied where the samples say), as the sampler does.
void convertPlane(const Samples& samples, const void* plane, std::int64_t k, double* out);

// Fills in `contents.info`'s range and counts from its samples (as scaled), and its
// type from the samples' when the reader left it unset, on `threads` threads.
void finishContents(VolumeContents& contents, int threads);

// A sampler of `samples`: one plane converted to doubles (bytes swapped and the scale
// applied where the samples say), planes outside the volume as not-a-number.
PlaneSampler samplesSampler(const std::shared_ptr<const Samples>& samples);
