// The voxel view's cube: the colour and the four corners of each face, in the
// order the faces are drawn, the corners numbered as the marching cell numbers them.
#pragma once

struct CubeFace {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    int corner[4] = {0, 0, 0, 0};
};

// Faces normal to z are red, to x blue, to y green. The last face is green, and
// that colour stays current after a pass that drew a cube.
// clang-format off
inline constexpr CubeFace cubeFaces[6] = {
    {1.0f, 0.0f, 0.0f, {7, 6, 2, 3}}, // z = z1
    {1.0f, 0.0f, 0.0f, {0, 1, 5, 4}}, // z = z0
    {0.0f, 0.0f, 1.0f, {0, 4, 7, 3}}, // x = x0
    {0.0f, 1.0f, 0.0f, {4, 5, 6, 7}}, // y = y1
    {0.0f, 0.0f, 1.0f, {5, 1, 2, 6}}, // x = x1
    {0.0f, 1.0f, 0.0f, {0, 1, 2, 3}}, // y = y0
};
// clang-format on
