// Otsu's threshold against scikit-image's threshold_otsu on the same samples: the very
// same double, on volumes of several shapes of histogram, with NaN and infinite
// samples among them (left out on both sides).
#include "field/otsu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A lattice of 6 x 5 x size / 30 points holding `samples` plane by plane.
struct Samples {
    LatticeGeometry geometry;
    std::vector<double> values;
    // The returned function holds a pointer to this object, so the Samples must outlive it and
    // stay in place; a copy's sampler has to be taken from the copy.
    PlaneSampler sampler() const {
        return [this](std::int64_t k, double* out) {
            // With 6 x 5 points a plane is 30 samples, so k = 1 copies values 30 to 59 into `out`,
            // which must have room for all 30.
            const std::size_t plane = std::size_t(geometry.size[0] * geometry.size[1]);
            std::copy(values.begin() + std::ptrdiff_t(plane * std::size_t(k)),
                      values.begin() + std::ptrdiff_t(plane * std::size_t(k + 1)), out);
        };
    }
};

// The sample count should be a multiple of 30: the division drops a partial last plane. 1200
// samples give 40 planes, 60 give 2.
Samples lattice(std::vector<double> values) {
    Samples s;
    s.geometry.size[0] = 6;
    s.geometry.size[1] = 5;
    s.geometry.size[2] = std::int64_t(values.size() / 30);
    s.values = std::move(values);
    return s;
}

// A reproducible stream of numbers in [0, 1).
struct Stream {
    std::uint64_t state;
    double next() {
        // The unsigned product wraps modulo 2^64, which keeps the sequence the same on every run.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 53 bits, as many as a double's significand holds, so the scaling is
        // exact and the largest result is 1 - 2^-53, never 1.
        return double(state >> 11) * 0x1p-53;
    }
};

// scikit-image's threshold on the finite samples as float64, as the exact double
// (hexadecimal), or "" when the peer cannot run.
std::string peerThreshold(const std::vector<double>& values) {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/otsu-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return "";
    }
    const std::string data = std::string(folder) + "/samples.f64";
    std::FILE* f = std::fopen(data.c_str(), "wb");
    std::fwrite(values.data(), sizeof(double), values.size(), f);
    std::fclose(f);
    const std::string command =
        std::string(MC_PYTHON) +
        " -c \"import sys, numpy as np; from skimage.filters import threshold_otsu; "
        "a = np.fromfile(sys.argv[1], dtype='<f8'); "
        "print(float(threshold_otsu(a[np.isfinite(a)])).hex())\" " +
        data + " 2>/dev/null";
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char line[128] = {};
        while (std::fgets(line, sizeof line, p) != nullptr) {
            out += line;
        }
        // pclose waits for Python to end, so the samples may be deleted only after it. A non-zero
        // status, such as from a failed import, discards whatever was printed.
        if (pclose(p) != 0) {
            out.clear();
        }
    }
    std::remove(data.c_str());
    rmdir(folder);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

std::string hex(double v) {
    char text[64] = {};
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// Python's float.hex spelling of `v` ("0x1.8000000000000p+1"), for comparison.
double fromHex(const std::string& text) {
    // strtod reads hexadecimal floats, and 13 digits after the point fit a double without
    // rounding. Comparing numbers rather than text matters because "%a" may write 3.0 as 0x1.8p+1
    // where Python pads with zeros.
    return std::strtod(text.c_str(), nullptr);
}

} // namespace

TEST(Otsu, TheThresholdIsScikitImagesToTheBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> values;
    };
    std::vector<Case> cases;
    Stream random{12345};
    // All cases draw from the one stream in index order, so adding or moving a case changes the
    // random samples of those after it.
    auto make = [&](const char* name, auto value) {
        std::vector<double> v(30 * 40);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = value(i);
        }
        cases.push_back(Case{name, v});
    };
    // A third of the samples fall in [185, 215), the rest in [25, 55).
    make("two modes",
         [&](std::size_t i) { return (i % 3 == 0 ? 200.0 : 40.0) + 30.0 * (random.next() - 0.5); });
    make("whole numbers, CT-like", [&](std::size_t i) {
        return std::floor(i % 4 == 0 ? 300.0 + 900.0 * random.next()
                                     : -1000.0 + 80.0 * random.next());
    });
    make("uniform on a tiny range", [&](std::size_t) { return 1e-9 * random.next() + 3.0; });
    // The test for 17 comes first, so i = 0 is NaN; i = 29 gives -inf and i = 58 gives +inf. The
    // fourth power crowds the finite samples toward -7.
    make("skewed, with NaN and infinities", [&](std::size_t i) {
        return i % 17 == 0   ? nan
               : i % 29 == 0 ? (i % 2 == 0 ? inf : -inf)
                             : std::pow(random.next(), 4.0) * 1e5 - 7.0;
    });
    make("two values", [&](std::size_t i) { return i % 5 == 0 ? -1.0 : 2.5; });
    // The finite samples span a range of zero width, and a threshold is still required.
    make("one value among NaN", [&](std::size_t i) { return i % 2 == 0 ? nan : 0.75; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Samples s = lattice(c.values);
        const std::optional<double> ours = otsuThreshold(s.geometry, s.sampler());
        ASSERT_TRUE(ours.has_value());
        const std::string peer = peerThreshold(c.values);
        if (peer.empty()) {
            // Skipping returns from the whole test, so later cases are not run either.
            GTEST_SKIP() << "scikit-image's threshold_otsu cannot run under " << MC_PYTHON;
        }
        EXPECT_EQ(*ours, fromHex(peer)) << hex(*ours) << " against " << peer;
    }
}

TEST(Otsu, NoFiniteSampleHasNoThresholdAndHugeRangesStayFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Samples none = lattice(std::vector<double>(30, nan));
    EXPECT_FALSE(otsuThreshold(none.geometry, none.sampler()).has_value());
    // A range wider than the largest double: the threshold of the halved samples,
    // doubled, between the two modes.
    std::vector<double> huge(60);
    for (std::size_t i = 0; i < huge.size(); ++i) {
        // The modes lie about 3e308 apart, beyond the largest double of about 1.8e308, so a plain
        // maximum minus minimum would be infinite.
        huge[i] = i % 2 == 0 ? -1.5e308 : 1.5e308 - double(i) * 1e300;
    }
    const Samples wide = lattice(huge);
    const std::optional<double> level = otsuThreshold(wide.geometry, wide.sampler());
    ASSERT_TRUE(level.has_value());
    EXPECT_TRUE(std::isfinite(*level));
    EXPECT_GT(*level, -1.5e308);
    // The upper samples all exceed 1.49e308, so this bound puts the level below that whole mode.
    EXPECT_LT(*level, 1.4e308);
}
