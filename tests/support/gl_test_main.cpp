// Entry point of the GL tests: the viewer's own start-up in a real GLUT window,
// then the tests, all on the one thread that owns the GL context.
#include "app/startup.h"
#include "tests/support/gl_probe.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Listing the tests needs no window, and may run where there is no display.
    const bool listing = listingTests(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (!listing) {
        startViewer(&argc, argv);
        pumpEvents();
    }
    return RUN_ALL_TESTS();
}
