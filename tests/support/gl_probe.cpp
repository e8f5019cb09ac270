// Feedback-mode capture, pixel read-back and display counting for the GL tests.
#include "tests/support/gl_probe.h"

#include "app/frame.h"
#include "app/startup.h"
#include "app/view_state.h"

#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

// Last: Xlib's macros (None, Bool, Status...) would clash with the headers above.
#include <GL/glx.h>

namespace {

constexpr std::size_t vertexFloats = 7; // GL_3D_COLOR in RGBA mode: x, y, z, r, g, b, a

FeedbackVertex readVertex(const std::vector<GLfloat>& buffer, std::size_t& at) {
    FeedbackVertex v;
    v.x = buffer[at++];
    v.y = buffer[at++];
    v.z = buffer[at++];
    v.r = buffer[at++];
    v.g = buffer[at++];
    v.b = buffer[at++];
    v.a = buffer[at++];
    return v;
}

int displays = 0;

void countDisplay() {
    ++displays;
}

void countAndDisplay() {
    ++displays;
    display();
}

// What start-up left, taken once before the first test: the view state (the
// window's size among it, as the first reshape reported it) and the matrices. The
// rest of the GL state stays pushed on the driver's attribute stacks, one level
// deep, for every test to pop and push again.
struct StartState {
    ViewState view; // every field but the list of triangles, which starts empty
    GLdouble projection[16] = {};
    GLdouble modelview[16] = {};
};
StartState startState;

// Every field of the record but the list, which owns its records and is not
// copied; a field added to ViewState belongs here too.
void copyFields(const ViewState& from, ViewState& to) {
    to.winWidth = from.winWidth;
    to.winHeight = from.winHeight;
    to.halfExtent = from.halfExtent;
    to.cellSize = from.cellSize;
    to.surface = from.surface;
    to.drawMode = from.drawMode;
    to.wireframe = from.wireframe;
    to.smoothShading = from.smoothShading;
    to.lightingFlag = from.lightingFlag;
    to.materialCount = from.materialCount;
    to.rotating = from.rotating;
    to.matrixActive = from.matrixActive;
    to.rotAngle = from.rotAngle;
    to.rotAxis = from.rotAxis;
    to.curPos = from.curPos;
    to.lastPos = from.lastPos;
    std::copy(from.rotMatrix, from.rotMatrix + 16, to.rotMatrix);
}

void takeStartState() {
    copyFields(viewState, startState.view);
    glGetDoublev(GL_PROJECTION_MATRIX, startState.projection);
    glGetDoublev(GL_MODELVIEW_MATRIX, startState.modelview);
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
}

void restoreViewState() {
    copyFields(startState.view, viewState);
}

} // namespace

std::vector<FeedbackPrimitive> captureFeedback(const std::function<void()>& draw,
                                               std::size_t capacityFloats) {
    std::vector<GLfloat> buffer(capacityFloats);
    glFeedbackBuffer(GLsizei(buffer.size()), GL_3D_COLOR, buffer.data());
    glRenderMode(GL_FEEDBACK);
    draw();
    GLint used = glRenderMode(GL_RENDER);
    std::vector<FeedbackPrimitive> primitives;
    if (used < 0) { // overflow: report it as no primitive at all, the test will fail loudly
        return primitives;
    }
    std::size_t at = 0;
    while (at < std::size_t(used)) {
        GLint token = GLint(buffer[at++]);
        FeedbackPrimitive p;
        int count = 0;
        switch (token) {
        case GL_POINT_TOKEN:
            p.kind = PrimitiveKind::Point;
            count = 1;
            break;
        case GL_LINE_TOKEN:
            p.kind = PrimitiveKind::Line;
            count = 2;
            break;
        case GL_LINE_RESET_TOKEN:
            p.kind = PrimitiveKind::LineReset;
            count = 2;
            break;
        case GL_POLYGON_TOKEN:
            p.kind = PrimitiveKind::Polygon;
            count = GLint(buffer[at++]);
            break;
        case GL_BITMAP_TOKEN:
            p.kind = PrimitiveKind::Bitmap;
            count = 1;
            break;
        case GL_DRAW_PIXEL_TOKEN:
            p.kind = PrimitiveKind::DrawPixel;
            count = 1;
            break;
        case GL_COPY_PIXEL_TOKEN:
            p.kind = PrimitiveKind::CopyPixel;
            count = 1;
            break;
        case GL_PASS_THROUGH_TOKEN:
            at++;
            continue;
        default:
            return primitives;
        }
        for (int i = 0; i < count && at + vertexFloats <= std::size_t(used); ++i) {
            p.vertices.push_back(readVertex(buffer, at));
        }
        primitives.push_back(std::move(p));
    }
    return primitives;
}

std::size_t countKind(const std::vector<FeedbackPrimitive>& primitives, PrimitiveKind kind) {
    std::size_t n = 0;
    for (const FeedbackPrimitive& p : primitives) {
        n += p.kind == kind ? 1 : 0;
    }
    return n;
}

int runGlTests(int argc, char** argv) {
    // Looked at before InitGoogleTest takes its flags out of argv.
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    testing::InitGoogleTest(&argc, argv);
    if (!listing) {
        startViewer(&argc, argv);
        pumpEvents();
        settleWindow();
        takeStartState();
    }
    return RUN_ALL_TESTS();
}

void ViewerTest::SetUp() {
    glRenderMode(GL_RENDER);
    glutDisplayFunc(display);
    restoreViewState();
    // A frame the last test asked for is drawn now, from the start values, and
    // before the state is put back.
    settleWindow();
    viewState.triangles.clear();
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(startState.projection);
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixd(startState.modelview);
    glPopClientAttrib();
    glPopAttrib();
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
    while (glGetError() != GL_NO_ERROR) {
    }
}

void pumpEvents(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        glutMainLoopEvent();
    }
}

void settleWindow() {
    if (Display* server = glXGetCurrentDisplay()) {
        XSync(server, False);
    }
    // One round handles every queued event and then the redisplay they asked for.
    glutMainLoopEvent();
}

void countDisplays(bool drawFrames) {
    glutDisplayFunc(drawFrames ? countAndDisplay : countDisplay);
}

int displayCount() {
    return displays;
}

void resetDisplayCount() {
    displays = 0;
}

bool windowShown(int x, int y) {
    glutPositionWindow(x, y);
    displays = 0;
    glutPostRedisplay();
    for (int i = 0; i < 500 && displays == 0; ++i) {
        settleWindow();
        if (displays == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The move exposes what other windows covered at the old place: those frames
    // are drawn here, not counted against the test.
    settleWindow();
    return displays > 0;
}

Image renderFrame() {
    display();
    glFinish();
    Image frame;
    frame.width = viewState.winWidth;
    frame.height = viewState.winHeight;
    std::vector<unsigned char> bottomUp(std::size_t(3) * frame.width * frame.height);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Mesa's software driver leaves the finished frame in the back buffer after the
    // swap, while its front buffer does not reflect the window; the end-to-end test
    // compares this read-back with the window's real pixels.
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, frame.width, frame.height, GL_RGB, GL_UNSIGNED_BYTE, bottomUp.data());
    frame.rgb.resize(bottomUp.size());
    const std::size_t row = std::size_t(3) * frame.width;
    for (int y = 0; y < frame.height; ++y) {
        std::copy_n(&bottomUp[row * (frame.height - 1 - y)], row, &frame.rgb[row * y]);
    }
    return frame;
}
