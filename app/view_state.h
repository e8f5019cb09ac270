// The one program-wide record of everything that outlives a single callback.
#pragma once

#include "field/surface.h"
#include "mc/geometry.h"
#include "mc/triangle_list.h"

enum DrawMode : int { VoxelView = 0, SurfaceView = 1 };

// Fields without an initialiser here get their start values from startViewer, in
// the order start-up gives them; the others hold theirs from program load on.
struct ViewState {
    int winWidth = 0;
    int winHeight = 0;
    float halfExtent = 0.0f;
    float cellSize = 0.0f;
    int surface = 0;
    int drawMode = 0;
    int wireframe = 0;
    int smoothShading = 0;
    int lightingFlag = 0;
    int materialCount = 0;
    int rotating = 0;
    int matrixActive = 0;

    float rotAngle = 0.0f;
    Point rotAxis;
    Point curPos;
    Point lastPos;
    // Column-major 4 x 4, element 4 * column + row.
    float rotMatrix[16] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                           0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    TriangleList triangles;
};

extern ViewState viewState;

// Gives the fields main sets their start values, in start-up order.
void setStartValues(ViewState& state);
