// The four implicit surfaces: negative inside, zero on the surface, positive outside.
#pragma once

#include "mc/geometry.h"

// The selector of the surface, as the view state's surface field holds it.
enum Surface : int { Sphere = 0, Torus = 1, Cone = 2, Spindle = 3 };

double fieldValue(int surface, Point point);

// fieldValue of `surface` at a point whose coordinates have the squared absolute
// values x2, y2 and z2, with the same roundings: a pass that squares each coordinate
// once can share the squares between every corner on that plane.
double fieldFromSquares(int surface, double x2, double y2, double z2);

// The radii of the sphere and of the torus's ring and tube: the fields hold their
// squares as floats.
constexpr double sphereRadius = 0.5;
constexpr double ringRadius = sphereRadius;
constexpr double tubeRadius = 0.2;

// The squared ring radius (and sphere radius), and the squared tube radius of the torus.
constexpr float fieldA = single(ringRadius * ringRadius);
constexpr float fieldB = single(tubeRadius * tubeRadius);
// The constants the viewer's figures were always computed with.
static_assert(fieldA == 0.25f && fieldB == single(0.04), "the fields' constants changed");

// Each field from the squares of |x|, |y| and |z| (exact in double: only the marked
// steps round) and xy = x2 + y2, which every field forms first, so a caller that
// walks rows of equal x and y may form it once.
struct SphereField {
    static double at(double, double, double xy, double z2) {
        const float d2 = single(xy + z2);
        return double(d2) - double(fieldA);
    }
};
struct TorusField {
    static double at(double, double, double xy, double z2) {
        const float d2 = single(xy + z2);
        const double t = double(d2) - (double(fieldA) + double(fieldB));
        return t * t - (4.0 * double(fieldA)) * (double(fieldB) - z2);
    }
};
struct ConeField {
    static double at(double x2, double y2, double, double z2) {
        return double(single((x2 / double(fieldA) + y2 / double(fieldA)) - z2 / double(fieldA)));
    }
};
struct SpindleField {
    static double at(double, double, double xy, double z2) {
        const float s = single(z2 - double(fieldA));
        const float u = single(double(s) * double(s));
        const float w = single(double(u) - xy * 4.0);
        return -1.0 * double(w);
    }
};

// Calls f with the field type of `surface` (as a value, SphereField{} and so on) and
// returns what it returns, so that a caller compiles one loop per field. The selector
// only ever cycles through the four surfaces; the sphere also answers anything else,
// so no selector is left without a field.
template <typename F> decltype(auto) withField(int surface, F&& f) {
    switch (surface) {
    case Torus:
        return f(TorusField{});
    case Cone:
        return f(ConeField{});
    case Spindle:
        return f(SpindleField{});
    case Sphere:
    default:
        return f(SphereField{});
    }
}
