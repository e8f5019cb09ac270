// Immediate-mode drawing of the stored triangle list, one primitive per triangle.
#include "mc/draw_triangles.h"

#include "app/view_state.h"
#include "mc/face_normal.h"

#include <GL/gl.h>

#include <cstddef>

namespace {

// The flags only decide which calls are made, so both drawing paths ask here.
bool flatShaded() {
    return viewState.smoothShading == 0 && viewState.wireframe == 0;
}

GLenum primitive() {
    return viewState.wireframe == 1 ? GL_LINE_LOOP : GL_TRIANGLES;
}

// The normal, when there is one to give, then the primitive. Smooth shading and
// wireframe pass none: they use whatever normal the GL already holds, and so does a
// triangle of zero area, which covers no pixel anyway.
void issue(const Triangle& triangle, const Point* normal, GLenum mode) {
    if (normal != nullptr) {
        glNormal3f(normal->x, normal->y, normal->z);
    }
    const Point& a = triangle.vertex[0];
    const Point& b = triangle.vertex[1];
    const Point& c = triangle.vertex[2];
    // clang-format off
    glBegin(mode);
        glVertex3f(a.x, a.y, a.z);
        glVertex3f(b.x, b.y, b.z);
        glVertex3f(c.x, c.y, c.z);
    glEnd();
    // clang-format on
}

} // namespace

// In list order, cell by cell and slot by slot, from the list's packed triangles:
// the normals were worked out once, when the pass appended the records, and the
// empty records are never touched.
void drawTriangles() {
    const TriangleList& list = viewState.triangles;
    const bool flat = flatShaded();
    const GLenum mode = primitive();
    for (std::size_t i = 0; i < list.facetCount(); ++i) {
        const Facet& facet = list.facet(i);
        issue(facet.triangle, flat && facet.hasNormal ? &facet.normal : nullptr, mode);
    }
}

void drawTriangle(Triangle triangle) {
    Point normal;
    const bool hasNormal = flatShaded() && flatNormal(triangle, normal);
    issue(triangle, hasNormal ? &normal : nullptr, primitive());
}
