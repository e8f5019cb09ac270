// Helpers for tests that read back from the real GL driver and GLUT: the feedback
// buffer, the pixels of the window, and the frames GLUT asks for.
#pragma once

#include "support/x11/image.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <vector>

struct FeedbackVertex {
    float x = 0.0f; // window coordinates
    float y = 0.0f;
    float z = 0.0f;
    float r = 0.0f; // colour as the driver holds it for the vertex
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;
};

enum class PrimitiveKind { Point, Line, LineReset, Polygon, Bitmap, DrawPixel, CopyPixel };

struct FeedbackPrimitive {
    PrimitiveKind kind = PrimitiveKind::Point;
    std::vector<FeedbackVertex> vertices;
};

// Runs draw in GL_FEEDBACK mode (GL_3D_COLOR) and decodes what the driver received.
// A line loop arrives as one segment per side; Mesa sends them all as Line tokens.
std::vector<FeedbackPrimitive> captureFeedback(const std::function<void()>& draw,
                                               std::size_t capacityFloats = 1u << 22);

// Number of primitives of one kind.
std::size_t countKind(const std::vector<FeedbackPrimitive>& primitives, PrimitiveKind kind);

// The body of a GL test program's main: the viewer's start-up in a real GLUT
// window (unless GoogleTest is only asked to list the tests, which needs no
// display), then the tests, all on the one thread that owns the GL context.
int runGlTests(int argc, char** argv);

// The fixture of every test that runs in the viewer's window: each test starts
// from the state start-up left, the view state's start values and the GL state
// both, whatever the tests before it changed, so that the tests pass in one
// process and in any order. The list of triangles starts empty.
class ViewerTest : public testing::Test {
protected:
    void SetUp() override;
};

// Lets GLUT process pending window-system events (map, reshape, redisplay).
void pumpEvents(int rounds = 10);

// Waits until the X server has handled every request made so far and lets GLUT
// process the events they caused (exposures of a move or a map among them), so
// that the frames counted afterwards are the ones the test's own calls asked for.
void settleWindow();

// Installs a display callback that counts the frames GLUT asks for; with drawFrames it
// also draws each of them with the viewer's display().
void countDisplays(bool drawFrames = false);

// Frames the counting callback has seen since the last reset.
int displayCount();
void resetDisplayCount();

// GLUT serves a redisplay request only while the X server shows the window, and
// the tests running at the same time open theirs at the start-up position, where
// they may cover this one entirely: moves it to a free spot of its own and waits
// for the first frame there. Needs the counting callback installed.
bool windowShown(int x, int y);

// Runs the display callback and reads the finished frame back.
Image renderFrame();
