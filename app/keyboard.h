// The GLUT keyboard callback.
#pragma once

void keyboard(unsigned char key, int x, int y);
