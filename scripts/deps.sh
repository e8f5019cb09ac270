#!/usr/bin/env bash
# Makes sure the Debian packages a task needs are installed: installs the missing
# ones with apt-get when run as root, otherwise names the one command to run.
#   scripts/deps.sh run    what building and starting the viewer needs
#   scripts/deps.sh bench  that, plus Google Benchmark
#   scripts/deps.sh test   that, plus what the tests need
#   scripts/deps.sh docs   the viewer's, plus what the README's plots and pictures need
set -euo pipefail

# Open MPI (the library and mpirun) lets the mesh tool run as the ranks of mpirun.
run_packages=(cmake ninja-build g++ make pkg-config libgl-dev libglu1-mesa-dev freeglut3-dev
              libgl1-mesa-dri libx11-dev libxtst-dev libpng-dev xvfb libteem-dev libcli11-dev
              zlib1g-dev libopenmpi-dev openmpi-bin)
bench_packages=(libbenchmark-dev time)
# The scan formats' libraries: the mesh tool builds without any of them (and refuses
# that format's files, naming the package), the tests read every format; libbz2 streams
# bzip2 NRRD data window by window.
format_packages=(libnifti2-dev libdcmtk-dev libtiff-dev libexpat1-dev libinsighttoolkit5-dev libisal-dev
                 libbz2-dev)
test_packages=("${format_packages[@]}" libgtest-dev libgmock-dev googletest assimp-utils
               teem-apps python3-numpy python3-skimage python3-vtk9 python3-nibabel
               python3-pydicom python3-dipy python3-tifffile)
docs_packages=(teem-apps python3-numpy python3-vtk9 gnuplot-nox libnifti2-dev python3-dipy)

case "${1:-}" in
run) wanted=("${run_packages[@]}") ;;
bench) wanted=("${run_packages[@]}" "${bench_packages[@]}") ;;
test) wanted=("${run_packages[@]}" "${bench_packages[@]}" "${test_packages[@]}") ;;
docs) wanted=("${run_packages[@]}" "${docs_packages[@]}") ;;
*)
    echo "usage: $0 run|bench|test|docs" >&2
    exit 2
    ;;
esac

# missing_of PACKAGE...: those of the packages that are not installed.
missing_of() {
    local package status
    for package in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        if [[ "$status" != "install ok installed" ]]; then
            echo "$package"
        fi
    done
}

mapfile -t missing < <(missing_of "${wanted[@]}")
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

# Package lists that are missing (a fresh machine) or too old to know a package
# are fetched first, instead of letting the install fail on each name.
lists_lack_a_package() {
    local package
    for package in "$@"; do
        if ! apt-cache show --no-all-versions "$package" >/dev/null 2>&1; then
            return 0
        fi
    done
    return 1
}
update=""
if lists_lack_a_package "${missing[@]}"; then
    update="apt-get update && "
fi

if [[ $(id -u) -ne 0 ]]; then
    # root_command PACKAGE...: the one line that installs them as root. A minimal
    # Debian has su but not always sudo.
    root_command() {
        local install="apt-get install -y --no-install-recommends $*"
        if command -v sudo >/dev/null 2>&1 && [[ -z "$update" ]]; then
            echo "  sudo $install"
        elif command -v sudo >/dev/null 2>&1; then
            echo "  sudo sh -c '$update$install'"
        else
            echo "  su -c '$update$install'"
        fi
    }
    echo "Missing Debian packages. Install them with:" >&2
    root_command "${missing[@]}" >&2
    # Both of the README's commands, so that the other one does not stop again.
    mapfile -t everything < <(missing_of "${run_packages[@]}" "${bench_packages[@]}" \
                                         "${test_packages[@]}")
    if [[ ${#everything[@]} -gt ${#missing[@]} ]]; then
        echo "or, for both 'make run' and 'make test' at once:" >&2
        root_command "${everything[@]}" >&2
    fi
    echo "then run the command again." >&2
    exit 1
fi

echo "Installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if [[ -n "$update" ]]; then
    echo "Fetching the package lists first (apt-get update)" >&2
    apt-get update </dev/null
fi
apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
