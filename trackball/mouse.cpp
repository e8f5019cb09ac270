#include "trackball/mouse.h"
#include <GL/glut.h>
void mouse(int, int, int, int) {}
void motion(int, int) { glutPostRedisplay(); }
