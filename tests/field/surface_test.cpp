// The four implicit surfaces: values at known points, symmetry to the bit, where the
// results are rounded, and agreement with the closed forms.
#include "field/surface.h"

#include "app/view_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::uint64_t bits(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A fixed spread of points over the sampled box and a little beyond, plus points on
// the axes and the coordinate planes, where symmetry and rounding are most fragile.
std::vector<Point> samplePoints() {
    std::mt19937 random(20240611u);
    std::uniform_real_distribution<float> coordinate(-1.1f, 1.1f);
    std::vector<Point> points;
    for (int i = 0; i < 3000; ++i) {
        const float x = coordinate(random);
        const float y = coordinate(random);
        const float z = coordinate(random);
        points.push_back(Point{x, y, z});
        points.push_back(Point{x, 0.0f, z});
        points.push_back(Point{0.0f, 0.0f, z});
    }
    return points;
}

const int surfaces[] = {Sphere, Torus, Cone, Spindle};

} // namespace

TEST(FieldValue, ExactValuesAtNamedPoints) {
    struct Case {
        int surface;
        Point point;
        double value;
    };
    const Case cases[] = {
        {Sphere, {0.0f, 0.0f, 0.0f}, -0.25}, {Sphere, {0.5f, 0.0f, 0.0f}, 0.0},
        {Cone, {0.0f, 0.0f, 0.0f}, 0.0},     {Cone, {0.0f, 0.0f, 0.5f}, -1.0},
        {Cone, {0.5f, 0.0f, 0.0f}, 1.0},     {Spindle, {0.0f, 0.0f, 0.0f}, -0.0625},
        {Spindle, {0.0f, 0.0f, 0.5f}, 0.0},  {Spindle, {0.0f, 0.0f, 1.0f}, -0.5625},
        {Sphere, {0.0f, -0.5f, 0.0f}, 0.0},  {Cone, {0.0f, 0.0f, -0.5f}, -1.0},
        {Spindle, {0.0f, 0.0f, -0.5f}, 0.0}, {Spindle, {0.0f, 0.0f, -1.0f}, -0.5625},
    };
    for (const Case& c : cases) {
        const double v = fieldValue(c.surface, c.point);
        EXPECT_EQ(v, c.value) << "surface " << c.surface << " at (" << c.point.x << ", "
                              << c.point.y << ", " << c.point.z << ")";
        // Zero is on the surface, and on the surface is not inside.
        EXPECT_EQ(v < 0.0, c.value < 0.0);
    }
}

TEST(FieldValue, TorusAtOriginAndTubeCentre) {
    // The hole is outside, the tube centre inside. The torus keeps its double result,
    // so these are not float values; the tube's squared radius is 0.04 rounded to
    // float, which moves them by less than 1e-9.
    const double origin = fieldValue(Torus, Point{0.0f, 0.0f, 0.0f});
    const double centre = fieldValue(Torus, Point{0.5f, 0.0f, 0.0f});
    EXPECT_NEAR(origin, 0.0441, 1e-9);
    EXPECT_NEAR(centre, -0.0384, 1e-9);
    EXPECT_NE(origin, double(single(origin)));
    EXPECT_NE(centre, double(single(centre)));
}

TEST(FieldValue, MirrorsAndAxisSwapChangeNoBit) {
    for (int surface : surfaces) {
        for (const Point& p : samplePoints()) {
            const std::uint64_t v = bits(fieldValue(surface, p));
            const Point images[] = {{-p.x, p.y, p.z},   {p.x, -p.y, p.z}, {p.x, p.y, -p.z},
                                    {-p.x, -p.y, -p.z}, {p.y, p.x, p.z},  {-p.y, p.x, -p.z}};
            for (const Point& q : images) {
                ASSERT_EQ(bits(fieldValue(surface, q)), v)
                    << "surface " << surface << " at (" << p.x << ", " << p.y << ", " << p.z
                    << ") against (" << q.x << ", " << q.y << ", " << q.z << ")";
            }
        }
    }
}

TEST(FieldValue, RoundsWhereTheSurfaceStoresFloats) {
    for (const Point& p : samplePoints()) {
        // The squared distance is a float, and the sphere subtracts 0.25 exactly.
        const double d2 = fieldValue(Sphere, p) + 0.25;
        ASSERT_EQ(d2, double(single(d2)));
        // The cone and the spindle return float results widened to double.
        const double cone = fieldValue(Cone, p);
        const double spindle = fieldValue(Spindle, p);
        ASSERT_EQ(cone, double(single(cone)));
        ASSERT_EQ(spindle, double(single(spindle)));
    }
}

TEST(FieldValue, AgreesWithTheClosedForms) {
    // Each closed form in double from the float coordinates, with a bound of a few
    // float roundings of the largest term it adds up.
    const double r2 = 0.04;   // squared tube radius
    const double ring = 0.25; // squared ring radius
    const double eps = std::ldexp(1.0, -22);
    for (const Point& p : samplePoints()) {
        const double x = p.x;
        const double y = p.y;
        const double z = p.z;
        const double rho2 = x * x + y * y;
        const double d2 = rho2 + z * z;

        const double sphere = d2 - 0.25;
        EXPECT_NEAR(fieldValue(Sphere, p), sphere, eps * d2);

        const double q = d2 + ring - r2;
        const double torus = q * q - 4.0 * ring * rho2;
        EXPECT_NEAR(fieldValue(Torus, p), torus, eps * (q * q + 4.0 * ring * rho2) + 1e-8);

        const double cone = 4.0 * (rho2 - z * z);
        EXPECT_NEAR(fieldValue(Cone, p), cone, eps * 4.0 * d2);

        const double lift = z * z - 0.25;
        const double spindle = 4.0 * rho2 - lift * lift;
        EXPECT_NEAR(fieldValue(Spindle, p), spindle, eps * (4.0 * rho2 + lift * lift + 0.25));
    }
}
