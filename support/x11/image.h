// RGB pixels of a window, as grabbed from the X server or read back from the GL
// driver: one type for both, so that the two can be compared.
#pragma once

#include <cstddef>
#include <vector>

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb; // row 0 at the top
    const unsigned char* at(int x, int y) const {
        return &rgb[3 * (std::size_t(y) * std::size_t(width) + std::size_t(x))];
    }
};
