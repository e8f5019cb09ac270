// A libFuzzer target: each input is decoded into calls of the viewer's five
// callbacks in the real window, and every rule of the view state and the GL state
// is checked after every call.
#include "app/frame.h"
#include "app/startup.h"
#include "app/view_state.h"
#include "tests/support/event_decoder.h"
#include "tests/support/view_invariants.h"
#include "trackball/trackball.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Frames cost a marching pass or a sampling of the whole grid each; past a few
// per input they only slow the search down, and the cheap events around them are
// what the inputs vary.
constexpr int framesPerInput = 3;

EventMix fuzzMix() {
    EventMix mix;
    mix.frame = 3;
    return mix;
}

// Each input starts from the state start-up leaves, so that one input alone
// replays a failure. A list that is not empty always holds the current surface's
// pass, so the sphere's is kept, which spares most inputs a marching pass.
void restartViewer() {
    if (viewState.surface != Sphere) {
        viewState.triangles.clear();
    }
    setStartValues(viewState);
    const ViewState loaded;
    viewState.rotAngle = loaded.rotAngle;
    viewState.rotAxis = loaded.rotAxis;
    viewState.curPos = loaded.curPos;
    viewState.lastPos = loaded.lastPos;
    std::copy(loaded.rotMatrix, loaded.rotMatrix + 16, viewState.rotMatrix);
    glEnable(GL_LIGHTING);
    reshape(300, 300);
    while (glGetError() != GL_NO_ERROR) {
    }
}

[[noreturn]] void reportBroken(const std::string& rule, const Event& e, std::size_t index) {
    std::fprintf(stderr, "event #%zu, %s: %s\n", index, describe(e).c_str(), rule.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    // GLUT would take the options it knows out of the real command line, which
    // belongs to libFuzzer.
    int glutArgc = 1;
    char* glutArgv[] = {(*argv)[0], nullptr};
    startViewer(&glutArgc, glutArgv);
    for (int i = 0; i < 10; ++i) {
        glutMainLoopEvent();
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        diagnosticsOut = sink;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    restartViewer();
    ByteChoices in(data, size);
    const EventMix mix = fuzzMix();
    std::vector<Event> step;
    std::size_t index = 0;
    int frames = 0;
    while (!in.exhausted()) {
        step.clear();
        decodeStep(in, mix, step);
        for (const Event& e : step) {
            const std::size_t at = index++;
            const bool frame = e.kind == EventKind::Frame;
            if (frame && ++frames > framesPerInput) {
                continue;
            }
            const bool surfaceFrame = frame && viewState.drawMode == SurfaceView;
            dispatch(e);
            const std::string rule = brokenInvariant(surfaceFrame);
            if (!rule.empty()) {
                reportBroken(rule, e, at);
            }
        }
    }
    return 0;
}
