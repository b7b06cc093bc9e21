#!/usr/bin/env bash
# Builds the tool and its suite with every C++ compiler that Debian 12 ships, each at the default
# Release flags and at -O3 -march=native, warnings as errors, and runs the suite: the results
# must be the same bits whatever the compiler and its flags.
# Usage: .ci/compilers.sh [COMPILER...], by default every one below. Builds in build-compilers/.
#
# Run: the labels cpp (the C++ suites), tool (the tests that run the tool this compiler built:
# docs, install, release, recipes) and bits (the module's test against the tool, bit for bit).
# Left out: the rest of the Python side (label python), which is pure Python, the same whatever
# compiled the module, and runs in the README's parts of .ci/run; and the package tests (label
# package), which check what cpack, lintian, rpmlint, pip and git make of the build, not what the
# compiler made of the code, and which the README's part of .ci/run runs.
#
# GoogleTest is Debian's libgtest-dev, built by g++ 12 in C++17, whose API passes only types of
# libstdc++'s stable ABI; every compiler here links it with GCC 12's libstdc++ runtime (clang
# 13 to 16 use GCC 12's headers too, g++ 11 its own).
set -euo pipefail
cd "$(dirname "$0")/.."
compilers=("$@")
if ((${#compilers[@]} == 0)); then
    compilers=(g++-11 g++-12 clang++-13 clang++-14 clang++-15 clang++-16)
fi
jobs=$(nproc)
top=$PWD/build-compilers

for compiler in "${compilers[@]}"; do
    command -v "$compiler" >/dev/null || { echo ".ci/compilers.sh: $compiler is not installed" >&2; exit 2; }
    for flags in "" "-O3 -march=native"; do
        name=$compiler${flags:+-native}
        echo "== $compiler, Release${flags:+ and $flags}"
        build=$top/$name
        rm -rf "$build"
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
            -DCMAKE_CXX_FLAGS="$flags" -DNOISEDIFF_WERROR=ON >/dev/null
        cmake --build "$build" -j "$jobs"
        ctest --test-dir "$build" --output-on-failure -j "$jobs" -L 'cpp|tool|bits'
        rm -rf "$build"
    done
done
