// Entry point of the GL tests.
#include "tests/support/gl_probe.h"

int main(int argc, char** argv) {
    return runGlTests(argc, argv);
}
