#!/usr/bin/env bash
# Makes sure the Debian packages a task needs are installed: installs the missing
# ones with apt-get when run as root, otherwise names the one command to run.
#   scripts/deps.sh run    what building and starting the viewer needs
#   scripts/deps.sh test   that, plus what the tests and benchmarks need
set -euo pipefail

run_packages=(cmake ninja-build g++ make pkg-config libgl-dev libglu1-mesa-dev freeglut3-dev
              libgl1-mesa-dri libx11-dev libxtst-dev libpng-dev xvfb libteem-dev)
test_packages=(libgtest-dev libgmock-dev googletest libbenchmark-dev assimp-utils teem-apps
               python3-numpy zlib1g-dev)

case "${1:-}" in
run) wanted=("${run_packages[@]}") ;;
test) wanted=("${run_packages[@]}" "${test_packages[@]}") ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    if [[ "$status" != "install ok installed" ]]; then
        missing+=("$package")
    fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "Installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}" </dev/null; then
    # A fresh machine may have no package lists yet.
    apt-get update </dev/null
    apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi
