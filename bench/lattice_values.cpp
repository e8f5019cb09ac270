// Writes the sphere's lattice values at N cells per axis, exactly as the watertight
// extraction samples them, to a NumPy .npy file (float64, shape (z, y, x)), so that
// other marching-cubes programs can be timed on the very same numbers.
#include "extract/lattice_pass.h"
#include "field/builtin_lattice.h"

#include "field/surface.h"
#include "mc/geometry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool hostIsLittleEndian() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Format 1.0: magic, version, a little-endian header length, then the header dict
// padded with spaces so that the data starts on a multiple of 64 bytes.
std::string npyHeader(const LatticeGeometry& g) {
    std::string dict = std::string("{'descr': '") + (hostIsLittleEndian() ? "<" : ">") +
                       "f8', 'fortran_order': False, 'shape': (" + std::to_string(g.size[2]) +
                       ", " + std::to_string(g.size[1]) + ", " + std::to_string(g.size[0]) + "), }";
    const std::size_t lead = 10;
    while ((lead + dict.size() + 1) % 64 != 0) {
        dict += ' ';
    }
    dict += '\n';
    std::string header = "\x93NUMPY";
    header += '\x01';
    header += '\x00';
    header += char(dict.size() & 0xff);
    header += char(dict.size() >> 8);
    return header + dict;
}

bool writeValues(const LatticeGeometry& g, FILE* file) {
    const std::string header = npyHeader(g);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        return false;
    }
    const PlaneSampler sample = builtinSampler(Sphere, g);
    const std::size_t plane = std::size_t(g.size[0] * g.size[1]);
    std::vector<double> values(plane);
    for (std::int64_t k = 0; k < g.size[2]; ++k) {
        sample(k, values.data());
        if (std::fwrite(values.data(), sizeof(double), plane, file) != plane) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const long n = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 3 || end == argv[1] || *end != '\0' || n < 2 || n > 2000) {
        std::fprintf(stderr, "usage: lattice-values CELLS FILE.npy (CELLS from 2 to 2000)\n");
        return 2;
    }
    // The cell size of the benchmarks' lattice with n cells per axis.
    const LatticeGeometry g = builtinLattice(single(2.0 / (double(n) - 0.5)));
    if (g.size[0] != n + 1) {
        std::fprintf(stderr, "lattice-values: no cell size gives %ld cells per axis\n", n);
        return 1;
    }
    // The values go to a temporary file beside the target, renamed over it once
    // complete, so a failed write leaves whatever was there; only a regular file is
    // ever replaced.
    const std::string target = argv[2];
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        std::fprintf(stderr, "lattice-values: %s is not a regular file\n", argv[2]);
        return 1;
    }
    std::string temporary = target + ".XXXXXX";
    const int descriptor = mkstemp(&temporary[0]);
    FILE* file = descriptor < 0 ? nullptr : fdopen(descriptor, "wb");
    if (file == nullptr) {
        if (descriptor >= 0) {
            close(descriptor);
            std::remove(temporary.c_str());
        }
        std::fprintf(stderr, "lattice-values: cannot write %s\n", argv[2]);
        return 1;
    }
    const bool written = writeValues(g, file);
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "lattice-values: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
