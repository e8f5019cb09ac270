// What the driver receives when the triangle list is drawn: normals, primitive
// kinds and counts, and the order of list entries and slots.
#include "mc/draw_triangles.h"

#include "app/view_state.h"
#include "field/grid.h"
#include "field/march.h"
#include "tests/support/gl_probe.h"
#include "tests/support/test_helpers.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// The case-1 triangle: corner 0 alone below the iso level.
const Triangle caseOne = triangle({0.5f, 0.0f, 0.0f}, {0.0f, 0.5f, 0.0f}, {0.0f, 0.0f, 0.5f});

// A small counter-clockwise triangle in z = 0 whose position tells it apart.
Triangle marker(int k) {
    const float x = single(-0.9 + 0.15 * k);
    return triangle({x, 0.0f, 0.0f}, {single(double(x) + 0.1), 0.0f, 0.0f},
                    {x, single(0.1 + 0.05 * k), 0.0f});
}

void append(std::initializer_list<Triangle> triangles, int count) {
    auto tria = std::make_unique<Tria>();
    int slot = 0;
    for (const Triangle& t : triangles) {
        tria->triangle[slot++] = t;
    }
    tria->count = count;
    viewState.triangles.append(std::move(tria));
}

Point currentNormal() {
    GLfloat n[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glGetFloatv(GL_CURRENT_NORMAL, n);
    return Point{n[0], n[1], n[2]};
}

// Each test owns the list and the two flags, and views the unit cube head on.
class DrawTriangles : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        glLoadIdentity();
        glOrtho(-1.0, 1.0, -1.0, 1.0, -1.0, 1.0);
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glLoadIdentity();
        glGetIntegerv(GL_VIEWPORT, viewport);
    }
    void TearDown() override {
        glMatrixMode(GL_PROJECTION);
        glPopMatrix();
        glMatrixMode(GL_MODELVIEW);
        glPopMatrix();
        viewState.triangles.clear();
        viewState.smoothShading = 0;
        viewState.wireframe = 0;
    }
    void setFlags(int smoothShading, int wireframe) {
        viewState.smoothShading = smoothShading;
        viewState.wireframe = wireframe;
    }
    // Where a point of the z = 0 plane lands in window coordinates.
    void expectAt(const FeedbackVertex& v, Point p, const char* what) const {
        EXPECT_NEAR(v.x, viewport[0] + (p.x + 1.0f) * 0.5f * viewport[2], 1e-3) << what;
        EXPECT_NEAR(v.y, viewport[1] + (p.y + 1.0f) * 0.5f * viewport[3], 1e-3) << what;
    }
    GLint viewport[4] = {0, 0, 0, 0};
};

} // namespace

TEST_F(DrawTriangles, FlatModeIssuesTheUnitFaceNormal) {
    setFlags(0, 0);
    append({caseOne}, 1);
    glNormal3f(0.0f, 0.0f, -1.0f);
    drawTriangles();
    const Point n = currentNormal();
    const float third = single(1.0 / std::sqrt(3.0));
    EXPECT_EQ(n.x, third);
    EXPECT_EQ(n.y, third);
    EXPECT_EQ(n.z, third);
}

TEST_F(DrawTriangles, NormalLightsAllThreeVertices) {
    // A light straight along +z: one normal gives one colour at every vertex, and
    // the colour shows which normal the driver lit a vertex with.
    glPushAttrib(GL_LIGHTING_BIT);
    const GLfloat alongZ[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    glLightfv(GL_LIGHT0, GL_POSITION, alongZ);
    glShadeModel(GL_SMOOTH);
    append({caseOne}, 1);
    const auto colours = [](int smoothShading) {
        viewState.smoothShading = smoothShading;
        glNormal3f(0.0f, 0.0f, -1.0f); // facing away from the light
        return captureFeedback(drawTriangles);
    };
    const std::vector<FeedbackPrimitive> unlit = colours(1);
    const std::vector<FeedbackPrimitive> flat = colours(0);
    glPopAttrib();
    ASSERT_EQ(flat.size(), 1u);
    ASSERT_EQ(unlit.size(), 1u);
    ASSERT_EQ(flat[0].vertices.size(), 3u);
    for (const FeedbackVertex& v : flat[0].vertices) {
        EXPECT_FLOAT_EQ(v.r, flat[0].vertices[0].r);
        EXPECT_FLOAT_EQ(v.g, flat[0].vertices[0].g);
        EXPECT_FLOAT_EQ(v.b, flat[0].vertices[0].b);
    }
    EXPECT_GT(flat[0].vertices[0].r, unlit[0].vertices[0].r + 0.05f);
}

TEST_F(DrawTriangles, NoNormalUnlessFlatAndFilled) {
    append({caseOne, marker(0)}, 2);
    for (auto [smoothShading, wireframe] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
        setFlags(smoothShading, wireframe);
        glNormal3f(0.0f, 0.6f, 0.8f);
        drawTriangles();
        const Point n = currentNormal();
        EXPECT_EQ(n.x, 0.0f) << smoothShading << wireframe;
        EXPECT_EQ(n.y, 0.6f) << smoothShading << wireframe;
        EXPECT_EQ(n.z, 0.8f) << smoothShading << wireframe;
    }
}

TEST_F(DrawTriangles, ZeroAreaTriangleSendsNoNormal) {
    setFlags(0, 0);
    const Point p{0.25f, 0.25f, 0.0f};
    const Triangle point = triangle(p, p, p);
    const Triangle segment = triangle({0.0f, 0.0f, 0.0f}, {0.1f, 0.1f, 0.0f}, {0.2f, 0.2f, 0.0f});
    append({point, segment}, 2);
    glNormal3f(0.0f, 0.6f, 0.8f);
    drawTriangles();
    Point n = currentNormal();
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.6f);
    EXPECT_EQ(n.z, 0.8f);

    // After a proper triangle the degenerate one leaves that triangle's normal.
    viewState.triangles.clear();
    append({caseOne, point}, 2);
    drawTriangles();
    n = currentNormal();
    EXPECT_FALSE(std::isnan(n.x) || std::isnan(n.y) || std::isnan(n.z));
    EXPECT_EQ(n.z, single(1.0 / std::sqrt(3.0)));
}

TEST_F(DrawTriangles, FilledTrianglesInListAndSlotOrder) {
    // Entries with two, none and three triangles; slots past the count hold a
    // triangle that must not be drawn.
    append({marker(0), marker(1), marker(7)}, 2);
    append({marker(7)}, 0);
    append({marker(2), marker(3), marker(4)}, 3);
    const int expected[] = {0, 1, 2, 3, 4};
    for (int smoothShading : {0, 1}) {
        setFlags(smoothShading, 0);
        const std::vector<FeedbackPrimitive> got = captureFeedback(drawTriangles);
        ASSERT_EQ(got.size(), 5u) << smoothShading;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].kind, PrimitiveKind::Polygon) << i;
            ASSERT_EQ(got[i].vertices.size(), 3u) << i;
            const Triangle t = marker(expected[i]);
            for (int v = 0; v < 3; ++v) {
                expectAt(got[i].vertices[v], t.vertex[v], "vertex of a filled triangle");
            }
        }
    }
}

TEST_F(DrawTriangles, WireframeDrawsOneClosedLoopPerTriangle) {
    // Two triangles sharing the edge B-C, each outlined on its own.
    const Point a{-0.5f, -0.5f, 0.0f};
    const Point b{0.5f, -0.5f, 0.0f};
    const Point c{-0.5f, 0.5f, 0.0f};
    const Point d{0.5f, 0.5f, 0.0f};
    append({triangle(a, b, c), triangle(b, d, c)}, 2);
    append({marker(5)}, 1);
    setFlags(0, 1);
    const std::vector<FeedbackPrimitive> got = captureFeedback(drawTriangles);
    // Some drivers mark the first side of each loop with a reset token, Mesa's
    // llvmpipe sends plain line tokens only: the loops show in the sides' ends.
    EXPECT_EQ(countKind(got, PrimitiveKind::Polygon), 0u);
    ASSERT_EQ(countKind(got, PrimitiveKind::Line) + countKind(got, PrimitiveKind::LineReset), 9u);
    ASSERT_EQ(got.size(), 9u);
    const Triangle loops[] = {triangle(a, b, c), triangle(b, d, c), marker(5)};
    for (int loop = 0; loop < 3; ++loop) {
        // Each loop runs A-B, B-C and closes with C-A before the next one starts;
        // one strip or loop through all the vertices would join them instead.
        for (int side = 0; side < 3; ++side) {
            const FeedbackPrimitive& line = got[3 * loop + side];
            ASSERT_EQ(line.vertices.size(), 2u);
            if (side > 0) {
                EXPECT_EQ(line.kind, PrimitiveKind::Line) << loop << side;
            }
            expectAt(line.vertices[0], loops[loop].vertex[side], "start of a side");
            expectAt(line.vertices[1], loops[loop].vertex[(side + 1) % 3], "end of a side");
        }
    }
}

TEST_F(DrawTriangles, NothingToDrawDrawsNothing) {
    glNormal3f(0.0f, 0.6f, 0.8f);
    EXPECT_TRUE(captureFeedback(drawTriangles).empty()) << "empty list";
    append({caseOne}, 0);
    append({caseOne}, 0);
    EXPECT_TRUE(captureFeedback(drawTriangles).empty()) << "records without triangles";
    EXPECT_EQ(currentNormal().y, 0.6f);

    // A cleared list draws nothing of what it held.
    append({caseOne, marker(1)}, 2);
    ASSERT_EQ(captureFeedback(drawTriangles).size(), 2u);
    viewState.triangles.clear();
    EXPECT_TRUE(captureFeedback(drawTriangles).empty()) << "cleared list";
}

TEST_F(DrawTriangles, StoredNormalsSendWhatEachTriangleWouldSendAlone) {
    // A whole pass over every surface, drawn from the list's packed triangles and
    // then record by record and slot by slot through drawTriangle, which works each
    // normal out as it goes: the driver must see the same vertices with the same
    // lit colours, zero-area triangles and the normals they leave behind included.
    const auto samePrimitives = [](const std::vector<FeedbackPrimitive>& got,
                                   const std::vector<FeedbackPrimitive>& want) {
        if (got.size() != want.size()) {
            return false;
        }
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].kind != want[i].kind || got[i].vertices.size() != want[i].vertices.size()) {
                return false;
            }
            for (std::size_t v = 0; v < got[i].vertices.size(); ++v) {
                const FeedbackVertex& g = got[i].vertices[v];
                const FeedbackVertex& w = want[i].vertices[v];
                // A vertex on the far clipping plane can come back with a colour
                // that is not a number (Mesa's clipper); both draws must agree on it.
                const auto same = [](float p, float q) {
                    return p == q || (std::isnan(p) && std::isnan(q));
                };
                if (!same(g.x, w.x) || !same(g.y, w.y) || !same(g.z, w.z) || !same(g.r, w.r) ||
                    !same(g.g, w.g) || !same(g.b, w.b) || !same(g.a, w.a)) {
                    return false;
                }
            }
        }
        return true;
    };
    const TriangleList& list = viewState.triangles;
    const auto oneByOne = [&list] {
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (int j = 0; j < list[i].count; ++j) {
                drawTriangle(list[i].triangle[j]);
            }
        }
    };
    const int surface = viewState.surface;
    const float extent = gridBound(viewState.halfExtent);
    for (int s : {Sphere, Torus, Cone, Spindle}) {
        viewState.triangles.clear();
        viewState.surface = s;
        marchGrid(viewState.cellSize, extent);
        ASSERT_GT(list.facetCount(), 1000u) << s;
        for (auto [smoothShading, wireframe] :
             {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}}) {
            setFlags(smoothShading, wireframe);
            glNormal3f(0.0f, 0.6f, 0.8f);
            const std::vector<FeedbackPrimitive> packed = captureFeedback(drawTriangles);
            glNormal3f(0.0f, 0.6f, 0.8f);
            const std::vector<FeedbackPrimitive> alone = captureFeedback(oneByOne);
            ASSERT_FALSE(packed.empty()) << s;
            EXPECT_TRUE(samePrimitives(packed, alone)) << s << smoothShading << wireframe;
        }
    }
    viewState.surface = surface;
}
