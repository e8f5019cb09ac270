// Extracts the watertight sphere at N cells per axis (default 445) and prints its size,
// so that the peak memory of a whole extraction can be measured from outside.
#include "extract/lattice_pass.h"
#include "field/builtin_lattice.h"

#include "field/surface.h"
#include "mc/geometry.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 445;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
    if (n < 2 || threads < 0) {
        std::fprintf(stderr, "usage: lattice-memory [CELLS [THREADS]]\n");
        return 2;
    }
    const LatticeGeometry g = builtinLattice(single(2.0 / (double(n) - 0.5)));
    LatticeOptions options;
    options.threads = threads;
    const LatticeResult r = extractLattice(g, builtinSampler(Sphere, g), options);
    std::printf("cells %lld vertices %zu triangles %zu\n", static_cast<long long>(r.cells),
                r.mesh.vertices.size(), r.mesh.faces.size());
    return 0;
}
