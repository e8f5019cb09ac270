// Small helpers the tests share: triangles from three points and whether the build
// runs under AddressSanitizer (the comparisons bit for bit are mc/geometry.h's).
#pragma once

#include "mc/geometry.h"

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
