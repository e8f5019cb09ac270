// The four implicit surfaces, each evaluated in double with its float roundings
// written out, so that every sampled value is the same on every build.
#include "field/surface.h"

#include <cmath>

namespace {

// The squared ring radius (and sphere radius), and the squared tube radius of the torus.
const float A = 0.25f;
const float B = single(0.04);

} // namespace

double fieldValue(int surface, Point point) {
    // Squares of floats are exact in double: only d2 and the marked steps round.
    const double ax = double(std::fabs(point.x));
    const double ay = double(std::fabs(point.y));
    const double az = double(std::fabs(point.z));
    const double x2 = ax * ax;
    const double y2 = ay * ay;
    const double z2 = az * az;
    const float d2 = single((x2 + y2) + z2);

    switch (surface) {
    case Torus: {
        const double t = double(d2) - (double(A) + double(B));
        return t * t - (4.0 * double(A)) * (double(B) - z2);
    }
    case Cone:
        return double(single((x2 / double(A) + y2 / double(A)) - z2 / double(A)));
    case Spindle: {
        const float s = single(z2 - double(A));
        const float u = single(double(s) * double(s));
        const float w = single(double(u) - (x2 + y2) * 4.0);
        return -1.0 * double(w);
    }
    case Sphere:
    default:
        // The selector only ever cycles through the four surfaces; the sphere also
        // answers anything else, so no selector is left without a value.
        return double(d2) - double(A);
    }
}
