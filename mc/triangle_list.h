// The store of one marching pass: an ordered list of separately allocated Tria
// records, which it owns, and the triangles they hold packed for drawing.
#pragma once

#include "mc/geometry.h"

#include <cstddef>
#include <memory>
#include <vector>

// One triangle of the list with the flat normal drawn with it. A triangle without a
// direction (zero area, or a normal that would not be finite) has none.
struct Facet {
    Triangle triangle;
    Point normal;
    bool hasNormal = false;
};

class TriangleList {
public:
    // Adds a record at the end; the list takes ownership. The record is not
    // changed afterwards, so its triangles and their normals are taken here.
    void append(std::unique_ptr<Tria> tria);
    // Releases every record, and the packed triangles with them, and leaves the
    // list empty.
    void clear();

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const Tria& operator[](std::size_t i) const { return *records_[i]; }

    // Every triangle of the records, in list order and within a record in slot
    // order, in one array. Most cells of a pass are empty and the records are
    // spread over megabytes, so drawing reads this instead of visiting them.
    std::size_t facetCount() const { return facets_.size(); }
    const Facet& facet(std::size_t i) const { return facets_[i]; }

private:
    std::vector<std::unique_ptr<Tria>> records_;
    std::vector<Facet> facets_;
};
