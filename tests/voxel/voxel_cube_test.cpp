// The voxel cube's face table against the cell's corner numbering: six faces, one
// per side of the cell in drawing order, each running round its side, coloured by
// the axis it faces.
#include "voxel/voxel_cube.h"

#include "field/grid.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

TEST(VoxelCube, FacesAreTheSixSidesOfTheCellColouredByTheirAxis) {
    // A cell whose bounds are 0 or 1 on every axis: each corner is its three bits.
    CellBounds unit;
    unit.x1 = 1.0f;
    unit.y1 = 1.0f;
    unit.z1 = 1.0f;
    Point corner[8];
    cellCorners(unit, corner);
    auto coordinate = [&corner](int i, int axis) {
        const Point& p = corner[i];
        return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
    };
    // Red faces z, blue faces x, green faces y.
    const float colour[3][3] = {{0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};

    std::vector<std::pair<int, float>> drawn;
    for (int f = 0; f < 6; ++f) {
        SCOPED_TRACE(f);
        const CubeFace& face = cubeFaces[f];
        std::set<int> distinct(face.corner, face.corner + 4);
        ASSERT_EQ(distinct.size(), 4u);
        int normal = -1;
        for (int axis = 0; axis < 3; ++axis) {
            bool flat = true;
            for (int v = 1; v < 4; ++v) {
                flat = flat && coordinate(face.corner[v], axis) == coordinate(face.corner[0], axis);
            }
            if (flat) {
                EXPECT_EQ(normal, -1) << "flat along two axes";
                normal = axis;
            }
        }
        ASSERT_NE(normal, -1) << "the four corners lie on no side of the cell";
        drawn.emplace_back(normal, coordinate(face.corner[0], normal));
        // Round the side: consecutive corners, the last and the first too, share an edge.
        for (int v = 0; v < 4; ++v) {
            const int p = face.corner[v];
            const int q = face.corner[(v + 1) % 4];
            int differ = 0;
            for (int axis = 0; axis < 3; ++axis) {
                differ += coordinate(p, axis) != coordinate(q, axis) ? 1 : 0;
            }
            EXPECT_EQ(differ, 1) << "corners " << p << " and " << q;
        }
        EXPECT_EQ(face.red, colour[normal][0]);
        EXPECT_EQ(face.green, colour[normal][1]);
        EXPECT_EQ(face.blue, colour[normal][2]);
    }
    // Drawn in the order z1, z0, x0, y1, x1, y0: with depth ties between touching
    // cubes the order decides which colour shows.
    const std::vector<std::pair<int, float>> order = {{2, 1.0f}, {2, 0.0f}, {0, 0.0f},
                                                      {1, 1.0f}, {0, 1.0f}, {1, 0.0f}};
    EXPECT_EQ(drawn, order);
}
