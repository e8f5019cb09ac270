// Entry point of the soak tests: the run's seed and length, the viewer's own
// start-up in a real GLUT window, then the tests, all on the one thread that owns
// the GL context.
#include "tests/soak/soak_settings.h"

#include "tests/support/gl_probe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

SoakSettings soakSettings;

namespace {

// A whole decimal number, nothing else; false leaves value as it was.
bool parseCount(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

bool readVariable(const char* name, std::uint64_t& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || parseCount(text, value)) {
        return true;
    }
    std::fprintf(stderr, "%s=%s is not a whole number\n", name, text);
    return false;
}

// Takes --soak-seed=N and --soak-events=N out of argv, leaving the rest for
// GoogleTest and GLUT.
bool readOptions(int& argc, char** argv) {
    int kept = 1;
    bool good = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        std::uint64_t* target = nullptr;
        std::size_t prefix = 0;
        if (std::strncmp(arg, "--soak-seed=", 12) == 0) {
            target = &soakSettings.seed;
            prefix = 12;
        } else if (std::strncmp(arg, "--soak-events=", 14) == 0) {
            target = &soakSettings.events;
            prefix = 14;
        }
        if (target == nullptr) {
            argv[kept++] = argv[i];
        } else if (!parseCount(arg + prefix, *target)) {
            std::fprintf(stderr, "%s: not a whole number\n", arg);
            good = false;
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return good;
}

} // namespace

int main(int argc, char** argv) {
    if (!readVariable("MC_SOAK_SEED", soakSettings.seed) ||
        !readVariable("MC_SOAK_EVENTS", soakSettings.events) || !readOptions(argc, argv)) {
        return 2;
    }
    return runGlTests(argc, argv);
}
