#include "field/grid.h"
void marchGrid(float, float) {}
void marchCell(float, float, float) {}
