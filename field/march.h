// The viewer's marching pass: one record per grid position, appended to the view
// state's triangle list.
#pragma once

// One marching pass over the view state's surface, appending one record per cell.
void marchGrid(float step, float bound);
void marchCell(float a, float b, float c);
