// The display and reshape callbacks and the scene pass.
#pragma once

void display();
void reshape(int width, int height);
void drawScene();
