// What a volume file's header and samples say of it, as the reader found them: a
// plain record the later stages (the figures --stats prints) read without the reader.
#pragma once

#include <cstdint>
#include <string>

struct VolumeInfo {
    std::int64_t size[3] = {0, 0, 0};
    // The sample type as the file names it ("uint8", "int16", "float", ...).
    std::string type;
    // How the samples are stored ("raw", "ascii", "gzip", "bzip2", "hex"), and their
    // byte order ("little" or "big"; empty where it does not matter: one-byte
    // types, text).
    std::string encoding;
    std::string endian;
    double spacing[3] = {1.0, 1.0, 1.0};
    double origin[3] = {0.0, 0.0, 0.0};
    // Smallest and largest finite sample (0 and 0 when there is none), how many
    // samples are not a number, and how many are infinite.
    double minimum = 0.0;
    double maximum = 0.0;
    std::int64_t nanSamples = 0;
    std::int64_t infiniteSamples = 0;
};
