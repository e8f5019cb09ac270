// The key commands as changes of the view state.
#include "app/key_commands.h"

namespace {

int flipped(int flag) {
    return flag == 0 ? 1 : 0;
}

} // namespace

KeyEffect applyKey(ViewState& state, unsigned char key) {
    KeyEffect effect;
    switch (key) {
    case 'f':
    case 'F':
        state.smoothShading = flipped(state.smoothShading);
        break;
    case 'm':
    case 'M':
        state.drawMode = flipped(state.drawMode);
        break;
    case 'q':
    case 'Q':
        effect.quit = true;
        return effect; // the process ends: nothing is left to redraw
    case 'r':
    case 'R':
        state.rotating = flipped(state.rotating);
        state.matrixActive = 1;
        break;
    case 's':
    case 'S':
        state.surface = state.surface + 1;
        if (state.surface == 4) {
            state.surface = Sphere;
        }
        // Also in the voxel view, so that going back to the surface view marches
        // the new surface instead of drawing the old one.
        state.triangles.clear();
        break;
    case 'w':
    case 'W':
        state.wireframe = flipped(state.wireframe);
        break;
    case 'c':
        state.materialCount = state.materialCount + 1;
        effect.material = state.materialCount % 2 == 0 ? &matteMaterial : &glossMaterial;
        break;
    case 'l':
        state.lightingFlag = flipped(state.lightingFlag);
        effect.lightingChanged = true;
        break;
    default:
        break;
    }
    effect.redisplay = true;
    return effect;
}
