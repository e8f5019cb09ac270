// Frame benchmarks of the voxel view: one frame of the cone against a baseline that
// sends the driver the same calls from prepared arrays, and the surface key up to
// the next surface drawn.
#include "app/frame.h"
#include "app/keyboard.h"
#include "app/view_state.h"
#include "bench/bench_window.h"
#include "field/grid.h"
#include "lighting/lights.h"
#include "voxel/voxel_sample.h"

#include <benchmark/benchmark.h>
#include <GL/glut.h>

#include <cstring>
#include <vector>

namespace {

// One face exactly as the voxel view sends it: a colour, then four vertices.
struct Face {
    float colour[3] = {0.0f, 0.0f, 0.0f};
    float vertex[4][3] = {};
};

// The cubes of one voxel frame, faces in drawing order, filled before any timing.
std::vector<Face> prepareFaces(int surface) {
    struct Layout {
        float r, g, b;
        int corner[4];
    };
    const Layout layout[6] = {
        {1.0f, 0.0f, 0.0f, {7, 6, 2, 3}}, {1.0f, 0.0f, 0.0f, {0, 1, 5, 4}},
        {0.0f, 0.0f, 1.0f, {0, 4, 7, 3}}, {0.0f, 1.0f, 0.0f, {4, 5, 6, 7}},
        {0.0f, 0.0f, 1.0f, {5, 1, 2, 6}}, {0.0f, 1.0f, 0.0f, {0, 1, 2, 3}},
    };
    const float s = viewState.halfExtent;
    const float h = viewState.cellSize;
    std::vector<Face> faces;
    walkGrid(h, single(double(s) + double(s)), [&](float a, float b, float c) {
        const CellBounds k = cellBounds(a, b, c, s, h);
        if (!voxelDrawn(voxelCheck(surface, k))) {
            return;
        }
        const float corner[8][3] = {{k.x0, k.y0, k.z0}, {k.x1, k.y0, k.z0}, {k.x1, k.y0, k.z1},
                                    {k.x0, k.y0, k.z1}, {k.x0, k.y1, k.z0}, {k.x1, k.y1, k.z0},
                                    {k.x1, k.y1, k.z1}, {k.x0, k.y1, k.z1}};
        for (const Layout& l : layout) {
            Face f;
            f.colour[0] = l.r;
            f.colour[1] = l.g;
            f.colour[2] = l.b;
            for (int v = 0; v < 4; ++v) {
                std::memcpy(f.vertex[v], corner[l.corner[v]], sizeof f.vertex[v]);
            }
            faces.push_back(f);
        }
    });
    return faces;
}

// display() of a voxel frame with the grid walk and the sampling taken out: clear,
// camera, light, wire sphere, the prepared faces, swap.
void baselineFrame(const std::vector<Face>& faces) {
    // clang-format off
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
        gluLookAt(1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
        placeLight();
        glPushMatrix();
            glutWireSphere(1.0, 20, 20);
            for (const Face& f : faces) {
                glBegin(GL_POLYGON);
                    glColor3f(f.colour[0], f.colour[1], f.colour[2]);
                    glVertex3f(f.vertex[0][0], f.vertex[0][1], f.vertex[0][2]);
                    glVertex3f(f.vertex[1][0], f.vertex[1][1], f.vertex[1][2]);
                    glVertex3f(f.vertex[2][0], f.vertex[2][1], f.vertex[2][2]);
                    glVertex3f(f.vertex[3][0], f.vertex[3][1], f.vertex[3][2]);
                glEnd();
            }
        glPopMatrix();
    glPopMatrix();
    glutSwapBuffers();
    // clang-format on
}

// What the driver receives from draw, in feedback mode.
std::vector<GLfloat> feedbackOf(void (*draw)(const std::vector<Face>&),
                                const std::vector<Face>& faces) {
    std::vector<GLfloat> buffer(std::size_t(1) << 23);
    glFeedbackBuffer(GLsizei(buffer.size()), GL_3D_COLOR, buffer.data());
    glRenderMode(GL_FEEDBACK);
    draw(faces);
    const GLint used = glRenderMode(GL_RENDER);
    buffer.resize(used < 0 ? 0 : std::size_t(used));
    return buffer;
}

// Puts the viewer in the voxel view of the cone; restores the state on leaving.
struct ConeVoxelView {
    ConeVoxelView() : drawMode(viewState.drawMode), surface(viewState.surface) {
        viewState.drawMode = VoxelView;
        viewState.surface = Cone;
    }
    ~ConeVoxelView() {
        viewState.drawMode = drawMode;
        viewState.surface = surface;
    }
    int drawMode;
    int surface;
};

// The baseline counts only if the driver receives from it what it receives from
// the real frame, value for value.
bool baselineMatches(const std::vector<Face>& faces) {
    const std::vector<GLfloat> real =
        feedbackOf([](const std::vector<Face>&) { display(); }, faces);
    const std::vector<GLfloat> base = feedbackOf(baselineFrame, faces);
    return !real.empty() && real.size() == base.size() &&
           std::memcmp(real.data(), base.data(), real.size() * sizeof(GLfloat)) == 0;
}

const std::vector<Face>& coneFaces(bool& matches) {
    static const std::vector<Face> faces = prepareFaces(Cone);
    static const bool same = [] {
        ConeVoxelView view;
        return baselineMatches(faces);
    }();
    matches = same;
    return faces;
}

void BM_VoxelFrameCone(benchmark::State& state) {
    if (!benchWindowOpen()) {
        state.SkipWithError("no display: the frame needs the viewer's window");
        return;
    }
    bool matches = false;
    const std::vector<Face>& faces = coneFaces(matches);
    if (!matches) {
        state.SkipWithError("the baseline does not send what the real frame sends");
        return;
    }
    ConeVoxelView view;
    for (auto _ : state) {
        display();
        glFinish();
    }
    state.counters["cubes"] = double(faces.size() / 6);
    state.counters["polygons"] = double(faces.size());
}
BENCHMARK(BM_VoxelFrameCone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VoxelFrameConeBaseline(benchmark::State& state) {
    if (!benchWindowOpen()) {
        state.SkipWithError("no display: the frame needs the viewer's window");
        return;
    }
    bool matches = false;
    const std::vector<Face>& faces = coneFaces(matches);
    if (!matches) {
        state.SkipWithError("the baseline does not send what the real frame sends");
        return;
    }
    for (auto _ : state) {
        baselineFrame(faces);
        glFinish();
    }
    state.counters["polygons"] = double(faces.size());
}
BENCHMARK(BM_VoxelFrameConeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the real frame adds on top of the driver: the walk, the bounds and the
// sample of every cell, without any GL call.
void BM_VoxelSampleCone(benchmark::State& state) {
    const float s = 1.0f;
    const float h = 0.05f;
    for (auto _ : state) {
        int drawn = 0;
        walkGrid(h, single(double(s) + double(s)), [&](float a, float b, float c) {
            drawn += voxelDrawn(voxelCheck(Cone, cellBounds(a, b, c, s, h))) ? 1 : 0;
        });
        benchmark::DoNotOptimize(drawn);
    }
}
BENCHMARK(BM_VoxelSampleCone)->Unit(benchmark::kMicrosecond);

// From the surface key to the next surface on screen, in the surface view: the key
// empties the list, and the frame marches the new surface and draws it. The
// argument is the surface the key switches to.
void BM_SurfaceKeyToFrame(benchmark::State& state) {
    if (!benchWindowOpen()) {
        state.SkipWithError("no display: the frame needs the viewer's window");
        return;
    }
    const int target = int(state.range(0));
    const int before = (target + 3) % 4;
    const int drawMode = viewState.drawMode;
    const int surface = viewState.surface;
    viewState.drawMode = SurfaceView;
    viewState.surface = before;
    keyboard('s', 0, 0);
    const bool keyWorks = viewState.surface == target && viewState.triangles.empty();
    display();
    glFinish();
    if (!keyWorks || viewState.triangles.empty()) {
        state.SkipWithError("the surface key does not switch the surface and empty the list");
    } else {
        for (auto _ : state) {
            viewState.surface = before;
            keyboard('s', 0, 0);
            display();
            glFinish();
        }
    }
    viewState.drawMode = drawMode;
    viewState.surface = surface;
}
BENCHMARK(BM_SurfaceKeyToFrame)
    ->ArgName("surface")
    ->DenseRange(Sphere, Spindle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
