// Light 0 and the two material presets as the driver holds them, against the
// values they must have.
#include "lighting/lights.h"

#include "lighting/materials.h"
#include "tests/support/gl_probe.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

namespace {

using Rgba = float[4];

void expectFour(const GLfloat (&got)[4], const Rgba& want, const char* what) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i], want[i]) << what << " [" << i << "]";
    }
}

} // namespace

using Lights = ViewerTest;

// Start-up sets the colours once; the position is the one placeLight sends, read
// back in eye coordinates under an identity modelview matrix. w = 1 keeps the light
// positional (the driver's initial light position has w = 0).
TEST_F(Lights, LightZeroHasItsFourArrays) {
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    placeLight();
    const struct {
        GLenum name;
        const char* what;
        Rgba value;
    } arrays[] = {
        {GL_POSITION, "position", {1.0f, 1.0f, 1.5f, 1.0f}},
        {GL_AMBIENT, "ambient", {0.6f, 0.6f, 0.6f, 1.0f}},
        {GL_DIFFUSE, "diffuse", {0.6f, 0.6f, 0.6f, 1.0f}},
        {GL_SPECULAR, "specular", {0.8f, 0.8f, 0.8f, 1.0f}},
    };
    for (const auto& a : arrays) {
        GLfloat got[4] = {};
        glGetLightfv(GL_LIGHT0, a.name, got);
        expectFour(got, a.value, a.what);
    }
}

// The material in force at start-up, then each preset as setMaterial applies it.
TEST_F(Lights, FrontMaterialIsTheInitialOneUntilAPresetIsSet) {
    const struct {
        const char* name;
        const Material* preset;
        Material want;
    } rows[] = {
        {"initial",
         nullptr,
         {{0.2f, 0.2f, 0.2f, 1.0f}, {0.8f, 0.8f, 0.8f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 0.0f}},
        {"matte",
         &matteMaterial,
         {{0.0f, 0.2f, 0.2f, 1.0f}, {0.0f, 0.8f, 0.8f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 0.0f}},
        {"gloss",
         &glossMaterial,
         {{0.0f, 0.3f, 0.3f, 1.0f}, {0.0f, 0.9f, 0.9f, 1.0f}, {0.2f, 0.2f, 1.0f, 1.0f}, 8.0f}},
    };
    for (const auto& r : rows) {
        if (r.preset != nullptr) {
            setMaterial(*r.preset);
        }
        GLfloat ambient[4] = {}, diffuse[4] = {}, specular[4] = {}, shininess = -1.0f;
        glGetMaterialfv(GL_FRONT, GL_AMBIENT, ambient);
        glGetMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse);
        glGetMaterialfv(GL_FRONT, GL_SPECULAR, specular);
        glGetMaterialfv(GL_FRONT, GL_SHININESS, &shininess);
        SCOPED_TRACE(r.name);
        expectFour(ambient, r.want.ambient, "ambient");
        expectFour(diffuse, r.want.diffuse, "diffuse");
        expectFour(specular, r.want.specular, "specular");
        EXPECT_EQ(shininess, r.want.shininess);
    }
}
