// gzip-compressed samples decoded with ISA-L's inflate, which streams (the input is
// read in large blocks, the output written once, straight into the samples' memory)
// at two to three times zlib's speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Decodes the gzip stream that starts at `file`'s position (one member or several in
// a row, as gzip writes them when files are concatenated), drops its first `skip`
// decoded bytes and puts the next `bytes` into `out`. The stream may go on after them:
// the rest is not read, except to check the checksum of the member they end in when
// its end is near. Returns "" or the reason: "expected N bytes but received M" for a
// stream that ends early or breaks off, "the checksum ..." for a corrupted member.
std::string inflateGzipSamples(std::FILE* file, std::int64_t skip, unsigned char* out,
                               std::size_t bytes);
