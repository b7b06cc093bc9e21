#!/usr/bin/env bash
# cmake --install puts the tool, its compressed manual, LICENSE and CHANGELOG.md in place, and
# nothing else, under --prefix and under DESTDIR; the installed tool measures the example frames.
# A Windows build installs the ZIP's flat folder instead: the tool, the example pair, README.txt,
# LICENSE.txt, CHANGELOG.txt and the manual as HTML.
# Usage: install_test.sh BUILD SOURCE [TOOL_FILE_NAME]; a build for another target runs the tool
# under $NOISEDIFF_LAUNCHER (qemu-user or Wine).
set -euo pipefail
build=$1 src=$2 exe=${3:-noisediff}
read -ra launcher <<<"${NOISEDIFF_LAUNCHER:-}"
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/need.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [[ "$exe" == *.exe ]]; then
    tool=$exe
    expected=$(printf '%s\n' CHANGELOG.txt LICENSE.txt README.txt bias_1.pgm bias_2.pgm "$exe" noisediff.html |
        sort)
else
    tool=bin/$exe
    # The Python package, where the build has one (not for another machine), under the folder
    # that this build's interpreter reads for the prefix: its files but its tests, and the core.
    pythondir=$(sed -n 's/^NOISEDIFF_INSTALL_PYTHONDIR:STRING=//p' "$build/CMakeCache.txt")
    module_file=
    if [[ -n "$pythondir" ]]; then
        module_file=$(cd "$src/python" && find noisediff -path noisediff/tests -prune -o -type f \
                          \( -name '*.py' -o -name '*.pyi' -o -name py.typed \) -print |
                          sed "s|^|$pythondir/|"
                      cd "$build/python" && ls noisediff/_core.*.so | sed "s|^|$pythondir/|")
    fi
    expected="bin/$exe
bin/noisediff-emva
bin/noisediff-gain
bin/noisediff-ptc
share/doc/noisediff/CHANGELOG.md
share/doc/noisediff/LICENSE
share/man/man1/noisediff-emva.1.gz
share/man/man1/noisediff-gain.1.gz
share/man/man1/noisediff-ptc.1.gz
share/man/man1/noisediff.1.gz${module_file:+
$module_file}"
    expected=$(sort <<<"$expected")
fi
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
files=$(cd "$tmp/prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[[ "$files" == "$expected" ]] || fail "--prefix installed: $files"

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr >/dev/null
files=$(cd "$tmp/stage/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)
[[ "$files" == "$expected" ]] || fail "DESTDIR installed: $files"
[[ -z "$(find "$tmp/stage" -mindepth 1 -maxdepth 1 ! -name usr)" ]] || fail "DESTDIR wrote outside its prefix"

out=$(cd "$src/examples" && "${launcher[@]}" "$tmp/prefix/$tool" bias_1.pgm bias_2.pgm)
[[ "$out" == *$'\nMean = '*$'\nStandard deviation = '* ]] || fail "installed tool printed: $out"
if [[ "$exe" != *.exe ]]; then
    need man=man-db
    manual=$(man -l -P cat "$tmp/prefix/share/man/man1/noisediff.1.gz" 2>&1)
    [[ "$manual" == *NAME*"noisediff first.pgm second.pgm"*DIAGNOSTICS* ]] || fail "man -l shows: $manual"
fi
if [[ -n "${module_file:-}" ]]; then
    # The installed module reads the example pair as the installed tool does.
    mean=$(cd "$src/examples" && PYTHONPATH="$tmp/prefix/$pythondir" /usr/bin/python3 -c \
        'import noisediff; a, _ = noisediff.read_pgm("bias_1.pgm"); b, _ = noisediff.read_pgm("bias_2.pgm")
print("Mean = %f" % noisediff.difference_stats(a, b)[0])')
    [[ "$out" == *$'\n'"$mean"$'\n'* ]] || fail "installed module: $mean, the tool: $out"
fi
"$src/tests/docs_test.sh" "$tmp/prefix/$tool" "$src" >/dev/null
echo "install: ok"
