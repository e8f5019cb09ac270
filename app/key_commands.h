// What each key does to the view state, without the window system: the keyboard
// callback applies the result to GL and GLUT.
#pragma once

#include "app/view_state.h"
#include "lighting/materials.h"

struct KeyEffect {
    bool redisplay = false;
    bool quit = false;
    // GL_LIGHTING is to follow state.lightingFlag.
    bool lightingChanged = false;
    // The preset to apply to front faces, or none.
    const Material* material = nullptr;
};

// Changes the view state as the key commands; the character code alone selects
// the command.
KeyEffect applyKey(ViewState& state, unsigned char key);
