// Writes a benchmark volume, for timing the whole program and other programs on it:
//   bench-volume gyroid|sphere POINTS FILE.nrrd
#include "bench/bench_volumes.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    BenchSurface surface;
    const int points = argc == 4 ? std::atoi(argv[2]) : 0;
    if (argc != 4 || !benchSurfaceNamed(argv[1], surface) || points < 2 || points > 2048) {
        std::fputs("usage: bench-volume gyroid|sphere POINTS FILE.nrrd (2 to 2048 points)\n",
                   stderr);
        return 2;
    }
    const std::string error = writeBenchVolume(surface, points, argv[3]);
    if (!error.empty()) {
        std::fprintf(stderr, "bench-volume: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
