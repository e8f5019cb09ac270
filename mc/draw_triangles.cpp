// Immediate-mode drawing of the stored triangle list, one primitive per triangle.
#include "mc/draw_triangles.h"

#include "app/view_state.h"
#include "mc/face_normal.h"

#include <GL/gl.h>

#include <cstddef>

// In list order, cell by cell; a record without triangles draws nothing, so only
// the records that hold triangles are visited.
void drawTriangles() {
    const TriangleList& list = viewState.triangles;
    for (std::size_t i = 0; i < list.filledSize(); ++i) {
        const Tria& tria = list.filled(i);
        for (int j = 0; j < tria.count; ++j) {
            drawTriangle(tria.triangle[j]);
        }
    }
}

void drawTriangle(Triangle triangle) {
    // Nothing is stored per triangle: the flat normal is worked out again at every
    // draw. Smooth shading and wireframe use whatever normal the GL already holds,
    // and so does a triangle of zero area, which covers no pixel anyway.
    if (viewState.smoothShading == 0 && viewState.wireframe == 0) {
        Point normal;
        if (flatNormal(triangle, normal)) {
            glNormal3f(normal.x, normal.y, normal.z);
        }
    }
    const Point& a = triangle.vertex[0];
    const Point& b = triangle.vertex[1];
    const Point& c = triangle.vertex[2];
    // clang-format off
    glBegin(viewState.wireframe == 1 ? GL_LINE_LOOP : GL_TRIANGLES);
        glVertex3f(a.x, a.y, a.z);
        glVertex3f(b.x, b.y, b.z);
        glVertex3f(c.x, c.y, c.z);
    glEnd();
    // clang-format on
}
