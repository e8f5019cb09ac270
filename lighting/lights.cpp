// Light 0's one-time set-up, its per-frame placement and the material presets.
#include "lighting/lights.h"

#include "app/view_state.h"

#include <GL/glut.h>

void initLights() {
    glEnable(GL_LIGHT0);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, lightDiffuse);
    glLightfv(GL_LIGHT0, GL_AMBIENT, lightAmbient);
    glLightfv(GL_LIGHT0, GL_SPECULAR, lightSpecular);
    // Chosen once: the shading key later changes only whether face normals are sent.
    if (viewState.smoothShading == 0) {
        glShadeModel(GL_FLAT);
    } else if (viewState.smoothShading == 1) {
        glShadeModel(GL_SMOOTH);
    }
}

// The position is transformed by the modelview matrix current now, the camera's
// alone, so the light stays put while the trackball turns the scene.
void placeLight() {
    glMatrixMode(GL_MODELVIEW);
    glLightfv(GL_LIGHT0, GL_POSITION, lightPosition);
}

void setMaterial(Material m) {
    glMaterialfv(GL_FRONT, GL_AMBIENT, m.ambient);
    glMaterialfv(GL_FRONT, GL_DIFFUSE, m.diffuse);
    glMaterialfv(GL_FRONT, GL_SPECULAR, m.specular);
    glMaterialfv(GL_FRONT, GL_SHININESS, &m.shininess);
}
