// Entry point of the benchmarks. Frame benchmarks need the viewer's window: it is
// opened when there is a display, and those benchmarks skip themselves otherwise.
#include "bench/bench_window.h"

#include "app/startup.h"

#include <GL/freeglut.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <thread>

namespace {

bool windowOpen = false;

// The first events map the window and deliver its reshape, which sets the
// projection; without them every frame would be drawn through the identity
// projection and most of the scene clipped away. The projection is 6 units high
// once the reshape has come: element 5 is 2 / 6.
bool awaitReshape() {
    for (int i = 0; i < 200; ++i) {
        glutMainLoopEvent();
        GLdouble projection[16] = {};
        glGetDoublev(GL_PROJECTION_MATRIX, projection);
        if (std::fabs(projection[5] - 1.0 / 3.0) < 1e-6) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// glibc moves its mmap and trim thresholds up whenever a large mapped block is freed,
// so a benchmark would find the 13 MB of a pass's freed records kept in the heap or
// handed back to the kernel (and faulted in again, page by page) depending on which
// benchmarks ran before it. Fixed thresholds switch that off: every benchmark runs
// with large blocks below 32 MiB taken from the heap and up to 64 MiB of freed
// memory kept there, the highest values glibc would move them to by itself.
bool fixAllocatorThresholds() {
    return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 64 << 20) == 1;
}

} // namespace

bool benchWindowOpen() {
    return windowOpen;
}

int main(int argc, char** argv) {
    if (!fixAllocatorThresholds()) {
        // A sanitizer's allocator ignores them; its figures mean nothing anyway.
        std::fputs("marching-cubes-bench: the allocator keeps its own thresholds; the pass "
                   "figures depend on which benchmarks run first\n",
                   stderr);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        startViewer(&argc, argv);
        if (!awaitReshape()) {
            std::fputs("marching-cubes-bench: the window never got its size\n", stderr);
            return 1;
        }
        windowOpen = true;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
