#!/usr/bin/env bash
# The binary, the manual and the changelog name the release that CMakeLists.txt gives.
# Usage: release_test.sh NOISEDIFF BUILD SOURCE VERSION
set -euo pipefail
tool=$1 build=$2 src=$3 version=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

grep -qaF "noisediff $version" "$tool" || fail "$tool does not carry \"noisediff $version\""
title=$(grep -m1 '^\.TH ' "$build/packaging/noisediff.1") || fail "the built manual has no .TH line"
[[ "$title" == *" \"noisediff $version\" "* ]] || fail "the manual's title line names another release: $title"
newest=$(sed -n 's/^## \([^ ]*\) ([0-9-]*)$/\1/p' "$src/CHANGELOG.md" | head -n1)
[[ "$newest" == "$version" ]] || fail "the newest section of CHANGELOG.md is \"$newest\", not $version"
echo "release: ok"
