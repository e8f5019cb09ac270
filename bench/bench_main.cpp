// Entry point of the benchmarks. Frame benchmarks need the viewer's window: it is
// opened when there is a display, and those benchmarks skip themselves otherwise.
#include "bench/bench_window.h"

#include "app/startup.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {
bool windowOpen = false;
}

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
        windowOpen = true;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
