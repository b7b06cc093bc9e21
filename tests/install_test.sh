#!/usr/bin/env bash
# cmake --install puts the tool, its compressed manual, LICENSE and CHANGELOG.md in place, and
# nothing else, under --prefix and under DESTDIR; the installed tool measures the example frames.
# A Windows build installs the ZIP's flat folder instead, which zip_test.sh runs and checks.
# Usage: install_test.sh BUILD SOURCE
set -euo pipefail
build=$1 src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

expected='bin/noisediff
share/doc/noisediff/CHANGELOG.md
share/doc/noisediff/LICENSE
share/man/man1/noisediff.1.gz'
if [[ -e "$build/noisediff.exe" ]]; then
    expected=$'CHANGELOG.md\nLICENSE\nREADME.md\nnoisediff.exe\nnoisediff.html'
fi
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
files=$(cd "$tmp/prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[[ "$files" == "$expected" ]] || fail "--prefix installed: $files"

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr >/dev/null
files=$(cd "$tmp/stage/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)
[[ "$files" == "$expected" ]] || fail "DESTDIR installed: $files"
[[ -z "$(find "$tmp/stage" -mindepth 1 -maxdepth 1 ! -name usr)" ]] || fail "DESTDIR wrote outside its prefix"

[[ -e "$build/noisediff.exe" ]] && { echo "install: ok"; exit 0; }
out=$(cd "$src/examples" && "$tmp/prefix/bin/noisediff" bias_1.pgm bias_2.pgm)
[[ "$out" == *$'\nMean = '*$'\nStandard deviation = '* ]] || fail "installed tool printed: $out"
manual=$(man -l -P cat "$tmp/prefix/share/man/man1/noisediff.1.gz" 2>&1)
[[ "$manual" == *NAME*"noisediff first.pgm second.pgm"*DIAGNOSTICS* ]] || fail "man -l shows: $manual"
"$src/tests/docs_test.sh" "$tmp/prefix/bin/noisediff" "$src" >/dev/null
echo "install: ok"
