// Otsu's threshold of a lattice's samples: the level that best splits their histogram
// in two, a first iso level for a scan whose values mean nothing yet to the user.
#pragma once

#include "field/lattice_geometry.h"

#include <optional>

// The threshold of the finite samples `sample` hands out for the lattice `geometry`
// (NaN and infinite samples are left out), computed as scikit-image's threshold_otsu
// computes it on those samples as doubles, to the bit:
//   - all the finite samples equal: that value;
//   - else 256 bins of equal width over [lowest, highest], their edges
//     lowest + i * ((highest - lowest) / 256) for i below 256 and the highest last, a
//     sample in bin i when edge i <= sample < edge i + 1 (the last bin holds the
//     highest too), placed as numpy's histogram places it;
//   - for every split after bin i (i from 0 to 254) the between-class variance
//     w1 * w2 * (m1 - m2)^2 from the running sums of counts and of counts times bin
//     centres (edge i + edge i + 1) / 2, summed bin by bin from either end; the first
//     largest split wins and its bin's centre is the threshold.
// A range wider than the largest double (samples near -1e308 and +1e308) is taken on
// the samples halved, exactly, and its threshold doubled, where numpy's edges would
// not be numbers. Empty when no sample is finite.
std::optional<double> otsuThreshold(const LatticeGeometry& geometry, const PlaneSampler& sample);
