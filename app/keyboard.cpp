// The GLUT keyboard callback: the key's change of the view state, then what it
// asks of GL and GLUT.
#include "app/keyboard.h"

#include "app/key_commands.h"
#include "app/view_state.h"
#include "lighting/lights.h"

#include <GL/glut.h>

#include <cstdlib>

void keyboard(unsigned char key, int /*x*/, int /*y*/) {
    const KeyEffect effect = applyKey(viewState, key);
    if (effect.quit) {
        std::exit(0); // exit, not _exit: pending diagnostic lines are flushed
    }
    if (effect.lightingChanged) {
        if (viewState.lightingFlag == 1) {
            glEnable(GL_LIGHTING);
        } else {
            glDisable(GL_LIGHTING);
        }
    }
    if (effect.material != nullptr) {
        setMaterial(*effect.material);
    }
    if (effect.redisplay) {
        glutPostRedisplay();
    }
}
