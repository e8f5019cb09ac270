// The virtual trackball: window positions mapped onto a unit ball, the
// incremental rotation between two ball points, and the diagnostic lines.
#pragma once

#include "mc/geometry.h"

#include <cstdio>

// Where the diagnostic lines go; standard output unless a test redirects them.
extern std::FILE* diagnosticsOut;

// Window coordinate to ball coordinate in the window of the view state; 0 while
// the window has no area.
float ballX(int x);
float ballY(int y);
float planarLength(float x, float y);
float ballZ(float x, float y);
// Prints its six operands, then returns the dot product.
float dot3(float x, float y, float z, float x1, float y1, float z1);
// rotAxis = lastPos x curPos.
void updateAxis();

// The mouse-button and drag events on the view state, without the window system.
// A drag always asks for a redisplay afterwards; a button event never does.
void trackballButton(int button, int state, int x, int y);
void trackballMotion(int x, int y);
