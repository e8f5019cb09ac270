// Order and ownership of the per-cell records in the triangle list.
#include "mc/triangle_list.h"

#include "mc/face_normal.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

std::unique_ptr<Tria> record(int count, float tag) {
    auto tria = std::make_unique<Tria>();
    tria->count = count;
    // Slots 0-3 hold distinct triangles in z = 0, turned both ways; slot 4 collapses
    // to a point and so has no normal.
    for (int j = 0; j < 4; ++j) {
        const float y = float(j);
        const Point a{tag, y, 0.0f};
        const Point b{tag + 1.0f, y, 0.0f};
        const Point c{tag, y + 1.0f, 0.0f};
        tria->triangle[j] = j % 2 == 0 ? Triangle{{a, b, c}} : Triangle{{a, c, b}};
    }
    const Point p{tag, 9.0f, 0.0f};
    tria->triangle[4] = Triangle{{p, p, p}};
    return tria;
}

void expectSamePoint(const Point& got, const Point& want, const char* what) {
    EXPECT_EQ(got.x, want.x) << what;
    EXPECT_EQ(got.y, want.y) << what;
    EXPECT_EQ(got.z, want.z) << what;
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
    // The packed triangles are every record's slots below its count, in list and
    // slot order, each with the normal drawing would work out for it.
    std::size_t k = 0;
    for (const Tria* tria : given) {
        for (int j = 0; j < tria->count; ++j, ++k) {
            ASSERT_LT(k, list.facetCount());
            const Facet& facet = list.facet(k);
            for (int v = 0; v < 3; ++v) {
                expectSamePoint(facet.triangle.vertex[v], tria->triangle[j].vertex[v], "vertex");
            }
            Point normal;
            const bool hasNormal = flatNormal(tria->triangle[j], normal);
            ASSERT_EQ(facet.hasNormal, hasNormal) << k;
            ASSERT_EQ(facet.hasNormal, j < 4) << k;
            if (hasNormal) {
                expectSamePoint(facet.normal, normal, "normal");
                EXPECT_EQ(facet.normal.z, j % 2 == 0 ? 1.0f : -1.0f) << k;
            }
        }
    }
    EXPECT_EQ(list.facetCount(), k);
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
    EXPECT_EQ(list.facetCount(), 0u);
    list.clear(); // clearing an empty list is harmless
    EXPECT_TRUE(list.empty());

    list.append(record(2, 42.0f));
    list.append(record(0, 43.0f));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].triangle[0].vertex[0].x, 42.0f);
    EXPECT_EQ(list[1].count, 0);
    // Only the new pass's triangles are packed, none of the first pass's.
    ASSERT_EQ(list.facetCount(), 2u);
    EXPECT_EQ(list.facet(0).triangle.vertex[0].x, 42.0f);
    EXPECT_EQ(list.facet(1).triangle.vertex[0].y, 1.0f);
}
