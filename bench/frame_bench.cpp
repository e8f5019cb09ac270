// Frame benchmarks of the surface view: one steady sphere frame, which draws the stored
// pass, against a baseline that sends the driver the same calls from prepared arrays.
#include "app/frame.h"
#include "app/view_state.h"
#include "bench/baseline_frame.h"
#include "mc/face_normal.h"

#include <benchmark/benchmark.h>
#include <GL/glut.h>

#include <cstddef>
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
// the shared scaffold around the prepared triangles.
void sphereBaseline(const std::vector<Drawn>& triangles) {
    baselineFrame([&triangles] {
        // clang-format off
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
        // clang-format on
    });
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
        return baselineMatches([] { display(); }, [] { sphereBaseline(triangles); });
    }();
    matches = same;
    return triangles;
}

void BM_SteadySphereFrame(benchmark::State& state) {
    const std::vector<Drawn>* prepared = baselineOrSkip(state, sphereTriangles);
    if (prepared == nullptr) {
        return;
    }
    const std::vector<Drawn>& triangles = *prepared;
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
    const std::vector<Drawn>* prepared = baselineOrSkip(state, sphereTriangles);
    if (prepared == nullptr) {
        return;
    }
    const std::vector<Drawn>& triangles = *prepared;
    for (auto _ : state) {
        sphereBaseline(triangles);
        glFinish();
    }
    state.counters["triangles"] = double(triangles.size());
}
BENCHMARK(BM_SteadySphereFrameBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
