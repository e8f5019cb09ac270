#!/usr/bin/env bash
# Builds everything twice, as released and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test of both builds on a private
# virtual X server, which is stopped afterwards whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh test

jobs=$(nproc 2>/dev/null || echo 2)
for build in build/tests build/asan; do
    options=(-DCMAKE_BUILD_TYPE=Release)
    if [[ "$build" == build/asan ]]; then
        options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMC_SANITIZE=ON)
    fi
    configure "$build" -DMC_BUILD_TESTS=ON -DMC_BUILD_BENCH=ON "${options[@]}"
    cmake --build "$build" -j "$jobs"
done

# Leaks inside the GL driver and the X libraries are not the project's; the
# suppressions name those libraries only (the sanitizer build keeps the driver
# module loaded to the end so that its frames can be named). The slow unwinder
# is not used: inside the driver's JIT it deadlocks in libgcc's unwinder. The
# leak checker's view of the driver's thread-local storage goes stale with gcc
# 12's runtime and crashes it at exit, so that interception is off.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$PWD/support/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

scripts/with-xvfb.sh bash -c '
    source scripts/lib.sh
    failed=()
    for dir in build/tests build/asan; do
        echo "== tests of $dir"
        ctest --test-dir "$dir" -j "$1" --output-on-failure --timeout 900 || failed+=("$dir")
        skip_reasons "$dir/Testing/Temporary/LastTest.log"
    done
    for dir in "${failed[@]}"; do
        failure_report "$dir"
    done
    [[ ${#failed[@]} -eq 0 ]]
' run-tests "$jobs"
