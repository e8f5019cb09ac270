// The store of one marching pass: an ordered list of separately allocated Tria
// records, which it owns.
#pragma once

#include "mc/geometry.h"

#include <cstddef>
#include <memory>
#include <vector>

class TriangleList {
public:
    // Adds a record at the end; the list takes ownership. The record is not
    // changed afterwards: its count decides here whether it holds triangles.
    void append(std::unique_ptr<Tria> tria);
    // Releases every record and leaves the list empty.
    void clear();

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const Tria& operator[](std::size_t i) const { return *records_[i]; }

    // The records that hold triangles, in list order. Most cells of a pass are
    // empty; drawing walks these alone and so never touches the empty records.
    std::size_t filledSize() const { return filled_.size(); }
    const Tria& filled(std::size_t i) const { return *filled_[i]; }

private:
    std::vector<std::unique_ptr<Tria>> records_;
    std::vector<const Tria*> filled_;
};
