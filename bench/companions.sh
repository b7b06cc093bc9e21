#!/usr/bin/env bash
# Benchmarks the companion commands on a Release build: noisediff-gain on four 8192 x 8192 frames
# against one noisediff run on two of them, and noisediff-ptc on 30 pairs of 2048 x 2048.
#
#   bench/companions.sh [ROUNDS]          # default 5 rounds; extra cmake flags in CMAKE_FLAGS
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOISEDIFF_TESTS=OFF \
      ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" --target noisediff noisediff_python >/dev/null
exec /usr/bin/python3 "$root/bench/companions.py" "$build" "$root/bench/out" "${1:-5}"
