// Entry point of the GL tests: the viewer's own start-up in a real GLUT window,
// then the tests, all on the one thread that owns the GL context.
#include "app/startup.h"
#include "tests/support/gl_probe.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
    // Listing the tests needs no window, and may run where there is no display.
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    testing::InitGoogleTest(&argc, argv);
    if (!listing) {
        startViewer(&argc, argv);
        pumpEvents();
    }
    return RUN_ALL_TESTS();
}
