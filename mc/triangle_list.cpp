// Ownership and ordering of the per-cell triangle records.
#include "mc/triangle_list.h"

#include <utility>

void TriangleList::append(std::unique_ptr<Tria> tria) {
    if (tria->count > 0) {
        filled_.push_back(tria.get());
    }
    records_.push_back(std::move(tria));
}

void TriangleList::clear() {
    filled_.clear();
    filled_.shrink_to_fit();
    records_.clear();
    // Give the pointer arrays back too, so a switch of surface leaves no slack behind.
    records_.shrink_to_fit();
}
