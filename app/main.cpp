// Marching Cubes: an interactive viewer of the marching-cubes algorithm.
//
// Keys:
//   s  next surface: sphere, torus, double cone, quartic spindle
//   m  surface view / voxel view
//   w  wireframe on or off
//   l  lighting on or off (lower case only)
//   c  next material preset: matte, gloss (lower case only)
//   f  shading flag: face normals on or off
//   r  rotation mode on or off; in rotation mode, drag to turn the scene
//   q  quit
// Mouse: in rotation mode, drag with any button; a left press prints where it
// lands on the trackball, every drag prints the increment it makes.
#include "app/startup.h"

#include <GL/glut.h>

#include <cstdio>

int main(int argc, char** argv) {
    // The diagnostic lines are read as they come, through a pipe (tee, a log) too.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    startViewer(&argc, argv);
    glutMainLoop();
    return 0;
}
