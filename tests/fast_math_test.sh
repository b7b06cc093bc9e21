#!/usr/bin/env bash
# Each file of the statistics refuses to compile with -ffast-math, with the guard's message as an
# error of the compiler's.  Usage: fast_math_test.sh SOURCE_DIR COMPILER
set -euo pipefail
src=$1 compiler=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
message='noisediff must not be built with -ffast-math or /fp:fast: they reorder the sums'

for file in core/difference_stats.cpp core/square_sum.cpp; do
    if out=$("$compiler" -std=c++20 -fsyntax-only -ffast-math -I "$src" "$src/$file" 2>&1); then
        fail "$file compiles with -ffast-math"
    fi
    # GCC says: error: #error "...", Clang: error: "...".
    grep -qF -- "error: #error \"$message\"" <<<"$out" || grep -qF -- "error: \"$message\"" <<<"$out" ||
        fail "$file fails with -ffast-math, but not with the guard's message: $out"
done
