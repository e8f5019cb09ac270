// Small helpers the tests share: triangles from three points, comparisons bit for
// bit, and whether the build runs under AddressSanitizer.
#pragma once

#include "mc/geometry.h"

#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define MC_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MC_ADDRESS_SANITIZER 1
#endif
#endif

inline Triangle triangle(Point a, Point b, Point c) {
    return Triangle{{a, b, c}};
}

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
