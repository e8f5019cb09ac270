// The exact figures of the surfaces that have them in closed form: the sphere and
// the torus at iso level zero, from the radii their fields are built on.
#pragma once

// The exact area and volume of the zero set, when known.
struct AnalyticFigures {
    bool known = false;
    double area = 0.0;
    double volume = 0.0;
};

// The figures of `surface` (a Surface of field/surface.h) at `isoLevel`.
// Inputs:
//   surface   Sphere, Torus, Cone or Spindle
//   isoLevel  the level of the extraction
// Output: known with the area and enclosed volume for the sphere and the torus at
// level 0 only; otherwise known is false and both figures are 0.
AnalyticFigures analyticFigures(int surface, double isoLevel);
