// The seed and length of the soak run: fixed defaults, overridden by the
// environment (MC_SOAK_SEED, MC_SOAK_EVENTS) and then by the command line
// (--soak-seed=N, --soak-events=N), so that a failing run can be replayed.
#pragma once

#include <cstdint>

struct SoakSettings {
    std::uint64_t seed = 20250611;
    std::uint64_t events = 100000;
};

// The settings of this run, read by main before the tests start.
extern SoakSettings soakSettings;
