#!/usr/bin/env bash
# Builds and runs the whole suite for another target under its emulator (qemu-user or Wine):
# GoogleTest from Debian's sources and the project, both with cross/TARGET.cmake, in
# build-TARGET (GoogleTest is built once and kept there).
# Usage: cross/test.sh TARGET, one of aarch64-linux-gnu, powerpc64le-linux-gnu, s390x-linux-gnu,
# i686-linux-gnu, x86_64-w64-mingw32, and x86_64-nehalem and x86_64-sandybridge (this machine's
# compiler, run as an x86-64 processor without AVX, and with AVX but without AVX2). Extra arguments
# go to the project's cmake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: cross/test.sh TARGET [cmake options]}
shift
toolchain=$PWD/cross/$target.cmake
[[ -f "$toolchain" ]] || { echo "cross/test.sh: no toolchain file cross/$target.cmake" >&2; exit 2; }
[[ -d /usr/src/googletest ]] || { echo "cross/test.sh: /usr/src/googletest is missing (apt-get install googletest)" >&2; exit 2; }
build=$PWD/build-$target
gtest=$build/googletest
jobs=$(nproc)

if [[ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]]; then
    cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
        -DCMAKE_INSTALL_PREFIX="$gtest/install" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
    cmake --build "$gtest/build" -j "$jobs"
    cmake --install "$gtest/build" >/dev/null
fi

if [[ "$target" == *mingw* ]]; then
    # One wine server for the whole run: left to itself it ends with the last program, and a
    # program that starts just then finds it going ("recvmsg: Connection reset by peer"). It
    # says so, with status 2, where one runs already.
    wineserver -p 2>/dev/null || true
    trap 'wineserver -k 2>/dev/null || true' EXIT
    # A first run of Wine sets up its prefix and says so on stderr; do it before any test runs.
    WINEDEBUG=-all wineboot --init >/dev/null 2>&1 || true
fi

cmake -S . -B "$build/noisediff" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DGTest_DIR="$gtest/install/lib/cmake/GTest" "$@"
cmake --build "$build/noisediff" -j "$jobs"
ctest --test-dir "$build/noisediff" --output-on-failure -j "$jobs"
