// The marching pass inside real frames: the frame after the one that marched draws the
// same surface without marching again and without allocating. A program of its own,
// since it replaces the global operator new to count the allocations.
#include "app/frame.h"

#include "app/view_state.h"
#include "tests/support/gl_probe.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Every allocation of this process through operator new, counted.
std::size_t allocations = 0;

void* counted(std::size_t size) {
    ++allocations;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

using SteadyFrame = ViewerTest;

TEST_F(SteadyFrame, MarchesNothingAndAllocatesNothing) {
    viewState.drawMode = SurfaceView;
    viewState.surface = Sphere;

    const std::size_t beforeFirst = allocations;
    display();
    glFinish();
    const std::size_t afterFirst = allocations;
    ASSERT_EQ(viewState.triangles.size(), 68921u);
    const Tria* firstRecord = &viewState.triangles[0];
    const Tria* lastRecord = &viewState.triangles[68920];

    const std::size_t beforeSecond = allocations;
    display();
    glFinish();
    const std::size_t afterSecond = allocations;

    // The counter sees the marching frame's records, so silence afterwards means something.
    EXPECT_GE(afterFirst - beforeFirst, 68921u);
    EXPECT_EQ(afterSecond - beforeSecond, 0u);
    EXPECT_EQ(viewState.triangles.size(), 68921u);
    EXPECT_EQ(&viewState.triangles[0], firstRecord);
    EXPECT_EQ(&viewState.triangles[68920], lastRecord);
}

TEST_F(SteadyFrame, DrawsWhatTheMarchingFrameDrew) {
    viewState.drawMode = SurfaceView;
    viewState.surface = Torus;
    const std::vector<FeedbackPrimitive> marching = captureFeedback(display);
    const std::vector<FeedbackPrimitive> steady = captureFeedback(display);
    EXPECT_GT(countKind(marching, PrimitiveKind::Polygon), 2000u);
    ASSERT_EQ(marching.size(), steady.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < marching.size(); ++i) {
        const std::vector<FeedbackVertex>& m = marching[i].vertices;
        const std::vector<FeedbackVertex>& s = steady[i].vertices;
        if (marching[i].kind != steady[i].kind || m.size() != s.size()) {
            ++differ;
            continue;
        }
        // A triangle collapsed to a segment or a point gets no normal of its own and is
        // lit with whatever normal the frame before left; it covers no pixel, so only
        // its position counts.
        const bool flat = m.size() == 3 && (m[1].x - m[0].x) * (m[2].y - m[0].y) ==
                                               (m[2].x - m[0].x) * (m[1].y - m[0].y);
        for (std::size_t j = 0; j < m.size(); ++j) {
            const bool place = m[j].x == s[j].x && m[j].y == s[j].y && m[j].z == s[j].z;
            const bool colour =
                m[j].r == s[j].r && m[j].g == s[j].g && m[j].b == s[j].b && m[j].a == s[j].a;
            differ += place && (colour || flat) ? 0 : 1;
        }
    }
    EXPECT_EQ(differ, 0u);
}
