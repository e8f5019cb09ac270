// Otsu's threshold: one pass for the finite range, one for the histogram, then the
// split that maximises the between-class variance, each step rounded as numpy rounds
// it (sequential running sums, the same order of operations).
#include "field/otsu.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr int bins = 256;

bool isFinite(double x) {
    return std::fabs(x) <= std::numeric_limits<double>::max();
}

// Calls visit(x) for every finite sample, plane by plane.
template <typename Visit>
void eachFinite(const LatticeGeometry& geometry, const PlaneSampler& sample, Visit visit) {
    const std::int64_t points = geometry.size[0] * geometry.size[1];
    std::vector<double> plane(std::size_t(points > 0 ? points : 0));
    for (std::int64_t k = 0; k < geometry.size[2]; ++k) {
        sample(k, plane.data());
        for (const double x : plane) {
            if (isFinite(x)) {
                visit(x);
            }
        }
    }
}

} // namespace

std::optional<double> otsuThreshold(const LatticeGeometry& geometry, const PlaneSampler& sample) {
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    double first = 0.0;
    bool any = false;
    eachFinite(geometry, sample, [&](double x) {
        if (!any) {
            first = x;
            any = true;
        }
        lowest = std::fmin(lowest, x);
        highest = std::fmax(highest, x);
    });
    if (!any) {
        return std::nullopt;
    }
    // One value only (0 and -0 count as one, as == counts them): the first sample's.
    if (lowest == highest) {
        return first;
    }
    // Halved where the range overflows; halving is exact for samples this large.
    const double scale = isFinite(highest - lowest) ? 1.0 : 0.5;
    const double low = lowest * scale;
    const double high = highest * scale;
    const double delta = high - low;

    // numpy.linspace(low, high, 257): i * step + low, the last edge the highest.
    std::array<double, bins + 1> edge{};
    const double step = delta / bins;
    for (int i = 0; i < bins; ++i) {
        edge[std::size_t(i)] =
            step == 0.0 ? double(i) / bins * delta + low : double(i) * step + low;
    }
    edge[bins] = high;

    // numpy.histogram's equal-width bins: the index from the scaled offset, then put
    // right by the edges themselves.
    std::array<std::int64_t, bins> count{};
    const double norm = bins / delta;
    eachFinite(geometry, sample, [&](double sampleValue) {
        const double x = sampleValue * scale;
        std::int64_t i = std::int64_t((x - low) * norm);
        if (i == bins) {
            --i;
        }
        if (x < edge[std::size_t(i)]) {
            --i;
        }
        if (x >= edge[std::size_t(i) + 1] && i != bins - 1) {
            ++i;
        }
        ++count[std::size_t(i)];
    });

    // The running weights and means from below and from above.
    std::array<double, bins> centre{};
    std::array<double, bins> weight1{};
    std::array<double, bins> weight2{};
    std::array<double, bins> mean1{};
    std::array<double, bins> mean2{};
    double sumCount = 0.0;
    double sumMoment = 0.0;
    for (int i = 0; i < bins; ++i) {
        const std::size_t b = std::size_t(i);
        centre[b] = (edge[b] + edge[b + 1]) / 2.0;
        sumCount += double(count[b]);
        sumMoment += double(count[b]) * centre[b];
        weight1[b] = sumCount;
        mean1[b] = sumMoment / sumCount;
    }
    sumCount = 0.0;
    sumMoment = 0.0;
    for (int i = bins - 1; i >= 0; --i) {
        const std::size_t b = std::size_t(i);
        sumCount += double(count[b]);
        sumMoment += double(count[b]) * centre[b];
        weight2[b] = sumCount;
        mean2[b] = sumMoment / sumCount;
    }
    // The first largest between-class variance (numpy.argmax).
    int best = 0;
    double bestVariance = -std::numeric_limits<double>::infinity();
    for (int i = 0; i + 1 < bins; ++i) {
        const std::size_t b = std::size_t(i);
        const double d = mean1[b] - mean2[b + 1];
        const double variance = weight1[b] * weight2[b + 1] * (d * d);
        if (variance > bestVariance) {
            bestVariance = variance;
            best = i;
        }
    }
    return centre[std::size_t(best)] / scale;
}
