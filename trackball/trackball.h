// The virtual trackball: window positions mapped onto a unit ball, the
// incremental rotation between two ball points, and the diagnostic lines.
#pragma once

#include "mc/geometry.h"

#include <cstdio>

// Where the diagnostic lines go; standard output unless a test redirects them.
extern std::FILE* diagnosticsOut;

float ballX(int x);
float ballY(int y);
float planarLength(float x, float y);
float ballZ(float x, float y);
float dot3(float x, float y, float z, float x1, float y1, float z1);
void updateAxis();

// The mouse-button and drag events on the view state, without the window system.
// trackballMotion returns whether a redisplay is to be requested (always true).
void trackballButton(int button, int state, int x, int y);
bool trackballMotion(int x, int y);
