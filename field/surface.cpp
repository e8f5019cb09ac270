// The four implicit surfaces, each evaluated in double with its float roundings
// written out, so that every sampled value is the same on every build.
#include "field/surface.h"

#include <cmath>

double fieldValue(int surface, Point point) {
    // Squares of floats are exact in double.
    const double ax = double(std::fabs(point.x));
    const double ay = double(std::fabs(point.y));
    const double az = double(std::fabs(point.z));
    return fieldFromSquares(surface, ax * ax, ay * ay, az * az);
}

double fieldFromSquares(int surface, double x2, double y2, double z2) {
    const double xy = x2 + y2;
    return withField(surface, [&](auto field) { return decltype(field)::at(x2, y2, xy, z2); });
}
