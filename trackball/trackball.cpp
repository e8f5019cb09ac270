// The trackball mapping and the incremental rotation of one drag event, with the
// diagnostic lines they print.
#include "trackball/trackball.h"

#include "app/view_state.h"

#include <cmath>

std::FILE* diagnosticsOut = stdout;

namespace {

constexpr int leftButton = 0; // GLUT_LEFT_BUTTON
constexpr int buttonDown = 0; // GLUT_DOWN
constexpr int buttonUp = 1;   // GLUT_UP
constexpr double degreesPerRadian = 57.29577951308232;

// The mapping divides by both sides, so a window without area (a minimised one)
// gives no ball point at all.
bool windowHasArea() {
    return viewState.winWidth > 0 && viewState.winHeight > 0;
}

// Deliberately an integer division: 0 for a window taller than wide.
int aspectFactor() {
    return viewState.winWidth / viewState.winHeight;
}

float square(float v) {
    return single(double(v) * double(v));
}

// The first half of the projection: the ball's x and y, and their planar length.
float projectOntoPlane(int x, int y, Point& p) {
    p.x = ballX(x);
    p.y = ballY(y);
    return planarLength(p.x, p.y);
}

// The second half: up onto the ball, or, outside it, along its direction onto the rim.
void liftOntoBall(Point& p, float l) {
    if (l < 1.0f) {
        p.z = ballZ(p.x, p.y);
    } else {
        p.z = 0.0f;
        p.x = single(double(p.x) / double(l));
        p.y = single(double(p.y) / double(l));
    }
}

} // namespace

float ballX(int x) {
    if (!windowHasArea()) {
        return 0.0f;
    }
    const int w = viewState.winWidth;
    // 64 bits: GLUT reports drags far outside the window, and 2x must not overflow.
    const long long n = 2LL * x - w;
    const float t = single(double(n + 1));
    const float u = single(double(t) / double(w));
    return single(double(u) * 2.0 * double(aspectFactor()));
}

float ballY(int y) {
    if (!windowHasArea()) {
        return 0.0f;
    }
    const int h = viewState.winHeight;
    // In double, where every int difference is exact and none can overflow.
    const float t0 = single(double(h) - 1.0 - double(y)); // flipped: up is positive
    const float t1 = single(2.0 * double(t0) - double(h) + 1.0);
    const float u = single(double(t1) / double(h));
    return single(double(u) * 2.0 * double(aspectFactor()));
}

float planarLength(float x, float y) {
    const float sum = single(double(square(x)) + double(square(y)));
    return single(std::sqrt(double(sum)));
}

float ballZ(float x, float y) {
    const float v = single((1.0 - double(square(x))) - double(square(y)));
    return single(std::sqrt(double(v)));
}

float dot3(float x, float y, float z, float x1, float y1, float z1) {
    std::fprintf(diagnosticsOut, "x, y, z, x1, y1, z1: %f %f %f %f %f %f\n", double(x), double(y),
                 double(z), double(x1), double(y1), double(z1));
    float s = single(double(x) * double(x1));
    s = single(double(y) * double(y1) + double(s));
    s = single(double(z) * double(z1) + double(s));
    return s;
}

void updateAxis() {
    const Point& a = viewState.lastPos;
    const Point& b = viewState.curPos;
    viewState.rotAxis.x = single(double(a.y) * double(b.z) - double(a.z) * double(b.y));
    viewState.rotAxis.y = single(double(a.z) * double(b.x) - double(a.x) * double(b.z));
    viewState.rotAxis.z = single(double(a.x) * double(b.y) - double(a.y) * double(b.x));
}

void trackballButton(int button, int state, int x, int y) {
    if (button != leftButton) {
        return;
    }
    if (state == buttonDown) {
        std::fprintf(diagnosticsOut, "mouse clicked at %d %d\n", x, y);
        if (viewState.rotating == 1 && windowHasArea()) {
            const float l = projectOntoPlane(x, y, viewState.lastPos);
            std::fprintf(diagnosticsOut, "l: %f\n", double(l));
            liftOntoBall(viewState.lastPos, l);
        }
    } else if (state == buttonUp && viewState.rotating == 1) {
        viewState.curPos = Point{};
    }
}

void trackballMotion(int x, int y) {
    std::fprintf(diagnosticsOut, "mouse moved at %d %d\n", x, y);
    if (viewState.rotating == 1 && windowHasArea()) {
        Point& cur = viewState.curPos;
        const Point& last = viewState.lastPos;
        liftOntoBall(cur, projectOntoPlane(x, y, cur));
        float d = dot3(last.x, last.y, last.z, cur.x, cur.y, cur.z);
        std::fprintf(diagnosticsOut, "dot: %f %f\n", double(d),
                     double(single(std::acos(double(d)))));
        // Rounding can carry d just past either end when the two points are almost
        // the same, or almost opposite on the rim after a fast drag across the
        // window; the arc cosine would then be no number and spoil the matrix.
        if (d > 1.0f) {
            d = 1.0f;
        } else if (d < -1.0f) {
            d = -1.0f;
        }
        float angle = single(double(single(std::acos(double(d)))) * degreesPerRadian);
        // A jump this large (a press far from where the last drag ended, say) is
        // not followed: it turns the scene by a small fixed step, not a capped one.
        if (angle >= 25.0f) {
            angle = 8.0f;
        }
        viewState.rotAngle = angle;
        std::fprintf(diagnosticsOut, "angle: %f\n", double(viewState.rotAngle));
        updateAxis();
    }
    viewState.lastPos = viewState.curPos;
}
