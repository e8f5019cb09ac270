// Frame benchmarks of the surface view: one steady sphere frame, which draws the stored
// pass, against a baseline that sends the driver the same calls from prepared arrays.
#include "app/frame.h"
#include "app/view_state.h"
#include "bench/bench_window.h"
#include "lighting/lights.h"
#include "mc/face_normal.h"

#include <benchmark/benchmark.h>
#include <GL/glut.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// One triangle exactly as the surface view sends it: its flat normal when it has
// one, then three vertices.
struct Drawn {
    int hasNormal = 0;
    float normal[3] = {0.0f, 0.0f, 0.0f};
    float vertex[3][3] = {};
};

// The triangles of the stored pass in drawing order, with the flat-shading defaults.
std::vector<Drawn> prepareTriangles() {
    std::vector<Drawn> drawn;
    const TriangleList& list = viewState.triangles;
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (int j = 0; j < list[i].count; ++j) {
            const Triangle& t = list[i].triangle[j];
            Drawn d;
            Point n;
            if (flatNormal(t, n)) {
                d.hasNormal = 1;
                d.normal[0] = n.x;
                d.normal[1] = n.y;
                d.normal[2] = n.z;
            }
            for (int v = 0; v < 3; ++v) {
                d.vertex[v][0] = t.vertex[v].x;
                d.vertex[v][1] = t.vertex[v].y;
                d.vertex[v][2] = t.vertex[v].z;
            }
            drawn.push_back(d);
        }
    }
    return drawn;
}

// display() of a steady surface frame with the list walk and the normals taken out:
// clear, camera, light, wire sphere, the prepared triangles, swap.
void baselineFrame(const std::vector<Drawn>& triangles) {
    // clang-format off
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
        gluLookAt(1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
        placeLight();
        glPushMatrix();
            glutWireSphere(1.0, 20, 20);
            for (const Drawn& d : triangles) {
                if (d.hasNormal == 1) {
                    glNormal3f(d.normal[0], d.normal[1], d.normal[2]);
                }
                glBegin(GL_TRIANGLES);
                    glVertex3f(d.vertex[0][0], d.vertex[0][1], d.vertex[0][2]);
                    glVertex3f(d.vertex[1][0], d.vertex[1][1], d.vertex[1][2]);
                    glVertex3f(d.vertex[2][0], d.vertex[2][1], d.vertex[2][2]);
                glEnd();
            }
        glPopMatrix();
    glPopMatrix();
    glutSwapBuffers();
    // clang-format on
}

// What the driver receives from draw, in feedback mode: positions and lit colours,
// so a different normal shows as well as a different vertex.
std::vector<GLfloat> feedbackOf(void (*draw)(const std::vector<Drawn>&),
                                const std::vector<Drawn>& triangles) {
    std::vector<GLfloat> buffer(std::size_t(1) << 23);
    glFeedbackBuffer(GLsizei(buffer.size()), GL_3D_COLOR, buffer.data());
    glRenderMode(GL_FEEDBACK);
    draw(triangles);
    const GLint used = glRenderMode(GL_RENDER);
    buffer.resize(used < 0 ? 0 : std::size_t(used));
    return buffer;
}

// The surface view of the sphere with its pass stored, as after the first frame; the
// state is restored on leaving.
struct SteadySphere {
    SteadySphere() : drawMode(viewState.drawMode), surface(viewState.surface) {
        viewState.drawMode = SurfaceView;
        if (viewState.surface != Sphere) {
            viewState.surface = Sphere;
            viewState.triangles.clear();
        }
        display();
        glFinish();
    }
    ~SteadySphere() {
        viewState.drawMode = drawMode;
        if (viewState.surface != surface) {
            viewState.surface = surface;
            viewState.triangles.clear();
        }
    }
    int drawMode;
    int surface;
};

// The baseline counts only if the driver receives from it what it receives from
// the real frame, value for value.
const std::vector<Drawn>& sphereTriangles(bool& matches) {
    static std::vector<Drawn> triangles;
    static const bool same = [] {
        SteadySphere view;
        triangles = prepareTriangles();
        const std::vector<GLfloat> real =
            feedbackOf([](const std::vector<Drawn>&) { display(); }, triangles);
        const std::vector<GLfloat> base = feedbackOf(baselineFrame, triangles);
        return !real.empty() && real.size() == base.size() &&
               std::memcmp(real.data(), base.data(), real.size() * sizeof(GLfloat)) == 0;
    }();
    matches = same;
    return triangles;
}

void BM_SteadySphereFrame(benchmark::State& state) {
    if (!benchWindowOpen()) {
        state.SkipWithError("no display: the frame needs the viewer's window");
        return;
    }
    bool matches = false;
    const std::vector<Drawn>& triangles = sphereTriangles(matches);
    if (!matches) {
        state.SkipWithError("the baseline does not send what the real frame sends");
        return;
    }
    SteadySphere view;
    for (auto _ : state) {
        display();
        glFinish();
    }
    state.counters["triangles"] = double(triangles.size());
    state.counters["records"] = double(viewState.triangles.size());
}
BENCHMARK(BM_SteadySphereFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SteadySphereFrameBaseline(benchmark::State& state) {
    if (!benchWindowOpen()) {
        state.SkipWithError("no display: the frame needs the viewer's window");
        return;
    }
    bool matches = false;
    const std::vector<Drawn>& triangles = sphereTriangles(matches);
    if (!matches) {
        state.SkipWithError("the baseline does not send what the real frame sends");
        return;
    }
    for (auto _ : state) {
        baselineFrame(triangles);
        glFinish();
    }
    state.counters["triangles"] = double(triangles.size());
}
BENCHMARK(BM_SteadySphereFrameBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
