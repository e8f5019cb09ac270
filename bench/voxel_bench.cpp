// Frame benchmarks of the voxel view: one frame of the cone against a baseline that
// sends the driver the same calls from prepared arrays, and the surface key up to
// the next surface drawn.
#include "app/frame.h"
#include "app/keyboard.h"
#include "app/view_state.h"
#include "bench/baseline_frame.h"
#include "field/grid.h"
#include "voxel/voxel_cube.h"
#include "voxel/voxel_sample.h"

#include <benchmark/benchmark.h>
#include <GL/glut.h>

#include <vector>

namespace {

// One face exactly as the voxel view sends it: a colour, then four vertices.
struct Face {
    float colour[3] = {0.0f, 0.0f, 0.0f};
    float vertex[4][3] = {};
};

// The cubes of one voxel frame, faces in drawing order, filled before any timing.
std::vector<Face> prepareFaces(int surface) {
    const float s = viewState.halfExtent;
    const float h = viewState.cellSize;
    std::vector<Face> faces;
    walkGrid(h, gridBound(s), [&](float a, float b, float c) {
        const CellBounds k = cellBounds(a, b, c, s, h);
        if (!voxelDrawn(voxelCheck(surface, k))) {
            return;
        }
        Point corner[8];
        cellCorners(k, corner);
        for (const CubeFace& cube : cubeFaces) {
            Face f;
            f.colour[0] = cube.red;
            f.colour[1] = cube.green;
            f.colour[2] = cube.blue;
            for (int v = 0; v < 4; ++v) {
                const Point& p = corner[cube.corner[v]];
                f.vertex[v][0] = p.x;
                f.vertex[v][1] = p.y;
                f.vertex[v][2] = p.z;
            }
            faces.push_back(f);
        }
    });
    return faces;
}

// display() of a voxel frame with the grid walk and the sampling taken out: the shared
// scaffold around the prepared faces.
void coneBaseline(const std::vector<Face>& faces) {
    baselineFrame([&faces] {
        // clang-format off
        for (const Face& f : faces) {
            glBegin(GL_POLYGON);
                glColor3f(f.colour[0], f.colour[1], f.colour[2]);
                glVertex3f(f.vertex[0][0], f.vertex[0][1], f.vertex[0][2]);
                glVertex3f(f.vertex[1][0], f.vertex[1][1], f.vertex[1][2]);
                glVertex3f(f.vertex[2][0], f.vertex[2][1], f.vertex[2][2]);
                glVertex3f(f.vertex[3][0], f.vertex[3][1], f.vertex[3][2]);
            glEnd();
        }
        // clang-format on
    });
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
const std::vector<Face>& coneFaces(bool& matches) {
    static const std::vector<Face> faces = prepareFaces(Cone);
    static const bool same = [] {
        ConeVoxelView view;
        return baselineMatches([] { display(); }, [] { coneBaseline(faces); });
    }();
    matches = same;
    return faces;
}

void BM_VoxelFrameCone(benchmark::State& state) {
    const std::vector<Face>* prepared = baselineOrSkip(state, coneFaces);
    if (prepared == nullptr) {
        return;
    }
    const std::vector<Face>& faces = *prepared;
    ConeVoxelView view;
    for (auto _ : state) {
        display();
        glFinish();
    }
    state.counters["cubes"] = double(faces.size()) / 6.0;
    state.counters["polygons"] = double(faces.size());
}
BENCHMARK(BM_VoxelFrameCone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VoxelFrameConeBaseline(benchmark::State& state) {
    const std::vector<Face>* prepared = baselineOrSkip(state, coneFaces);
    if (prepared == nullptr) {
        return;
    }
    const std::vector<Face>& faces = *prepared;
    for (auto _ : state) {
        coneBaseline(faces);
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
        walkGrid(h, gridBound(s), [&](float a, float b, float c) {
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
    if (!windowOrSkip(state)) {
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
    // The list holds the last target's pass: the next surface frame marches afresh.
    viewState.triangles.clear();
}
BENCHMARK(BM_SurfaceKeyToFrame)
    ->ArgName("surface")
    ->DenseRange(Sphere, Spindle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
