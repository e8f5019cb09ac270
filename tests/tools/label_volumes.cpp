// NRRD label maps written byte by byte: a header of a few lines, then the samples.
#include "tests/tools/label_volumes.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

// Builds the whole volume in memory, a text header and then one sample per label call, and opens
// the output only once that is done. An unknown type therefore throws at the first sample, before
// an existing file is touched.
void writeLabelVolume(
    const std::string& path, const std::int64_t size[3], const std::string& type,
    const std::function<double(std::int64_t, std::int64_t, std::int64_t)>& label) {
    // The blank line at the end closes the header; the samples must start right after it.
    std::string bytes = "NRRD0004\ntype: " + type +
                        "\ndimension: 3\nsizes: " + std::to_string(size[0]) + " " +
                        std::to_string(size[1]) + " " + std::to_string(size[2]) +
                        "\nspacings: 1 1 1\nencoding: raw\nendian: little\n\n";
    // x varies fastest, matching the order of sizes: in a 4 x 3 x 2 map, (2, 1, 1) is sample (1 *
    // 3 + 1) * 4 + 2 = 18.
    for (std::int64_t z = 0; z < size[2]; ++z) {
        for (std::int64_t y = 0; y < size[1]; ++y) {
            for (std::int64_t x = 0; x < size[0]; ++x) {
                const double v = label(x, y, z);
                char raw[4] = {};
                int n = 4;
                if (type == "int16") {
                    // The cast drops any fraction, so 0.5 is stored as 0; v must fit the type.
                    const auto s = static_cast<std::int16_t>(v);
                    std::memcpy(raw, &s, 2);
                    n = 2;
                } else if (type == "int32") {
                    const auto s = static_cast<std::int32_t>(v);
                    std::memcpy(raw, &s, 4);
                } else if (type == "float") {
                    const auto s = static_cast<float>(v);
                    std::memcpy(raw, &s, 4);
                } else {
                    throw std::invalid_argument("no such sample type: " + type);
                }
                // Only n bytes count: an int16 fills half of raw.
                bytes.append(raw, std::size_t(n));
            }
        }
    }
    std::ofstream(path, std::ios::binary) << bytes;
}
