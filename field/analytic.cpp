// Area and volume of a sphere and of a ring torus, from their radii.
#include "field/analytic.h"

#include "field/surface.h"

namespace {

const double pi = 3.14159265358979323846;

} // namespace

AnalyticFigures analyticFigures(int surface, double isoLevel) {
    AnalyticFigures exact;
    if (isoLevel != 0.0) {
        return exact;
    }
    if (surface == Sphere) {
        const double r = sphereRadius;
        exact = AnalyticFigures{true, 4.0 * pi * r * r, 4.0 / 3.0 * pi * r * r * r};
    } else if (surface == Torus) {
        const double ring = ringRadius;
        const double tube = tubeRadius;
        exact =
            AnalyticFigures{true, 4.0 * pi * pi * ring * tube, 2.0 * pi * pi * ring * tube * tube};
    }
    return exact;
}
