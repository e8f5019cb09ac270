// The GLUT mouse-button and motion callbacks.
#pragma once

void mouse(int button, int state, int x, int y);
void motion(int x, int y);
