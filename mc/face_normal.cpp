// The flat face normal: the cross product of two edge vectors, normalised, with
// every intermediate rounded to float where the drawing stores it.
#include "mc/face_normal.h"

#include <cmath>

float det2(float a, float b, float c, float d) {
    // Products of two floats are exact in double, so only the difference rounds
    // before the one rounding to float.
    return single(double(a) * double(b) - double(c) * double(d));
}

bool flatNormal(const Triangle& triangle, Point& normal) {
    const Point& a = triangle.vertex[0];
    const Point& b = triangle.vertex[1];
    const Point& c = triangle.vertex[2];
    Point d1;
    d1.x = single(double(b.x) - double(a.x));
    d1.y = single(double(b.y) - double(a.y));
    d1.z = single(double(b.z) - double(a.z));
    Point d2;
    d2.x = single(double(c.x) - double(a.x));
    d2.y = single(double(c.y) - double(a.y));
    d2.z = single(double(c.z) - double(a.z));

    Point n;
    n.x = det2(d1.y, d2.z, d2.y, d1.z);
    n.y = det2(d1.z, d2.x, d2.z, d1.x);
    n.z = det2(d1.x, d2.y, d2.x, d1.y);

    const float squared =
        single(double(n.x) * double(n.x) + double(n.y) * double(n.y) + double(n.z) * double(n.z));
    const float length = single(std::sqrt(double(squared)));
    // A triangle of zero area (vertices snapped together or in a line), or one so
    // small that the squared length underflows, has no direction to give; one so
    // large that it overflows, or with a vertex that is not a number, has none
    // either. Dividing would hand not-a-number components to the driver.
    if (!(length > 0.0f) || !std::isfinite(length)) {
        return false;
    }
    normal.x = single(double(n.x) / double(length));
    normal.y = single(double(n.y) / double(length));
    normal.z = single(double(n.z) / double(length));
    return true;
}
