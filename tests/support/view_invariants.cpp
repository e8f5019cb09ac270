// Checks of the view state's fields, the stored rotation, the trackball points and
// the GL state the callbacks leave behind.
#include "tests/support/view_invariants.h"

#include "app/view_state.h"

#include <GL/gl.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

__attribute__((format(printf, 1, 2))) std::string broken(const char* format, ...) {
    char text[160] = {};
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

bool isFlag(int v) {
    return v == 0 || v == 1;
}

std::string fieldRule(const ViewState& s) {
    if (s.surface < Sphere || s.surface > Spindle) {
        return broken("surface is %d", s.surface);
    }
    if (s.drawMode != VoxelView && s.drawMode != SurfaceView) {
        return broken("drawMode is %d", s.drawMode);
    }
    const int flags[5] = {s.wireframe, s.smoothShading, s.lightingFlag, s.rotating, s.matrixActive};
    for (int f : flags) {
        if (!isFlag(f)) {
            return broken("a flag holds %d (wireframe, smoothShading, lightingFlag, "
                          "rotating, matrixActive)",
                          f);
        }
    }
    if (s.rotating == 1 && s.matrixActive != 1) {
        return "rotating is 1 but matrixActive is not";
    }
    return "";
}

} // namespace

double orthonormalDeparture(const float* m) {
    double largest = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double dot = 0.0;
            for (int k = 0; k < 3; ++k) {
                dot += double(m[4 * i + k]) * double(m[4 * j + k]);
            }
            largest = std::fmax(largest, std::fabs(dot - (i == j ? 1.0 : 0.0)));
        }
    }
    return largest;
}

namespace {

// The matrix is only ever multiplied by rotations: its 3 x 3 part stays orthonormal
// up to the float products' rounding, and the rest stays exactly that of a rotation.
std::string rotationRule(const float* m) {
    for (int i = 0; i < 16; ++i) {
        if (!std::isfinite(m[i])) {
            return broken("rotMatrix[%d] is %g", i, double(m[i]));
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (m[4 * i + 3] != 0.0f || m[12 + i] != 0.0f) {
            return broken("rotMatrix has a projective or translation part in column/row %d", i);
        }
    }
    const double departure = orthonormalDeparture(m);
    if (departure > 1e-3) {
        return broken("rotMatrix departs from an orthonormal matrix by %.6f", departure);
    }
    if (m[15] != 1.0f) {
        return broken("rotMatrix[15] is %g", double(m[15]));
    }
    return "";
}

bool isFinite(const Point& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// A ball point is on the unit ball, or at its centre after a release.
bool onBallOrCentre(const Point& p) {
    const double length = std::sqrt(double(p.x) * double(p.x) + double(p.y) * double(p.y) +
                                    double(p.z) * double(p.z));
    return length == 0.0 || std::fabs(length - 1.0) <= 1e-3;
}

// An increment of 25 degrees or more is replaced by 8.
std::string trackballRule(const ViewState& s) {
    if (!(s.rotAngle >= 0.0f && s.rotAngle < 25.0f)) {
        return broken("rotAngle is %g", double(s.rotAngle));
    }
    if (!isFinite(s.rotAxis)) {
        return broken("rotAxis is (%g, %g, %g)", double(s.rotAxis.x), double(s.rotAxis.y),
                      double(s.rotAxis.z));
    }
    if (!isFinite(s.curPos) || !onBallOrCentre(s.curPos)) {
        return broken("curPos is (%g, %g, %g)", double(s.curPos.x), double(s.curPos.y),
                      double(s.curPos.z));
    }
    if (!isFinite(s.lastPos) || !onBallOrCentre(s.lastPos)) {
        return broken("lastPos is (%g, %g, %g)", double(s.lastPos.x), double(s.lastPos.y),
                      double(s.lastPos.z));
    }
    return "";
}

std::string listRule(const ViewState& s, bool afterSurfaceFrame) {
    const unsigned long long n = s.triangles.size();
    if (afterSurfaceFrame ? n != cellsPerPass : n != 0 && n != cellsPerPass) {
        return broken("the triangle list holds %llu records", n);
    }
    return "";
}

// Between callbacks the modelview matrix is the identity on a stack of depth 1, the
// modelview stack is the current one, and no call has raised a GL error.
std::string glRule(const ViewState& s) {
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        return broken("the driver reports the GL error 0x%04x", unsigned(error));
    }
    if ((glIsEnabled(GL_LIGHTING) == GL_TRUE) != (s.lightingFlag == 1)) {
        return broken("lightingFlag is %d but GL_LIGHTING is %d", s.lightingFlag,
                      int(glIsEnabled(GL_LIGHTING)));
    }
    GLint mode = 0;
    GLint depth = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
    if (mode != GL_MODELVIEW || depth != 1) {
        return broken("matrix mode 0x%04x, modelview stack depth %d", unsigned(mode), int(depth));
    }
    float modelview[16] = {};
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    for (int i = 0; i < 16; ++i) {
        if (modelview[i] != (i % 5 == 0 ? 1.0f : 0.0f)) {
            return broken("modelview[%d] is %g outside a frame", i, double(modelview[i]));
        }
    }
    return "";
}

} // namespace

std::string brokenInvariant(bool afterSurfaceFrame) {
    for (const std::string& rule :
         {fieldRule(viewState), rotationRule(viewState.rotMatrix), trackballRule(viewState),
          listRule(viewState, afterSurfaceFrame), glRule(viewState)}) {
        if (!rule.empty()) {
            return rule;
        }
    }
    return "";
}
