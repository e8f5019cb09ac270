// What the sanitizer build's flags promise the code: its assertions are checked, even
// though the build type (RelWithDebInfo) defines NDEBUG.
#include <gtest/gtest.h>

#include <cassert>

TEST(BuildFlags, SanitizerBuildChecksAssertions) {
#ifdef NDEBUG
    FAIL() << "the sanitizer build compiles with NDEBUG: its assertions are not checked";
#else
    EXPECT_DEATH(assert(1 + 1 == 3), "Assertion");
#endif
}
