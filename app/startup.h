// Start-up of the viewer up to, not including, the GLUT main loop.
#pragma once

// Initialises GLUT with the command line, opens the window, registers the
// callbacks, sets the fixed GL state, the view state's start values and the light.
void startViewer(int* argc, char** argv);
