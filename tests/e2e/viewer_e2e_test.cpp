// The built viewer driven from outside, as a user drives it: real X input events
// through XTest, the picture grabbed from the X server, standard output read back.
#include "tests/e2e/viewer_process.h"

#include "app/startup.h"
#include "tests/support/gl_probe.h"
#include "support/x11/x11_session.h"

#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

constexpr int paceMs = 20;      // between input events, so each gets its own frame
constexpr int changeMs = 20000; // longest wait for a frame (sanitizer builds are slow)

bool isWhite(const unsigned char* p) {
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
}

struct Fill {
    int red = 0, green = 0, blue = 0, white = 0, other = 0;
};

// Counts the pixels of an image by colour; "red" means clearly red and so on.
Fill classify(const Image& image) {
    Fill fill;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const unsigned char* p = image.at(x, y);
            if (isWhite(p)) {
                ++fill.white;
            } else if (p[0] > 128 && p[1] < 64 && p[2] < 64) {
                ++fill.red;
            } else if (p[1] > 128 && p[0] < 64 && p[2] < 64) {
                ++fill.green;
            } else if (p[2] > 128 && p[0] < 64 && p[1] < 64) {
                ++fill.blue;
            } else {
                ++fill.other;
            }
        }
    }
    return fill;
}

// Pixels counted by their distance from the window's centre: those within radius
// (or beyond it), and of those, the ones that are white.
struct Ring {
    int all = 0;
    int white = 0;
    int drawn() const { return all - white; }
};

Ring pixelsAround(const Image& image, double radius, bool beyond = false) {
    Ring ring;
    const double cx = (image.width - 1) / 2.0, cy = (image.height - 1) / 2.0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if ((std::hypot(x - cx, y - cy) > radius) == beyond) {
                ++ring.all;
                ring.white += isWhite(image.at(x, y)) ? 1 : 0;
            }
        }
    }
    return ring;
}

// Fraction of drawn (not white) pixels within radius of the window's centre.
double drawnWithin(const Image& image, double radius) {
    const Ring ring = pixelsAround(image, radius);
    return ring.all == 0 ? 0.0 : double(ring.drawn()) / ring.all;
}

int whiteWithin(const Image& image, double radius) {
    return pixelsAround(image, radius).white;
}

int drawnBeyond(const Image& image, double radius) {
    return pixelsAround(image, radius, true).drawn();
}

class Viewer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x11.ok()) << "no X display: run the tests through the test command";
        ASSERT_TRUE(x11.hasXTest());
        viewer = std::make_unique<ViewerProcess>(VIEWER_PATH);
        ASSERT_TRUE(viewer->started());
        window = x11.waitForWindow("Marching Cubes", changeMs);
        ASSERT_NE(window, Window(0)) << "the viewer's window did not appear";
        // With no window manager the keyboard focus follows the pointer.
        x11.movePointer(window, 150, 150);
        pauseMs(paceMs);
        picture = x11.captureSettled(window);
    }

    void key(char c) {
        x11.typeChar(c);
        pauseMs(paceMs);
    }

    // Waits for the picture to change from the last one, then for it to settle.
    Image nextPicture() {
        for (int waited = 0; waited < changeMs; waited += 50) {
            Image now = x11.capture(window);
            if (now.rgb != picture.rgb) {
                picture = x11.captureSettled(window);
                return picture;
            }
            pauseMs(50);
        }
        ADD_FAILURE() << "the picture did not change";
        return picture;
    }

    void quitAndExpectStatusZero() {
        key('q');
        ASSERT_TRUE(viewer->waitForExit(changeMs)) << "the viewer did not quit";
        EXPECT_EQ(viewer->exitStatus(), 0);
    }

    X11Session x11;
    std::unique_ptr<ViewerProcess> viewer;
    Window window = 0;
    Image picture;
};

} // namespace

TEST_F(Viewer, OpensOneWindowTitledMarchingCubes) {
    EXPECT_EQ(x11.windowsNamed("Marching Cubes").size(), 1u);
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(x11.geometry(window, x, y, width, height));
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 300);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 100);
    quitAndExpectStatusZero();
    EXPECT_EQ(viewer->output(), "");
}

TEST_F(Viewer, FirstFrameIsTheInProcessFrame) {
    const Image shown = picture;
    viewer->kill();
    ASSERT_EQ(shown.width, 300);

    int argc = 1;
    char name[] = "in-process";
    char* argv[] = {name, nullptr};
    startViewer(&argc, argv);
    glutSetWindowTitle("in-process");
    pumpEvents();
    const Frame frame = renderFrame();
    ASSERT_EQ(frame.width, shown.width);
    ASSERT_EQ(frame.height, shown.height);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < frame.rgb.size(); i += 3) {
        differing += (frame.rgb[i] != shown.rgb[i] || frame.rgb[i + 1] != shown.rgb[i + 1] ||
                      frame.rgb[i + 2] != shown.rgb[i + 2])
                         ? 1
                         : 0;
    }
    EXPECT_EQ(differing, 0u) << "pixels that differ between the viewer and the in-process frame";
}

TEST_F(Viewer, FirstFrameShowsTheLitSphereInsideTheWireSphere) {
    // The sphere of radius 0.5 is a filled disc of 25 pixels; beyond it, out to the
    // wire sphere's outline at 50 pixels, only the wire's lines are drawn.
    EXPECT_GT(drawnWithin(picture, 23.0), 0.99);
    const double ring =
        (drawnWithin(picture, 46.0) * 46.0 * 46.0 - drawnWithin(picture, 28.0) * 28.0 * 28.0) /
        (46.0 * 46.0 - 28.0 * 28.0);
    EXPECT_LT(ring, 0.6) << "the annulus between the sphere and the wire is mostly white";
    EXPECT_GT(ring, 0.02) << "the wire sphere's lines cross the annulus";
    EXPECT_EQ(drawnBeyond(picture, 52.0), 0) << "nothing is drawn outside the wire sphere";
    // Lit: the shading varies over the disc, and no pixel of it is black.
    int darkest = 255 * 3, brightest = 0;
    for (int y = 135; y <= 164; ++y) {
        for (int x = 135; x <= 164; ++x) {
            if (std::hypot(x - 149.5, y - 149.5) <= 20.0) {
                const unsigned char* p = picture.at(x, y);
                const int sum = p[0] + p[1] + p[2];
                darkest = std::min(darkest, sum);
                brightest = std::max(brightest, sum);
            }
        }
    }
    EXPECT_GT(darkest, 0);
    EXPECT_GT(brightest - darkest, 30);
    quitAndExpectStatusZero();
}

TEST_F(Viewer, DragInRotationModeTurnsTheSceneAndPrintsTheTrackballLines) {
    key('r');
    const Image before = x11.captureSettled(window);
    x11.button(1, true);
    pauseMs(paceMs);
    x11.movePointer(window, 160, 150);
    pauseMs(paceMs);
    const Image after = nextPicture();
    x11.button(1, false);
    pauseMs(paceMs);
    EXPECT_NE(after.rgb, before.rgb) << "the scene has not turned";
    // Each line reaches the pipe as it is printed, not when the viewer ends.
    EXPECT_EQ(viewer->output().rfind("mouse clicked at 150 150\nl: 0.009428\n", 0), 0u)
        << viewer->output();
    quitAndExpectStatusZero();
    EXPECT_EQ(viewer->output(),
              "mouse clicked at 150 150\n"
              "l: 0.009428\n"
              "mouse moved at 160 150\n"
              "x, y, z, x1, y1, z1: 0.006667 -0.006667 0.999956 0.140000 -0.006667 0.990129\n"
              "dot: 0.991063 0.133795\n"
              "angle: 7.665877\n");
}

TEST_F(Viewer, KeysSwitchViewLightingSurfaceAndWireframe) {
    const Image surface = picture;

    key('m'); // the voxel view, lit: one normal for every face, so no face colours show
    const Image litVoxels = nextPicture();
    const Fill lit = classify(litVoxels);
    EXPECT_EQ(lit.red + lit.green + lit.blue, 0);
    EXPECT_GT(drawnWithin(litVoxels, 23.0), 0.99);

    key('l'); // unlit: the faces show their red, green and blue
    const Image voxels = nextPicture();
    const Fill unlit = classify(voxels);
    EXPECT_GT(unlit.red, 100);
    EXPECT_GT(unlit.green, 100);
    EXPECT_GT(unlit.blue, 100);

    for (int i = 0; i < 4; ++i) { // torus, cone, spindle, and back to the sphere
        key('s');
        nextPicture();
    }
    EXPECT_EQ(picture.rgb, voxels.rgb) << "four surface switches come back to the sphere";

    key('m'); // the surface again, unlit, in the colour the voxels left current
    const Image filled = nextPicture();
    EXPECT_NE(filled.rgb, surface.rgb);
    EXPECT_GT(drawnWithin(filled, 20.0), 0.99);
    EXPECT_GT(classify(filled).green, 1000);

    key('w'); // outlines only
    const Image outlines = nextPicture();
    EXPECT_NE(outlines.rgb, filled.rgb);
    // Between the outlines the background shows through the disc.
    EXPECT_EQ(whiteWithin(filled, 20.0), 0);
    EXPECT_GT(whiteWithin(outlines, 20.0), 0);

    quitAndExpectStatusZero();
    EXPECT_EQ(viewer->output(), "");
}
