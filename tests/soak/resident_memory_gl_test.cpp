// The process's resident size over many surface switches, each followed by a
// frame that marches the new surface: released records must not pile up.
#include "app/frame.h"
#include "app/keyboard.h"
#include "app/view_state.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

// Resident bytes, the second figure of /proc/self/statm, which counts pages.
long long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long sizePages = 0;
    long long residentPages = 0;
    statm >> sizePages >> residentPages;
    return residentPages * sysconf(_SC_PAGESIZE);
}

void switchSurfaceAndDraw(int times) {
    for (int i = 0; i < times; ++i) {
        keyboard('s', 0, 0);
        display();
    }
}

} // namespace

TEST(ResidentMemory, FlatOverAThousandSurfaceSwitches) {
#ifdef MC_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer holds freed memory in its quarantine on purpose, so the "
                    "resident size grows here without a leak; the Release build runs this check";
#endif
    ASSERT_EQ(viewState.drawMode, SurfaceView);
    ASSERT_GT(residentBytes(), 0) << "/proc/self/statm could not be read";
    switchSurfaceAndDraw(10);
    ASSERT_EQ(viewState.triangles.size(), 41u * 41u * 41u) << "the frames marched";
    const long long afterTen = residentBytes();
    switchSurfaceAndDraw(990);
    const long long afterThousand = residentBytes();
    std::printf("resident after 10 switches: %lld KiB, after 1000: %lld KiB (%+.2f%%)\n",
                afterTen / 1024, afterThousand / 1024,
                100.0 * double(afterThousand - afterTen) / double(afterTen));
    EXPECT_LE(double(afterThousand), 1.05 * double(afterTen));
    EXPECT_GE(double(afterThousand), 0.95 * double(afterTen));
}
