// Order and ownership of the per-cell records in the triangle list.
#include "mc/triangle_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

std::unique_ptr<Tria> record(int count, float tag) {
    auto tria = std::make_unique<Tria>();
    tria->count = count;
    tria->triangle[0].vertex[0].x = tag;
    return tria;
}

} // namespace

TEST(TriangleList, StartsEmpty) {
    const TriangleList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
}

TEST(TriangleList, KeepsTheAppendedRecordsInOrder) {
    TriangleList list;
    std::vector<const Tria*> given;
    for (int i = 0; i < 1000; ++i) {
        std::unique_ptr<Tria> tria = record(i % 6, float(i));
        given.push_back(tria.get());
        list.append(std::move(tria));
    }
    ASSERT_EQ(list.size(), given.size());
    EXPECT_FALSE(list.empty());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The very record handed in, not a copy, and still where it was after the
        // list has grown past many reallocations of its own storage.
        EXPECT_EQ(&list[i], given[i]) << i;
        EXPECT_EQ(list[i].count, int(i % 6)) << i;
        EXPECT_EQ(list[i].triangle[0].vertex[0].x, float(i)) << i;
    }
    // The records that hold triangles are the ones with a count, in the same order.
    std::vector<const Tria*> filled;
    for (const Tria* tria : given) {
        if (tria->count > 0) {
            filled.push_back(tria);
        }
    }
    ASSERT_EQ(list.filledSize(), filled.size());
    for (std::size_t i = 0; i < filled.size(); ++i) {
        EXPECT_EQ(&list.filled(i), filled[i]) << i;
    }
}

TEST(TriangleList, ClearEmptiesItForTheNextPass) {
    // Every record of the first pass is released here; a leak would show in the
    // sanitizer build.
    TriangleList list;
    for (int i = 0; i < 100; ++i) {
        list.append(record(5, float(i)));
    }
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.filledSize(), 0u);
    list.clear(); // clearing an empty list is harmless
    EXPECT_TRUE(list.empty());

    list.append(record(2, 42.0f));
    list.append(record(0, 43.0f));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].triangle[0].vertex[0].x, 42.0f);
    EXPECT_EQ(list[1].count, 0);
    ASSERT_EQ(list.filledSize(), 1u);
    EXPECT_EQ(&list.filled(0), &list[0]);
}
