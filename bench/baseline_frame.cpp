// The frame scaffold of the baseline benchmarks and the feedback comparison with the
// real frame.
#include "bench/baseline_frame.h"

#include "bench/bench_window.h"
#include "lighting/lights.h"

#include <GL/glut.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Feedback mode returns the processed vertices as floats instead of rasterising them, so what a
// draw sends can be compared without reading pixels.
std::vector<GLfloat> feedbackOf(const std::function<void()>& draw) {
    std::vector<GLfloat> buffer(std::size_t(1) << 23);
    // GL accepts the buffer only outside feedback mode, so it is registered before the switch.
    glFeedbackBuffer(GLsizei(buffer.size()), GL_3D_COLOR, buffer.data());
    glRenderMode(GL_FEEDBACK);
    draw();
    const GLint used = glRenderMode(GL_RENDER);
    // A negative count means the values overflowed the buffer; the result is then empty, which
    // baselineMatches rejects.
    buffer.resize(used < 0 ? 0 : std::size_t(used));
    return buffer;
}

} // namespace

void baselineFrame(const std::function<void()>& primitives) {
    // clang-format off
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
        gluLookAt(1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
        placeLight();
        // Same nesting as in drawScene, but no rotation matrix is multiplied in.
        glPushMatrix();
            glutWireSphere(1.0, 20, 20);
            primitives();
        glPopMatrix();
    glPopMatrix();
    glutSwapBuffers();
    // clang-format on
}

bool baselineMatches(const std::function<void()>& real, const std::function<void()>& baseline) {
    const std::vector<GLfloat> sent = feedbackOf(real);
    const std::vector<GLfloat> base = feedbackOf(baseline);
    // Two overflowed runs would compare equal, hence the test for empty. The comparison is
    // bitwise: 0.0 and -0.0 count as different.
    return !sent.empty() && sent.size() == base.size() &&
           std::memcmp(sent.data(), base.data(), sent.size() * sizeof(GLfloat)) == 0;
}

bool windowOrSkip(benchmark::State& state) {
    if (!benchWindowOpen()) {
        state.SkipWithError("no display: the frame needs the viewer's window");
        return false;
    }
    return true;
}

bool matchOrSkip(benchmark::State& state, bool matches) {
    if (!matches) {
        state.SkipWithError("the baseline does not send what the real frame sends");
        return false;
    }
    return true;
}
