// The parts of reading a volume that every format shares: the lattice's checks, the
// value range, and the conversion of a plane of samples to doubles.
#include "volume/volume_contents.h"
#include "volume/scan_threads.h"

#include "volume/volume.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

SampleMemory::SampleMemory(std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) {
        data_ = pages;
        bytes_ = bytes;
    }
}

SampleMemory::SampleMemory(SampleMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

SampleMemory& SampleMemory::operator=(SampleMemory&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    return *this;
}

SampleMemory::~SampleMemory() {
    if (data_ != nullptr) {
        munmap(data_, bytes_);
    }
}

// clang-format off
const char* sampleTypeName(SampleType type) {
    switch (type) {
    case SampleType::Int8:    return "int8";
    case SampleType::UInt8:   return "uint8";
    case SampleType::Int16:   return "int16";
    case SampleType::UInt16:  return "uint16";
    case SampleType::Int32:   return "int32";
    case SampleType::UInt32:  return "uint32";
    case SampleType::Int64:   return "int64";
    case SampleType::UInt64:  return "uint64";
    case SampleType::Float32: return "float";
    case SampleType::Float64: return "double";
    }
    return "unknown";
}
// clang-format on

std::size_t sampleTypeSize(SampleType type) {
    std::size_t size = 0;
    withSampleType(type, [&](auto zero) { size = sizeof zero; });
    return size;
}

std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

namespace {

// The axes, each scaled to unit length, must span at least this volume (the sine of
// the angle between an axis and the plane of the other two, for two perpendicular
// ones): axes closer than about a millionth of a radian to one plane make no
// lattice a mesh can be cut on. The test is scale-free, so spacings of 1e200 or
// 1e-110, whose determinant overflows or underflows, pass like any others.
constexpr double leastAxesVolume = 1e-6;

// The axes are finite and none is zero (checked before).
std::string checkAxesIndependent(const double axes[3][3]) {
    double unit[3][3];
    for (int a = 0; a < 3; ++a) {
        // A power of two first, so that the squares neither overflow nor underflow.
        double scaled[3];
        scaleToUnitRange(axes[a], scaled);
        const double length =
            std::sqrt((scaled[0] * scaled[0] + scaled[1] * scaled[1]) + scaled[2] * scaled[2]);
        for (int c = 0; c < 3; ++c) {
            unit[a][c] = scaled[c] / length;
        }
    }
    const double(*u)[3] = unit;
    const double volume = std::fabs(u[0][0] * (u[1][1] * u[2][2] - u[1][2] * u[2][1]) +
                                    u[0][1] * (u[1][2] * u[2][0] - u[1][0] * u[2][2]) +
                                    u[0][2] * (u[1][0] * u[2][1] - u[1][1] * u[2][0]));
    if (volume >= leastAxesVolume) {
        return "";
    }
    return "the three axes lie (nearly) in one plane: scaled to unit length they span a "
           "volume of " +
           shortNumber(volume) + ", less than the " + shortNumber(leastAxesVolume) +
           " a lattice needs";
}

// Every sample's world position must be a finite double. A position is summed as the
// lattice pass sums it, origin + i * axes[0] + j * axes[1] + k * axes[2] in that order,
// and each step of that sum is monotonic in i, j and k, so the largest and smallest
// positions lie at corners of the lattice: checking the eight corners checks every
// sample and every crossing between them. Whether floats can hold the positions is the
// writer's question, which --precision answers.
std::string checkWorldRange(const std::int64_t size[3], const double axes[3][3],
                            const double origin[3]) {
    static const char* const name[3] = {"x", "y", "z"};
    for (int corner = 0; corner < 8; ++corner) {
        double index[3];
        for (int a = 0; a < 3; ++a) {
            index[a] = (corner >> a & 1) != 0 ? static_cast<double>(size[a] - 1) : 0.0;
        }
        for (int r = 0; r < 3; ++r) {
            const double position = ((origin[r] + index[0] * axes[0][r]) + index[1] * axes[1][r]) +
                                    index[2] * axes[2][r];
            if (!std::isfinite(position)) {
                return "sample (" + shortNumber(index[0]) + ", " + shortNumber(index[1]) + ", " +
                       shortNumber(index[2]) + ") lies at " + name[r] + " = " +
                       shortNumber(position) + ": its world position overflows a double";
            }
        }
    }
    return "";
}

template <typename T> T swapped(T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// The sample at `in` + i, copied out byte-wise: samples mapped in place from a file start
// wherever its header ends, not always on their type's alignment. (Compiled, one plain
// load, as the loops over it still vectorize.)
template <typename T> T sampleAt(const T* in, std::int64_t i) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(in) + i * std::int64_t(sizeof(T)),
                sizeof(T));
    return value;
}

template <typename T> T load(const T* in, std::int64_t i, bool swap) {
    return swap ? swapped(sampleAt(in, i)) : sampleAt(in, i);
}

// The smallest and largest of n integers in native order: blocks of a fixed length
// without branches, which the compiler turns into vector instructions. teem's
// nrrdRangeNewSet finds the same range but counts no samples that are not finite, and
// on a 321^3 volume of int16 or uint8 it took about 2.4 times as long as these blocks.
template <typename T> void integerRange(const T* in, std::int64_t n, T& lowest, T& highest) {
    constexpr std::int64_t block = 64;
    T low = sampleAt(in, 0);
    T high = low;
    std::int64_t i = 0;
    for (; i + block <= n; i += block) {
        for (std::int64_t b = 0; b < block; ++b) {
            low = std::min(low, sampleAt(in, i + b));
            high = std::max(high, sampleAt(in, i + b));
        }
    }
    for (; i < n; ++i) {
        low = std::min(low, sampleAt(in, i));
        high = std::max(high, sampleAt(in, i));
    }
    lowest = low;
    highest = high;
}

// The range of n floating-point samples in native order, and the count of those that
// are no finite number, in blocks of a fixed length: a block's smallest and largest
// sample and its count of samples that are not finite are found without branches,
// which the compiler turns into vector instructions, and only a block that holds a
// sample that is not finite is looked at sample by sample.
template <typename T> void floatRange(const T* in, std::int64_t n, ValueRange& range) {
    constexpr std::int64_t block = 64;
    constexpr T largest = std::numeric_limits<T>::max();
    std::int64_t i = 0;
    for (; i + block <= n; i += block) {
        T low = sampleAt(in, i);
        T high = low;
        int notFinite = 0;
        for (std::int64_t b = 0; b < block; ++b) {
            const T v = sampleAt(in, i + b);
            notFinite += std::fabs(v) <= largest ? 0 : 1;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        if (notFinite == 0) {
            range.add(static_cast<double>(low));
            range.add(static_cast<double>(high));
            continue;
        }
        for (std::int64_t b = 0; b < block; ++b) {
            range.add(static_cast<double>(sampleAt(in, i + b)));
        }
    }
    for (; i < n; ++i) {
        range.add(static_cast<double>(sampleAt(in, i)));
    }
}

double scaled(double v, const Samples& s, std::int64_t k) {
    const std::size_t at = s.slope.size() == 1 ? 0 : std::size_t(k);
    const double product = v * s.slope[at];
    return product + s.intercept[at];
}

template <typename T>
void scanPlaneOf(const Samples& s, const void* plane, std::int64_t k, ValueRange& range) {
    const T* in = static_cast<const T*>(plane);
    const std::int64_t n = s.planeSize;
    const bool scale = !s.slope.empty();
    if constexpr (std::is_integral_v<T>) {
        if (!s.swapBytes) {
            // Scaling is monotonic (a product and a sum, each rounded), so the scaled
            // range comes from the stored one, unless it overflows somewhere between.
            T low{};
            T high{};
            integerRange(in, n, low, high);
            double a = static_cast<double>(low);
            double b = static_cast<double>(high);
            if (scale) {
                a = scaled(a, s, k);
                b = scaled(b, s, k);
            }
            if (std::isfinite(a) && std::isfinite(b)) {
                range.add(std::min(a, b));
                range.add(std::max(a, b));
                return;
            }
        }
    } else if (!s.swapBytes && !scale) {
        floatRange(in, n, range);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        double v = static_cast<double>(load(in, i, s.swapBytes));
        range.add(scale ? scaled(v, s, k) : v);
    }
}

} // namespace

std::string checkLattice(const std::int64_t size[3], SampleType type, const double axes[3][3],
                         const double origin[3], bool heldWhole) {
    std::uint64_t count = 1;
    bool tooMany = false;
    for (unsigned a = 0; a < 3; ++a) {
        if (size[a] < 2) {
            return "axis " + std::to_string(a) + " has " + std::to_string(size[a]) +
                   " sample(s), at least 2 are needed";
        }
        const auto n = static_cast<std::uint64_t>(size[a]);
        if (!heldWhole && a == 2) {
            // Only a window of planes is held: the plane alone must be addressable.
            break;
        }
        if (n > std::uint64_t(maxVolumeSamples) / count) {
            tooMany = true;
        } else {
            count *= n;
        }
    }
    const std::string sizes =
        std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " + std::to_string(size[2]);
    if (!heldWhole && (tooMany || count >= std::uint64_t(maxVolumeSamples))) {
        return std::to_string(size[0]) + " x " + std::to_string(size[1]) +
               " samples a plane, more than the " + std::to_string(maxVolumeSamples - 1) +
               " a plane may hold";
    }
    if (heldWhole && (tooMany || count > std::uint64_t(maxVolumeSamples))) {
        return sizes + " samples, more than the " + std::to_string(maxVolumeSamples) +
               " a volume may hold";
    }
    const std::uint64_t bytes = count * sampleTypeSize(type);
    if (heldWhole && bytes > std::uint64_t(maxVolumeBytes)) {
        return sizes + " samples of " + sampleTypeName(type) + " take " + std::to_string(bytes) +
               " bytes, more than the " + std::to_string(maxVolumeBytes) + " a volume may hold";
    }
    for (unsigned a = 0; a < 2; ++a) {
        if (size[a] > maxLatticeRow) {
            return "axis " + std::to_string(a) + " has " + std::to_string(size[a]) +
                   " samples, more than the " + std::to_string(maxLatticeRow) +
                   " a lattice takes along axes 0 and 1";
        }
    }
    for (unsigned a = 0; a < 3; ++a) {
        // Zero by its components, not by a squared length that a direction of 1e-200
        // would underflow to zero.
        bool zero = true;
        bool finite = true;
        for (unsigned c = 0; c < 3; ++c) {
            finite = finite && std::isfinite(axes[a][c]);
            zero = zero && axes[a][c] == 0.0;
        }
        if (!finite || zero) {
            return "axis " + std::to_string(a) + " has no usable space direction or spacing";
        }
    }
    std::string reason = checkAxesIndependent(axes);
    if (reason.empty()) {
        reason = checkWorldRange(size, axes, origin);
    }
    return reason;
}

void indexLattice(const std::int64_t size[3], const double axes[3][3], const double origin[3],
                  LatticeGeometry& geometry) {
    for (unsigned a = 0; a < 3; ++a) {
        geometry.size[a] = size[a];
        geometry.origin[a] = origin[a];
        for (unsigned c = 0; c < 3; ++c) {
            geometry.axes[a][c] = axes[a][c];
        }
        geometry.coordinate[a].resize(std::size_t(size[a]));
        for (std::int64_t i = 0; i < size[a]; ++i) {
            geometry.coordinate[a][std::size_t(i)] = static_cast<double>(i);
        }
    }
}

void ValueRange::add(double v) {
    if (std::isnan(v)) {
        ++nan;
    } else if (std::isinf(v)) {
        ++infinite;
    } else if (!any) {
        low = high = v;
        any = true;
    } else {
        low = std::min(low, v);
        high = std::max(high, v);
    }
}

void ValueRange::merge(const ValueRange& part) {
    if (part.any) {
        add(part.low);
        add(part.high);
    }
    nan += part.nan;
    infinite += part.infinite;
}

void scanPlane(const Samples& samples, const void* plane, std::int64_t k, ValueRange& range) {
    withSampleType(samples.type, [&](auto zero) {
        using T = decltype(zero);
        scanPlaneOf<T>(samples, plane, k, range);
    });
}

void finishContents(VolumeContents& contents, int threads) {
    const Samples& s = *contents.samples;
    VolumeInfo& info = contents.info;
    if (info.type.empty()) {
        info.type = sampleTypeName(s.type);
    }
    // Each thread scans a run of consecutive planes; the range and the counts do not
    // depend on the order they are merged in. A thread that cannot be started leaves
    // its planes to the calling thread.
    const std::int64_t teams = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, s.planes));
    std::vector<ValueRange> ranges(static_cast<std::size_t>(teams));
    auto scanRun = [&](std::int64_t t) {
        const std::int64_t begin = s.planes * t / teams;
        const std::int64_t end = s.planes * (t + 1) / teams;
        for (std::int64_t k = begin; k < end; ++k) {
            scanPlane(s,
                      static_cast<const char*>(s.data) +
                          k * s.planeSize * std::int64_t(sampleTypeSize(s.type)),
                      k, ranges[std::size_t(t)]);
        }
    };
    runOnThreads(teams, [&](std::int64_t t) { scanRun(t); });
    ValueRange range;
    for (const ValueRange& part : ranges) {
        range.merge(part);
    }
    info.minimum = range.low;
    info.maximum = range.high;
    info.nanSamples = range.nan;
    info.infiniteSamples = range.infinite;
}

void convertPlane(const Samples& s, const void* plane, std::int64_t k, double* out) {
    withSampleType(s.type, [&](auto zero) {
        using T = decltype(zero);
        const std::int64_t n = s.planeSize;
        const T* in = static_cast<const T*>(plane);
        if (s.swapBytes) {
            for (std::int64_t i = 0; i < n; ++i) {
                out[i] = static_cast<double>(swapped(sampleAt(in, i)));
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                out[i] = static_cast<double>(sampleAt(in, i));
            }
        }
        if (!s.slope.empty()) {
            const std::size_t at = s.slope.size() == 1 ? 0 : std::size_t(k);
            const double slope = s.slope[at];
            const double intercept = s.intercept[at];
            for (std::int64_t i = 0; i < n; ++i) {
                const double product = out[i] * slope;
                out[i] = product + intercept;
            }
        }
    });
}

PlaneSampler samplesSampler(const std::shared_ptr<const Samples>& samples) {
    const std::int64_t planeBytes =
        samples->planeSize * std::int64_t(sampleTypeSize(samples->type));
    return [samples, planeBytes](std::int64_t k, double* out) {
        const Samples& s = *samples;
        if (k < 0 || k >= s.planes) {
            // A plane outside the volume reads as not-a-number rather than as
            // memory that belongs to something else.
            std::fill(out, out + s.planeSize, std::numeric_limits<double>::quiet_NaN());
            return;
        }
        convertPlane(s, static_cast<const char*>(s.data) + k * planeBytes, k, out);
    };
}
