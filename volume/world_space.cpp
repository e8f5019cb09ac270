// The turn between RAS and LPS: x and y change sign, z stays.
#include "volume/world_space.h"

std::string changeSpace(const std::string& space, VolumeInfo& info, LatticeGeometry& geometry) {
    if (info.space == space) {
        return "";
    }
    if (info.space != "RAS" && info.space != "LPS") {
        return "--space " + space +
               " needs a file that says which space its positions are in, and this one "
               "does not";
    }
    // 0 - x: the exact negation, but a zero stays +0 (no "-0" in the files).
    for (int c = 0; c < 2; ++c) {
        geometry.origin[c] = 0.0 - geometry.origin[c];
        info.origin[c] = 0.0 - info.origin[c];
        for (auto& axis : geometry.axes) {
            axis[c] = 0.0 - axis[c];
        }
    }
    info.notes.push_back("positions turned from " + info.space + " into " + space +
                         ": x and y negated");
    info.space = space;
    return "";
}
