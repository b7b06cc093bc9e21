#!/usr/bin/env bash
# Configures, builds and runs the suite but its pure Python and package tests with the oldest
# CMake the project supports, 3.22.1 (Ubuntu 22.04's), and its compiler, g++ 11, warnings as
# errors. Debian 12 packages neither CMake 3.22 nor an older one, so it comes as a tarball of our
# own: cmake-3.22.1.tar.xz in $NOISEDIFF_TOOLCHAINS, else ../shared/toolchains beside the
# repository. It is checked against its SHA-256 before it is unpacked.
set -euo pipefail
cd "$(dirname "$0")/.."
archive_name=cmake-3.22.1.tar.xz
archive_sha256=c0aa38fc5521a597f86677a15b7aa4b8358291b15964db34e56c607ce798db6e

archive=""
for folder in ${NOISEDIFF_TOOLCHAINS:+"$NOISEDIFF_TOOLCHAINS"} "$PWD/../shared/toolchains"; do
    if [[ -f "$folder/$archive_name" ]]; then
        archive=$folder/$archive_name
        break
    fi
done
if [[ -z "$archive" ]]; then
    echo ".ci/oldest-cmake.sh: $archive_name is in none of \$NOISEDIFF_TOOLCHAINS" \
         "(${NOISEDIFF_TOOLCHAINS:-unset}) or ../shared/toolchains" >&2
    exit 1
fi
if ! echo "$archive_sha256  $archive" | sha256sum --check --status; then
    echo ".ci/oldest-cmake.sh: $archive does not have the SHA-256 $archive_sha256" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/cmake"
tar -C "$tmp/cmake" -xJf "$archive"
# First on PATH, so that the tests' own cmake, ctest and cpack runs are 3.22's too.
export PATH=$tmp/cmake/bin:$PATH
version=$(cmake --version | head -n 1)
[[ "$version" == "cmake version 3.22.1" ]] || { echo ".ci/oldest-cmake.sh: $archive holds $version" >&2; exit 1; }

# The presets must read with it as well.
cmake -S . --list-presets=all >/dev/null
cmake -S . -B "$tmp/build" -G Ninja -DCMAKE_CXX_COMPILER=g++-11 -DNOISEDIFF_WERROR=ON
cmake --build "$tmp/build"
# The C++ suites, the tool's tests and the module's bits, as .ci/compilers.sh runs them.
ctest --test-dir "$tmp/build" --output-on-failure -j "$(nproc)" -L 'cpp|tool|bits'
