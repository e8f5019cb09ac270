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

} // namespace

bool benchWindowOpen() {
    return windowOpen;
}

int main(int argc, char** argv) {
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
