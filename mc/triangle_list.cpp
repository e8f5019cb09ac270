// Ownership and ordering of the per-cell triangle records.
#include "mc/triangle_list.h"

#include "mc/face_normal.h"

#include <utility>

void TriangleList::append(std::unique_ptr<Tria> tria) {
    for (int j = 0; j < tria->count; ++j) {
        Facet facet;
        facet.triangle = tria->triangle[j];
        facet.hasNormal = flatNormal(facet.triangle, facet.normal);
        facets_.push_back(facet);
    }
    records_.push_back(std::move(tria));
}

void TriangleList::clear() {
    facets_.clear();
    records_.clear();
    // Give the arrays back too, so a switch of surface leaves no slack behind.
    facets_.shrink_to_fit();
    records_.shrink_to_fit();
}
