#include "app/keyboard.h"
#include <GL/glut.h>
void keyboard(unsigned char, int, int) { glutPostRedisplay(); }
