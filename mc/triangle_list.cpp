// Ownership and ordering of the per-cell triangle records.
#include "mc/triangle_list.h"

#include <utility>

void TriangleList::append(std::unique_ptr<Tria> tria) {
    records_.push_back(std::move(tria));
}

void TriangleList::clear() {
    records_.clear();
    // Give the pointer array back too, so a switch of surface leaves no slack behind.
    records_.shrink_to_fit();
}
