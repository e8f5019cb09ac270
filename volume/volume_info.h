// What a volume file's header and samples say of it, as the reader found them: a
// plain record the later stages (the figures --stats prints) read without the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct VolumeInfo {
    // The file's format, as --stats names it ("NRRD", "NIfTI-1", ...).
    std::string format;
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
    // The world space the positions are in, "RAS" (x to the right, y to the front,
    // z up: NIfTI's) or "LPS" (x to the left, y to the back: DICOM's); empty where the
    // file does not say.
    std::string space;
    // Which of the file's fields the index-to-world frame came from ("sform",
    // "space directions and space origin", ...).
    std::string frameSource;
    // Further lines --stats shows about the read, each a sentence without its full
    // stop ("frame 0 of 4 taken", "z spacing 1: the file gives none").
    std::vector<std::string> notes;
    // Smallest and largest finite sample (0 and 0 when there is none), how many
    // samples are not a number, and how many are infinite.
    double minimum = 0.0;
    double maximum = 0.0;
    std::int64_t nanSamples = 0;
    std::int64_t infiniteSamples = 0;
};
