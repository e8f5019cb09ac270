// What every one of the 256 key codes does to the view state, and what it asks of
// GL and GLUT.
#include "app/key_commands.h"

#include "lighting/materials.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

// The fields a key may change; trianglesEmpty stands for the triangle list.
struct Keyed {
    // The order matters: the table rows below fill these fields by position, so inserting or
    // moving one shifts the meaning of each row.
    int surface, drawMode, wireframe, smoothShading, lightingFlag, materialCount, rotating,
        matrixActive;
    bool trianglesEmpty;
    // Serves both the table lookup and the final check. A field left out here could change without
    // the test noticing.
    bool operator==(const Keyed& o) const {
        return surface == o.surface && drawMode == o.drawMode && wireframe == o.wireframe &&
               smoothShading == o.smoothShading && lightingFlag == o.lightingFlag &&
               materialCount == o.materialCount && rotating == o.rotating &&
               matrixActive == o.matrixActive && trianglesEmpty == o.trianglesEmpty;
    }
};

// GoogleTest uses this to print a readable state when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Keyed& k) {
    return os << "{surface " << k.surface << ", drawMode " << k.drawMode << ", wireframe "
              << k.wireframe << ", smooth " << k.smoothShading << ", lighting " << k.lightingFlag
              << ", material " << k.materialCount << ", rotating " << k.rotating << ", active "
              << k.matrixActive << ", empty " << k.trianglesEmpty << "}";
}

// Writes just the fields of Keyed; the rest of the state keeps what the caller gave it.
void load(ViewState& state, const Keyed& k) {
    state.surface = k.surface;
    state.drawMode = k.drawMode;
    state.wireframe = k.wireframe;
    state.smoothShading = k.smoothShading;
    state.lightingFlag = k.lightingFlag;
    state.materialCount = k.materialCount;
    state.rotating = k.rotating;
    state.matrixActive = k.matrixActive;
    state.triangles.clear();
    // A single default record is enough, since only empty or not empty is compared.
    if (!k.trianglesEmpty) {
        state.triangles.append(std::make_unique<Tria>());
    }
}

// The inverse of load: a state loaded from a Keyed and read at once gives an equal Keyed. The
// list's length is lost, as only its emptiness is kept.
Keyed read(const ViewState& state) {
    return Keyed{state.surface,       state.drawMode,     state.wireframe,
                 state.smoothShading, state.lightingFlag, state.materialCount,
                 state.rotating,      state.matrixActive, state.triangles.empty()};
}

// The one GL request a key may carry: lighting is expected as effect.lightingChanged, matte and
// gloss as a pointer to that preset.
enum Gl { none, lighting, matte, gloss };

// One key press: the state it starts from, the state it must leave, and the expected content of
// the returned KeyEffect.
struct Row {
    unsigned char key;
    Keyed before;
    Keyed after;
    bool redisplay;
    bool quit;
    Gl gl;
};

// The start values with a filled triangle list, and the opposite of each flag in
// the voxel view on the last surface.
// clang-format off
constexpr Keyed start   {0, 1, 0, 0, 1, 1, 0, 0, false};
// The counter starts at 2 here and at 1 above, so a press of c reaches 3 and asks for gloss here,
// but reaches 2 and asks for matte from the start values.
constexpr Keyed flipped {3, 0, 1, 1, 0, 2, 1, 1, false};

// Some rows are less obvious. From start, r sets both rotating and matrixActive; from flipped it
// clears rotating alone, so the stored rotation goes on being applied. The s key wraps surface 3
// to 0 and empties the triangle list, which belongs to the old surface, while m and w keep the
// list.
const Row rows[] = {
    {'f', start,   {0, 1, 0, 1, 1, 1, 0, 0, false}, true,  false, none},
    {'f', flipped, {3, 0, 1, 0, 0, 2, 1, 1, false}, true,  false, none},
    {'F', start,   {0, 1, 0, 1, 1, 1, 0, 0, false}, true,  false, none},
    {'F', flipped, {3, 0, 1, 0, 0, 2, 1, 1, false}, true,  false, none},
    {'m', start,   {0, 0, 0, 0, 1, 1, 0, 0, false}, true,  false, none},
    {'m', flipped, {3, 1, 1, 1, 0, 2, 1, 1, false}, true,  false, none},
    {'M', start,   {0, 0, 0, 0, 1, 1, 0, 0, false}, true,  false, none},
    {'M', flipped, {3, 1, 1, 1, 0, 2, 1, 1, false}, true,  false, none},
    {'q', start,   start,                           false, true,  none},
    {'q', flipped, flipped,                         false, true,  none},
    {'Q', start,   start,                           false, true,  none},
    {'Q', flipped, flipped,                         false, true,  none},
    {'r', start,   {0, 1, 0, 0, 1, 1, 1, 1, false}, true,  false, none},
    {'r', flipped, {3, 0, 1, 1, 0, 2, 0, 1, false}, true,  false, none},
    {'R', start,   {0, 1, 0, 0, 1, 1, 1, 1, false}, true,  false, none},
    {'R', flipped, {3, 0, 1, 1, 0, 2, 0, 1, false}, true,  false, none},
    {'s', start,   {1, 1, 0, 0, 1, 1, 0, 0, true},  true,  false, none},
    {'s', flipped, {0, 0, 1, 1, 0, 2, 1, 1, true},  true,  false, none},
    {'S', start,   {1, 1, 0, 0, 1, 1, 0, 0, true},  true,  false, none},
    {'S', flipped, {0, 0, 1, 1, 0, 2, 1, 1, true},  true,  false, none},
    {'w', start,   {0, 1, 1, 0, 1, 1, 0, 0, false}, true,  false, none},
    {'w', flipped, {3, 0, 0, 1, 0, 2, 1, 1, false}, true,  false, none},
    {'W', start,   {0, 1, 1, 0, 1, 1, 0, 0, false}, true,  false, none},
    {'W', flipped, {3, 0, 0, 1, 0, 2, 1, 1, false}, true,  false, none},
    {'c', start,   {0, 1, 0, 0, 1, 2, 0, 0, false}, true,  false, matte},
    {'c', flipped, {3, 0, 1, 1, 0, 3, 1, 1, false}, true,  false, gloss},
    {'l', start,   {0, 1, 0, 0, 0, 1, 0, 0, false}, true,  false, lighting},
    {'l', flipped, {3, 0, 1, 1, 1, 2, 1, 1, false}, true,  false, lighting},
};
// clang-format on

const Row* rowFor(unsigned char key, const Keyed& before) {
    // Both the key and the complete starting state must match. Null means the key is not listed,
    // which the test takes as redraw only.
    for (const Row& r : rows) {
        if (r.key == key && r.before == before) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

// Every key code from both starting points: the listed ones as the table says,
// every other one (upper-case C and L included) only redraws.
TEST(KeyCommands, EveryKeyCodeChangesWhatTheTableSays) {
    for (int code = 0; code < 256; ++code) {
        const unsigned char key = static_cast<unsigned char>(code);
        for (const Keyed& before : {start, flipped}) {
            const Row* row = rowFor(key, before);
            // Needs a name of its own because expect is a reference and may be bound to it until
            // the end of the iteration.
            const Row other{key, before, before, true, false, none};
            const Row& expect = row != nullptr ? *row : other;

            // A fresh state for each press, so no key sees what an earlier one left behind.
            ViewState state;
            load(state, before);
            // Values unlike the defaults, so a key that reset the trackball fields would be
            // caught; rotMatrix[1], for one, is 0 in the identity.
            state.rotAngle = 3.0f;
            state.rotAxis = Point{1.0f, 2.0f, 3.0f};
            state.lastPos = Point{0.1f, 0.2f, 0.3f};
            state.rotMatrix[1] = 0.5f;
            const KeyEffect effect = applyKey(state, key);

            // The check compares addresses, so the effect has to point at the shared preset itself
            // and not at an equal copy. Other keys must give a null pointer.
            const Material* material = expect.gl == matte   ? &matteMaterial
                                       : expect.gl == gloss ? &glossMaterial
                                                            : nullptr;
            EXPECT_EQ(read(state), expect.after) << "key " << code << " from " << before;
            EXPECT_EQ(effect.redisplay, expect.redisplay) << "key " << code;
            EXPECT_EQ(effect.quit, expect.quit) << "key " << code;
            EXPECT_EQ(effect.lightingChanged, expect.gl == lighting) << "key " << code;
            EXPECT_EQ(effect.material, material) << "key " << code << " from " << before;
            // Switching rotation mode, or any other key, leaves the trackball's increment be.
            EXPECT_EQ(state.rotAngle, 3.0f) << "key " << code;
            EXPECT_EQ(state.rotAxis.z, 3.0f) << "key " << code;
            EXPECT_EQ(state.lastPos.y, 0.2f) << "key " << code;
            EXPECT_EQ(state.rotMatrix[1], 0.5f) << "key " << code;
        }
    }
}

TEST(KeyCommands, SurfaceKeyCyclesThroughTheFourSurfaces) {
    ViewState state;
    state.surface = Sphere;
    // Five presses for four surfaces: the fourth wraps round to the sphere and the fifth shows
    // that the cycle goes on from there.
    for (int expected : {Torus, Cone, Spindle, Sphere, Torus}) {
        // Refilled before each press, otherwise the emptiness check would hold from the second
        // press on without the key doing anything.
        state.triangles.append(std::make_unique<Tria>());
        applyKey(state, 's');
        EXPECT_EQ(state.surface, expected);
        EXPECT_TRUE(state.triangles.empty());
    }
}
