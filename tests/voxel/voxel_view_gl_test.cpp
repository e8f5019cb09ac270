// The voxel view as the driver receives it: the cubes of each surface, the faces of
// one cube, the state a pass leaves behind and the picture it gives.
#include "voxel/voxel_view.h"

#include "app/frame.h"
#include "app/view_state.h"
#include "field/grid.h"
#include "tests/support/gl_probe.h"
#include "voxel/voxel_cube.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>

namespace {

// The scene pass of a voxel frame without the camera: with an identity modelview
// the viewer's projection holds the whole grid, so no polygon is clipped away.
std::vector<FeedbackPrimitive> voxelScene(int surface) {
    viewState.drawMode = VoxelView;
    viewState.surface = surface;
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    return captureFeedback(drawScene, std::size_t(1) << 23);
}

struct Window {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

bool near(const FeedbackVertex& got, const Window& want) {
    return std::fabs(got.x - want.x) < 1e-3 && std::fabs(got.y - want.y) < 1e-3 &&
           std::fabs(got.z - want.z) < 1e-5;
}

// Whether the triangle is (p, q, r), starting at any of its three vertices.
bool sameTriangle(const FeedbackPrimitive& t, const Window& p, const Window& q, const Window& r) {
    if (t.kind != PrimitiveKind::Polygon || t.vertices.size() != 3) {
        return false;
    }
    const Window w[3] = {p, q, r};
    for (int start = 0; start < 3; ++start) {
        if (near(t.vertices[0], w[start]) && near(t.vertices[1], w[(start + 1) % 3]) &&
            near(t.vertices[2], w[(start + 2) % 3])) {
            return true;
        }
    }
    return false;
}

int countColour(const Frame& frame, unsigned char r, unsigned char g, unsigned char b) {
    int n = 0;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* p = frame.at(x, y);
            n += p[0] == r && p[1] == g && p[2] == b ? 1 : 0;
        }
    }
    return n;
}

} // namespace

TEST(VoxelView, FrameDrawsSixFacesPerInsideCell) {
    const std::array<std::size_t, 4> cubes = {4169, 2988, 17766, 1404};
    for (int surface = Sphere; surface <= Spindle; ++surface) {
        const std::vector<FeedbackPrimitive> primitives = voxelScene(surface);
        ASSERT_FALSE(primitives.empty()) << "feedback overflow, surface " << surface;
        // The driver may hand a quad back whole or split into two triangles, so
        // the faces are counted by their triangles.
        std::size_t triangles = 0;
        for (const FeedbackPrimitive& p : primitives) {
            if (p.kind == PrimitiveKind::Polygon) {
                ASSERT_TRUE(p.vertices.size() == 3 || p.vertices.size() == 4) << "clipped";
                triangles += p.vertices.size() - 2;
            }
        }
        EXPECT_EQ(triangles, 2 * 6 * cubes[surface]) << "surface " << surface;
        // The wire sphere comes first, then the cubes.
        EXPECT_NE(primitives.front().kind, PrimitiveKind::Polygon);
    }
}

// Colours and vertex order of every face of one cube, against the corners of the
// marching cell at the same offsets, as the driver projected them. A driver that
// splits the quad p0 p1 p2 p3 gives the triangles p0 p1 p2 and p0 p2 p3, each from
// any of its vertices: that pins the corners, the winding and the first vertex up
// to the opposite corner.
TEST(VoxelView, CubeFacesComeInOrderWithTheirColours) {
    viewState.surface = Sphere;
    const float a = 1.0f, b = 0.9f, c = 1.1f; // corner 7 near the centre
    const Cell cell = makeCell(a, b, c, viewState.halfExtent, viewState.cellSize, Sphere);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_LIGHTING); // the feedback colours are then the colours sent
    const std::vector<FeedbackPrimitive> primitives = captureFeedback([&] { drawVoxel(a, b, c); });
    glEnable(GL_LIGHTING);

    GLdouble model[16] = {};
    GLdouble projection[16] = {};
    GLint viewport[4] = {};
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);

    ASSERT_TRUE(primitives.size() == 6 || primitives.size() == 12) << primitives.size();
    const std::size_t perFace = primitives.size() / 6;
    for (int f = 0; f < 6; ++f) {
        Window w[4];
        for (int v = 0; v < 4; ++v) {
            const Point& p = cell.corner[cubeFaces[f].corner[v]];
            gluProject(p.x, p.y, p.z, model, projection, viewport, &w[v].x, &w[v].y, &w[v].z);
        }
        const FeedbackPrimitive* first = &primitives[perFace * f];
        if (perFace == 1) {
            ASSERT_EQ(first->vertices.size(), 4u) << "face " << f;
            for (int v = 0; v < 4; ++v) {
                EXPECT_TRUE(near(first->vertices[v], w[v])) << "face " << f << " vertex " << v;
            }
        } else {
            const FeedbackPrimitive& second = first[1];
            const bool fan =
                (sameTriangle(*first, w[0], w[1], w[2]) &&
                 sameTriangle(second, w[0], w[2], w[3])) ||
                (sameTriangle(*first, w[0], w[2], w[3]) && sameTriangle(second, w[0], w[1], w[2]));
            EXPECT_TRUE(fan) << "face " << f;
        }
        for (std::size_t i = 0; i < perFace; ++i) {
            for (const FeedbackVertex& got : first[i].vertices) {
                EXPECT_EQ(got.r, cubeFaces[f].red) << "face " << f;
                EXPECT_EQ(got.g, cubeFaces[f].green) << "face " << f;
                EXPECT_EQ(got.b, cubeFaces[f].blue) << "face " << f;
            }
        }
    }
}

// Cells whose corner 7 is outside or exactly on the surface send nothing at all.
TEST(VoxelView, CellOutsideOrOnTheSurfaceSendsNothing) {
    struct Case {
        int surface;
        float a, b, c;
    };
    const Case cases[] = {
        {Sphere, 0.0f, 0.0f, 0.0f}, // corner 7 at (-1, 1, 1)
        {Sphere, 1.5f, 1.0f, 1.0f}, // (0.5, 0, 0), on the sphere
        {Cone, 1.0f, 1.0f, 1.0f},   // the apex
        {Torus, 1.0f, 1.0f, 1.0f},  // the centre of the hole
    };
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    for (const Case& k : cases) {
        viewState.surface = k.surface;
        const std::vector<FeedbackPrimitive> primitives =
            captureFeedback([&] { drawVoxel(k.a, k.b, k.c); });
        EXPECT_TRUE(primitives.empty()) << "surface " << k.surface;
    }
}

// A pass that drew a cube leaves green current and the normal as it found it; a
// cell that draws nothing leaves the colour alone too.
TEST(VoxelView, PassLeavesGreenCurrentAndSetsNoNormal) {
    glColor3f(1.0f, 1.0f, 1.0f);
    glNormal3f(0.25f, 0.5f, 0.75f);
    viewState.surface = Sphere;
    drawVoxel(0.0f, 0.0f, 0.0f); // outside
    GLfloat colour[4] = {};
    glGetFloatv(GL_CURRENT_COLOR, colour);
    EXPECT_EQ(colour[0], 1.0f);
    EXPECT_EQ(colour[1], 1.0f);
    EXPECT_EQ(colour[2], 1.0f);

    viewState.surface = Torus;
    voxelGrid(viewState.cellSize, gridBound(viewState.halfExtent));
    glGetFloatv(GL_CURRENT_COLOR, colour);
    EXPECT_EQ(colour[0], 0.0f);
    EXPECT_EQ(colour[1], 1.0f);
    EXPECT_EQ(colour[2], 0.0f);
    EXPECT_EQ(colour[3], 1.0f);
    GLfloat normal[3] = {};
    glGetFloatv(GL_CURRENT_NORMAL, normal);
    EXPECT_EQ(normal[0], 0.25f);
    EXPECT_EQ(normal[1], 0.5f);
    EXPECT_EQ(normal[2], 0.75f);
}

// Unlit, the camera at (1, 1, 1) sees the red, green and blue faces of the cubes;
// lit, every face shares one normal and none shows its own colour.
TEST(VoxelView, FaceColoursShowOnlyWithLightingOff) {
    viewState.drawMode = VoxelView;
    viewState.surface = Sphere;
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    const Frame lit = renderFrame();
    EXPECT_EQ(countColour(lit, 255, 0, 0), 0);
    EXPECT_EQ(countColour(lit, 0, 0, 255), 0);
    EXPECT_EQ(countColour(lit, 0, 255, 0), 0);

    glDisable(GL_LIGHTING);
    const Frame unlit = renderFrame();
    glEnable(GL_LIGHTING);
    EXPECT_GT(countColour(unlit, 255, 0, 0), 100);
    EXPECT_GT(countColour(unlit, 0, 0, 255), 100);
    EXPECT_GT(countColour(unlit, 0, 255, 0), 100);
}
