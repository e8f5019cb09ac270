// The keyboard callback on the real driver: lighting and material state read
// back from GL, the redisplay requests GLUT serves, and the quit key's exit.
#include "app/keyboard.h"

#include "app/view_state.h"
#include "lighting/materials.h"
#include "tests/support/gl_probe.h"

#include <GL/glut.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

// Front material as the driver holds it, in Material's order.
Material frontMaterial() {
    Material m{};
    glGetMaterialfv(GL_FRONT, GL_AMBIENT, m.ambient);
    glGetMaterialfv(GL_FRONT, GL_DIFFUSE, m.diffuse);
    glGetMaterialfv(GL_FRONT, GL_SPECULAR, m.specular);
    glGetMaterialfv(GL_FRONT, GL_SHININESS, &m.shininess);
    return m;
}

void expectMaterial(const Material& got, const Material& want, const char* what) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got.ambient[i], want.ambient[i]) << what << " ambient " << i;
        EXPECT_EQ(got.diffuse[i], want.diffuse[i]) << what << " diffuse " << i;
        EXPECT_EQ(got.specular[i], want.specular[i]) << what << " specular " << i;
    }
    EXPECT_EQ(got.shininess, want.shininess) << what << " shininess";
}

} // namespace

using Keyboard = ViewerTest;

TEST_F(Keyboard, LightingKeySwitchesTheDriversLighting) {
    ASSERT_EQ(glIsEnabled(GL_LIGHTING), GL_TRUE);
    ASSERT_EQ(viewState.lightingFlag, 1);
    const struct {
        unsigned char key;
        GLboolean enabled;
    } presses[] = {{'l', GL_FALSE}, {'L', GL_FALSE}, {'l', GL_TRUE}, {'L', GL_TRUE}};
    for (const auto& p : presses) {
        keyboard(p.key, 0, 0);
        EXPECT_EQ(glIsEnabled(GL_LIGHTING), p.enabled) << "after " << p.key;
        EXPECT_EQ(viewState.lightingFlag, p.enabled == GL_TRUE ? 1 : 0) << "after " << p.key;
    }
}

// Which preset each press sends; the presets' values are pinned by the lighting tests.
TEST_F(Keyboard, MaterialKeyAppliesMatteThenGloss) {
    const Material initial = frontMaterial();
    keyboard('C', 0, 0);
    expectMaterial(frontMaterial(), initial, "after C");
    keyboard('c', 0, 0);
    expectMaterial(frontMaterial(), matteMaterial, "after the first c");
    keyboard('c', 0, 0);
    expectMaterial(frontMaterial(), glossMaterial, "after the second c");
}

// GLUT merges redisplay requests, so each key is followed by its own round of
// events: exactly one display per key.
TEST_F(Keyboard, EveryKeyButQuitRequestsARedisplay) {
    countDisplays();
    ASSERT_TRUE(windowShown(450, 50));
    resetDisplayCount();
    settleWindow();
    ASSERT_EQ(displayCount(), 0) << "the window is still being redrawn without any key";
    for (int code = 0; code < 256; ++code) {
        if (code == 'q' || code == 'Q') {
            continue;
        }
        resetDisplayCount();
        keyboard(static_cast<unsigned char>(code), 0, 0);
        settleWindow();
        EXPECT_EQ(displayCount(), 1) << "key " << code;
    }
}

TEST_F(Keyboard, QuitEndsTheProcessWithStatusZeroAndFlushesOutput) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the driver's threads do not survive fork
    for (unsigned char key : {'q', 'Q'}) {
        EXPECT_EXIT(
            {
                // Standard output onto the captured error stream, a line left unflushed.
                std::fflush(stdout);
                dup2(STDERR_FILENO, STDOUT_FILENO);
                std::printf("mouse moved at 1 2");
                keyboard(key, 0, 0);
                std::fprintf(stderr, "still running");
            },
            testing::ExitedWithCode(0), "mouse moved at 1 2")
            << "key " << key;
    }
}
