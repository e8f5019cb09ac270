// What each key does to the view state, without the window system.
#pragma once

#include "app/view_state.h"

struct KeyEffect {
    bool redisplay = false;
    bool quit = false;
    bool lightingChanged = false; // switch GL_LIGHTING to state.lightingFlag
    bool materialChanged = false; // apply the preset that state.materialCount selects
};

KeyEffect applyKey(ViewState& state, unsigned char key);
