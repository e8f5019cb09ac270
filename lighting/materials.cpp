// Light 0's constant parameters and the two material presets.
#include "lighting/materials.h"

const float lightPosition[4] = {1.0f, 1.0f, 1.5f, 1.0f}; // w = 1: a positional light
const float lightAmbient[4] = {0.6f, 0.6f, 0.6f, 1.0f};
const float lightDiffuse[4] = {0.6f, 0.6f, 0.6f, 1.0f};
const float lightSpecular[4] = {0.8f, 0.8f, 0.8f, 1.0f};

// A cyan with no highlight.
const Material matteMaterial = {
    {0.0f, 0.2f, 0.2f, 1.0f}, {0.0f, 0.8f, 0.8f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 0.0f};
// A brighter cyan with a bluish highlight.
const Material glossMaterial = {
    {0.0f, 0.3f, 0.3f, 1.0f}, {0.0f, 0.9f, 0.9f, 1.0f}, {0.2f, 0.2f, 1.0f, 1.0f}, 8.0f};
