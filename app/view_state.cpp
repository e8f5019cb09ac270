// The view state instance and its start values.
#include "app/view_state.h"

ViewState viewState;

void setStartValues(ViewState& state) {
    state.winHeight = 300;
    state.winWidth = state.winHeight;
    state.matrixActive = 0;
    state.rotating = 0;
    state.lightingFlag = 1;
    state.drawMode = SurfaceView;
    state.wireframe = 0;
    state.smoothShading = 0;
    // Odd from the start, so the first press of c makes it 2, an even count, and applyKey picks
    // the matte preset.
    state.materialCount = 1;
    state.surface = Sphere;
    state.halfExtent = 1.0f;
    state.cellSize = 0.05f;
}
