// The GLUT mouse-button and motion callbacks: the trackball does the work, the
// callbacks only add the redisplay a drag needs.
#include "trackball/mouse.h"

#include "trackball/trackball.h"

#include <GL/glut.h>

// A press or release changes nothing on screen, so it asks for no redisplay.
void mouse(int button, int state, int x, int y) {
    trackballButton(button, state, x, y);
}

void motion(int x, int y) {
    trackballMotion(x, y);
    glutPostRedisplay();
}
