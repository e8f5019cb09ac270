// Light 0's parameters and the two material presets: plain constants.
#pragma once

struct Material {
    float ambient[4];
    float diffuse[4];
    float specular[4];
    float shininess;
};

extern const float lightPosition[4];
extern const float lightAmbient[4];
extern const float lightDiffuse[4];
extern const float lightSpecular[4];

extern const Material matteMaterial;
extern const Material glossMaterial;
