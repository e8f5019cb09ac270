// Light set-up, its per-frame placement, and applying a material to front faces.
#pragma once

#include "lighting/materials.h"

void initLights();
void placeLight();
void setMaterial(Material m);
