// Start-up: the window, the callbacks, the fixed GL state and the start values.
#include "app/startup.h"

#include "app/frame.h"
#include "app/keyboard.h"
#include "app/view_state.h"
#include "lighting/lights.h"
#include "trackball/mouse.h"

#include <GL/glut.h>

// An RGB colour buffer, double buffering and a depth buffer: display mode 18.
static_assert((GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH) == 18, "display mode 18");

void startViewer(int* argc, char** argv) {
    glutInit(argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(300, 300);
    glutInitWindowPosition(100, 100);
    glutCreateWindow("Marching Cubes");
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    glutDisplayFunc(display);
    glutReshapeFunc(reshape);
    glutKeyboardFunc(keyboard);
    glutMouseFunc(mouse);
    glutMotionFunc(motion);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_LIGHTING);
    setStartValues(viewState);
    // Reads smoothShading to choose the shade model, so it comes after the start values.
    initLights();
}
