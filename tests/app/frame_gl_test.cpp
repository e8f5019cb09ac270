// The frame on the real driver: projection, the rotation fold, the picture.
#include "app/frame.h"

#include "app/view_state.h"
#include "lighting/lights.h"
#include "tests/support/gl_probe.h"

#include <GL/glut.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using Matrix = std::array<double, 16>; // column-major, element 4 * column + row

// Returns a * b for column vectors, so b acts first and a second. Swapping the arguments reverses
// the order of the turns, which is what the fold test depends on.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) {
                // Row of a times column of b; with column-major storage the running index k moves
                // in steps of 4 through a and in steps of 1 through b.
                sum += a[4 * k + row] * b[4 * col + k];
            }
            r[4 * col + row] = sum;
        }
    }
    return r;
}

// The rotation by degrees about the direction of (x, y, z).
Matrix rotation(double degrees, double x, double y, double z) {
    // The axis may have any length but zero, which would divide by zero and fill the matrix with
    // NaN.
    const double length = std::sqrt(x * x + y * y + z * z);
    x /= length;
    y /= length;
    z /= length;
    const double radians = degrees * 3.14159265358979323846 / 180.0;
    // Each line of the initializer below is a column, not a row. For 30 degrees about z, c = 0.866
    // and s = 0.5, so the first column is (0.866, 0.5, 0, 0): the x axis turned towards y.
    const double c = std::cos(radians), s = std::sin(radians), t = 1.0 - c;
    // clang-format off
    return {t * x * x + c,     t * x * y + s * z, t * x * z - s * y, 0.0,
            t * x * y - s * z, t * y * y + c,     t * y * z + s * x, 0.0,
            t * x * z + s * y, t * y * z - s * x, t * z * z + c,     0.0,
            0.0,               0.0,               0.0,               1.0};
    // clang-format on
}

Matrix identity() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Reads the matrix back from GL, so the comparisons see what the driver holds and not what the
// application meant to send.
Matrix projection() {
    GLdouble m[16] = {};
    glGetDoublev(GL_PROJECTION_MATRIX, m);
    Matrix r{};
    std::copy(m, m + 16, r.begin());
    return r;
}

// The matrix glOrtho builds, written out by hand as an independent expectation. With sides -6 and
// 6, m[0] is 2 / 12 = 0.1667; sides symmetric about zero make the translation elements 12 to 14
// zero.
Matrix ortho(double left, double right, double bottom, double top, double near, double far) {
    Matrix m{};
    m[0] = 2.0 / (right - left);
    m[5] = 2.0 / (top - bottom);
    m[10] = -2.0 / (far - near);
    m[12] = -(right + left) / (right - left);
    m[13] = -(top + bottom) / (top - bottom);
    m[14] = -(far + near) / (far - near);
    m[15] = 1.0;
    return m;
}

// The tolerance is absolute and applies to each element. A reported index i stands for column i /
// 4 and row i % 4.
void expectMatrixNear(const Matrix& got, const Matrix& want, double tolerance) {
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance) << "element " << i;
    }
}

Matrix storedRotation() {
    Matrix r{};
    // Widening float to double is exact, so two snapshots of an untouched matrix compare equal
    // with ==.
    std::copy(viewState.rotMatrix, viewState.rotMatrix + 16, r.begin());
    return r;
}

// One scene pass with the modelview matrix the frame gives it, without the swap.
// clang-format off
void scenePass() {
    glMatrixMode(GL_MODELVIEW);
    // The push and pop give the caller its matrix back, and the identity load keeps one pass from
    // building on another. What carries over between passes is viewState.rotMatrix, not the GL
    // stack.
    glPushMatrix();
        glLoadIdentity();
        drawScene();
    glPopMatrix();
}
// clang-format on

bool isWhite(const unsigned char* p) {
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
}

} // namespace

using Frame = ViewerTest;

TEST_F(Frame, ReshapeSetsTheOrthographicProjectionAndViewport) {
    struct Case {
        int width, height;
        double left, right;
    };
    // The vertical range stays at -3 to 3 and the width follows the aspect ratio: 600 x 300 has
    // ratio 2, giving sides of 6, and 300 x 600 has ratio 0.5, giving 1.5.
    for (const Case& c :
         {Case{300, 300, -3.0, 3.0}, Case{600, 300, -6.0, 6.0}, Case{300, 600, -1.5, 1.5}}) {
        reshape(c.width, c.height);
        EXPECT_EQ(viewState.winWidth, c.width);
        EXPECT_EQ(viewState.winHeight, c.height);
        expectMatrixNear(projection(), ortho(c.left, c.right, -3.0, 3.0, -3.0, 3.0), 1e-7);
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(viewport[0], 0);
        EXPECT_EQ(viewport[1], 0);
        EXPECT_EQ(viewport[2], c.width);
        EXPECT_EQ(viewport[3], c.height);
        // Matrix calls act on whichever stack is current, so leaving the projection stack selected
        // would send later modelview changes to the wrong matrix.
        GLint mode = 0;
        glGetIntegerv(GL_MATRIX_MODE, &mode);
        EXPECT_EQ(mode, GL_MODELVIEW);
    }
}

TEST_F(Frame, ReshapeToAZeroSideKeepsTheLastValidProjection) {
    // A wide window first: its sides of 6 differ from those of the square start window, so a
    // fallback to a default projection would not pass for the kept one.
    reshape(600, 300);
    const Matrix wide = projection();
    for (auto [w, h] : {std::pair{0, 0}, std::pair{300, 0}, std::pair{0, 300}}) {
        reshape(w, h);
        // The zero size is still recorded in the view state; only the projection holds on to its
        // earlier value.
        EXPECT_EQ(viewState.winWidth, w);
        EXPECT_EQ(viewState.winHeight, h);
        const Matrix kept = projection();
        for (int i = 0; i < 16; ++i) {
            EXPECT_TRUE(std::isfinite(kept[i])) << w << "x" << h << " element " << i;
            // Exact equality, since the projection must be left alone and not recomputed to
            // something close.
            EXPECT_EQ(kept[i], wide[i]) << w << "x" << h << " element " << i;
        }
        // glOrtho with left equal to right raises GL_INVALID_VALUE, so a clean error state also
        // shows that no degenerate projection was sent.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // The next usable size must replace the kept projection.
    reshape(300, 300);
    expectMatrixNear(projection(), ortho(-3.0, 3.0, -3.0, 3.0, -3.0, 3.0), 1e-7);
}

TEST_F(Frame, FoldAccumulatesIncrementsNewestOnTheLeft) {
    viewState.rotating = 1;
    viewState.matrixActive = 1;
    viewState.drawMode = VoxelView;
    viewState.surface = Torus; // few voxels: keeps the pass short

    viewState.rotAngle = 30.0f;
    viewState.rotAxis = Point{0.0f, 0.0f, 2.0f}; // not normalised: the driver normalises
    scenePass();
    // A single rotation is expected here, which holds only because the stored matrix starts as the
    // identity.
    expectMatrixNear(storedRotation(), rotation(30.0, 0.0, 0.0, 1.0), 1e-6);

    viewState.rotAngle = 45.0f;
    viewState.rotAxis = Point{0.5f, 0.0f, 0.0f};
    scenePass();
    // The order shows in element 2: with the newer x turn on the left it is 0.5 * 0.707 = 0.354,
    // while the reverse product would have 0 there.
    const Matrix twoSteps = multiply(rotation(45.0, 1.0, 0.0, 0.0), rotation(30.0, 0.0, 0.0, 1.0));
    expectMatrixNear(storedRotation(), twoSteps, 1e-6);

    // Any further pass in rotation mode folds the last increment once more.
    scenePass();
    expectMatrixNear(storedRotation(), multiply(rotation(45.0, 1.0, 0.0, 0.0), twoSteps), 1e-6);

    // Out of rotation mode nothing is folded, the stored rotation stays.
    viewState.rotating = 0;
    const Matrix before = storedRotation();
    scenePass();
    EXPECT_EQ(storedRotation(), before);
}

TEST_F(Frame, UnusableIncrementLeavesTheMatrixUnchanged) {
    viewState.rotating = 1;
    viewState.matrixActive = 1;
    viewState.drawMode = VoxelView;
    viewState.surface = Torus;
    viewState.rotAngle = 20.0f;
    viewState.rotAxis = Point{0.0f, 1.0f, 0.0f};
    // One good fold first, so the matrix is no longer the identity and a reset would be noticed as
    // well as a corrupted value.
    scenePass();
    const Matrix turned = storedRotation();

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float angle;
        Point axis;
    };
    // Rotation mode stays on, so each pass gets as far as the fold with its bad increment: a zero
    // axis with and without an angle, a NaN or infinite angle, and a NaN in the axis.
    for (const Case& c : {Case{0.0f, Point{}}, Case{8.0f, Point{}}, Case{nan, Point{0, 1, 0}},
                          Case{inf, Point{0, 1, 0}}, Case{8.0f, Point{nan, 0, 0}}}) {
        viewState.rotAngle = c.angle;
        viewState.rotAxis = c.axis;
        scenePass();
        const Matrix after = storedRotation();
        // Comparing bytes is stricter than ==: even a change from 0.0 to -0.0 counts as a
        // difference.
        EXPECT_EQ(std::memcmp(after.data(), turned.data(), sizeof after), 0) << "angle " << c.angle;
    }
}

TEST_F(Frame, StoredMatrixIsAppliedOnlyOnceRotationWasSwitchedOn) {
    viewState.drawMode = VoxelView;
    viewState.surface = Torus;
    const Matrix turn = rotation(40.0, 1.0, 2.0, 3.0);
    for (int i = 0; i < 16; ++i) {
        viewState.rotMatrix[i] = float(turn[i]);
    }
    reshape(300, 300);
    // The pass draws the same primitives in the same order each time, so its first vertex can be
    // compared between states. EXPECT_FALSE does not stop the lambda, hence the second check that
    // keeps front() off an empty list.
    auto firstVertex = [] {
        const auto primitives = captureFeedback(scenePass);
        EXPECT_FALSE(primitives.empty());
        return primitives.empty() ? FeedbackVertex{} : primitives.front().vertices.front();
    };
    viewState.rotating = 0;
    viewState.matrixActive = 0;
    const FeedbackVertex bare = firstVertex();
    viewState.rotMatrix[0] = 1.0f; // would change the picture if it were applied
    EXPECT_EQ(firstVertex().x, bare.x);
    // Restores the whole turn, because element 0 was overwritten above.
    for (int i = 0; i < 16; ++i) {
        viewState.rotMatrix[i] = float(turn[i]);
    }
    viewState.matrixActive = 1;
    const FeedbackVertex turned = firstVertex();
    // One differing coordinate is enough, as a rotation may leave the other where it was.
    EXPECT_TRUE(turned.x != bare.x || turned.y != bare.y);
}

TEST_F(Frame, DisplayLeavesTheModelviewMatrixAsItFoundIt) {
    display();
    GLdouble m[16] = {};
    glGetDoublev(GL_MODELVIEW_MATRIX, m);
    Matrix got{};
    std::copy(m, m + 16, got.begin());
    // Exact comparison works because the identity is made of zeros and ones, which a push and pop
    // bring back unchanged.
    EXPECT_EQ(got, identity());
}

// The position placeLight sends, as an identity modelview matrix leaves it, turned
// by the fixed camera.
// clang-format off
TEST_F(Frame, DisplayPlacesTheLightInTheCameraFrame) {
    // GL transforms a light position by the modelview matrix current at the time of the call and
    // stores the result, so under the identity the value read back is the one placeLight sent.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    placeLight();
    GLfloat placed[4] = {};
    glGetLightfv(GL_LIGHT0, GL_POSITION, placed);
    display();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
        glLoadIdentity();
        // Must match the camera display() uses; moving that camera means changing this line too.
        gluLookAt(1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
        GLdouble camera[16] = {};
        glGetDoublev(GL_MODELVIEW_MATRIX, camera);
    glPopMatrix();
    // clang-format on
    GLfloat position[4] = {};
    glGetLightfv(GL_LIGHT0, GL_POSITION, position);
    for (int row = 0; row < 4; ++row) {
        double want = 0.0;
        for (int k = 0; k < 4; ++k) {
            // Column-major matrix times vector: k picks the column of the camera matrix and the
            // component of the position.
            want += camera[4 * k + row] * double(placed[k]);
        }
        EXPECT_NEAR(position[row], want, 1e-5) << row;
    }
}

TEST_F(Frame, FirstFrameShowsTheWireSphereOnWhite) {
    reshape(300, 300);
    const Image frame = renderFrame();
    ASSERT_EQ(frame.width, 300);
    ASSERT_EQ(frame.height, 300);
    // Radius 1 in a view 6 units high over 300 pixels: 50 pixels about the centre.
    const double cx = 149.5, cy = 149.5;
    int outside = 0;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            // Two pixels of slack beyond the outline at 50 allow for the width and rounding of the
            // lines.
            if (std::hypot(x - cx, y - cy) > 52.0 && !isWhite(frame.at(x, y))) {
                ++outside;
            }
        }
    }
    EXPECT_EQ(outside, 0) << "pixels drawn beyond the wire sphere";
    // Along every direction the outermost drawn pixel lies on the outline.
    for (int degrees = 0; degrees < 360; degrees += 5) {
        const double a = degrees * 3.14159265358979323846 / 180.0;
        double outermost = 0.0;
        // Walks outwards in quarter pixels to a radius of 60, past the outline but well inside the
        // 300-pixel window, so the lookups stay within the image. Each drawn pixel overwrites the
        // last, leaving the farthest.
        for (int step = 0; step <= 240; ++step) {
            const double r = step * 0.25;
            const int x = int(std::lround(cx + r * std::cos(a)));
            const int y = int(std::lround(cy + r * std::sin(a)));
            if (!isWhite(frame.at(x, y))) {
                outermost = r;
            }
        }
        // The wire consists of straight segments whose middles dip inside the circle, so the band
        // around 50 is wider inwards than outwards.
        EXPECT_GE(outermost, 47.0) << degrees << " degrees";
        EXPECT_LE(outermost, 51.5) << degrees << " degrees";
    }
}
