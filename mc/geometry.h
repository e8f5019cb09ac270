// Plain records shared by the whole pipeline: points, cells, triangles and the
// per-cell triangle record, the one helper that marks a rounding to float, and
// comparisons bit for bit.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

// -ffast-math (also implied by -Ofast) lets the compiler reassociate, contract and
// drop the roundings written below; every figure the viewer prints depends on them.
#ifdef __FAST_MATH__
#error "built with -ffast-math or -Ofast: the arithmetic needs IEEE rounding"
#endif
static_assert(FLT_EVAL_METHOD == 0,
              "float expressions must be evaluated in their own type: every figure the viewer "
              "prints depends on where values are rounded");

// Marks, visibly, each point where a double result is rounded to single precision.
constexpr float single(double v) {
    return static_cast<float>(v);
}

struct Point {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

inline std::uint32_t bitsOf(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Equal bit for bit: tells 0 from -0 and matches a not-a-number with itself.
inline bool sameBits(float a, float b) {
    return bitsOf(a) == bitsOf(b);
}

inline bool sameBits(const Point& a, const Point& b) {
    return sameBits(a.x, b.x) && sameBits(a.y, b.y) && sameBits(a.z, b.z);
}

// One cube of the sampling grid; value[i] is the field value at corner[i].
struct Cell {
    Point corner[8];
    double value[8] = {};
};

struct Triangle {
    Point vertex[3];
};

// The triangles of one cell; only triangle[0] .. triangle[count - 1] hold triangles.
struct Tria {
    Triangle triangle[5];
    int count = 0;
};
