// Projection sides and the fold guard.
#include "app/frame_math.h"

#include <cmath>

bool orthoSides(int width, int height, double& left, double& right) {
    if (width <= 0 || height <= 0) {
        return false;
    }
    // Half the height, 3, times the aspect ratio, so a unit is equally long on both axes: 600 x
    // 300 pixels give -6 and 6.
    left = (double(width) * -3.0) / double(height);
    right = (double(width) * 3.0) / double(height);
    return true;
}

bool foldIsUsable(float angle, Point axis) {
    if (!std::isfinite(angle) || !std::isfinite(axis.x) || !std::isfinite(axis.y) ||
        !std::isfinite(axis.z)) {
        return false;
    }
    return axis.x != 0.0f || axis.y != 0.0f || axis.z != 0.0f;
}
