#!/usr/bin/env bash
# cmake --install puts the tool, its compressed manual, LICENSE and CHANGELOG.md in place, and
# nothing else, under --prefix and under DESTDIR; the installed tool measures the example frames.
# A Windows build installs the ZIP's flat folder instead: the tool, the example pair, README.txt,
# LICENSE.txt, CHANGELOG.txt and the manual as HTML.
# Usage: install_test.sh BUILD SOURCE [TOOL_FILE_NAME [PYTHON]], PYTHON the interpreter that the
# build's Python package is for, if it has one; a build for another target runs the tool
# under $NOISEDIFF_LAUNCHER (qemu-user or Wine).
set -euo pipefail
build=$1 src=$2 exe=${3:-noisediff} python=${4:-}
read -ra launcher <<<"${NOISEDIFF_LAUNCHER:-}"
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/need.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

package=
if [[ "$exe" == *.exe ]]; then
    tool=$exe
    expected=$(printf '%s\n' CHANGELOG.txt LICENSE.txt README.txt bias_1.pgm bias_2.pgm "$exe" noisediff.html |
        sort)
else
    tool=bin/$exe
    expected="bin/$exe
bin/noisediff-capture
bin/noisediff-emva
bin/noisediff-gain
bin/noisediff-ptc
share/doc/noisediff/CHANGELOG.md
share/doc/noisediff/LICENSE
share/man/man1/noisediff-capture.1.gz
share/man/man1/noisediff-emva.1.gz
share/man/man1/noisediff-gain.1.gz
share/man/man1/noisediff-ptc.1.gz
share/man/man1/noisediff.1.gz"
    # The Python package, where the build has one (not for another machine): one folder
    # noisediff with its files but its tests, and the compiled core.
    if [[ -n "$python" ]]; then
        package=$(cd "$src/python" && find noisediff -path noisediff/tests -prune -o -type f \
                      \( -name '*.py' -o -name '*.pyi' -o -name '*.css' -o -name py.typed \) -print
                  cd "$build/python" && ls noisediff/_core.*.so)
    fi
fi
# installed PREFIX ROOT: the files under ROOT$PREFIX are the expected ones, the package in the
# folder that the configured interpreter imports from for PREFIX where it reads PREFIX at all
# (/usr, /usr/local; a prefix of a test's own is read by none); prints that folder.
installed() {
    local prefix=$1 root=$2 files folder= want=$expected
    files=$(cd "$root$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
    if [[ -n "$package" ]]; then
        folder=$(cd "$root$prefix" && find . -path '*/noisediff/__init__.py' | sed 's|^\./||; s|/noisediff/__init__.py$||')
        [[ -n "$folder" && "$folder" != *$'\n'* ]] || fail "--prefix $prefix: no one folder holds the package: $files"
        want+=$'\n'$(sed "s|^|$folder/|" <<<"$package")
        if [[ -n "$root" ]] && ! "$python" -c 'import site, sys
sys.exit(sys.argv[1] not in sys.path + site.getsitepackages())' "$prefix/$folder"; then
            fail "--prefix $prefix: the package is in $prefix/$folder, which $python does not import from"
        fi
    fi
    want=$(sort <<<"$want")
    [[ "$files" == "$want" ]] || fail "--prefix $prefix installed:"$'\n'"$(diff <(echo "$want") <(echo "$files"))"
    echo "$folder"
}
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
pythondir=$(installed "$tmp/prefix" "")
for prefix in /usr /usr/local; do
    DESTDIR="$tmp/stage" cmake --install "$build" --prefix "$prefix" >/dev/null
    installed "$prefix" "$tmp/stage" >/dev/null
    [[ -z "$(find "$tmp/stage" -mindepth 1 -maxdepth 1 ! -name usr)" ]] || fail "DESTDIR wrote outside its prefix"
    rm -rf "$tmp/stage"
done

out=$(cd "$src/examples" && "${launcher[@]}" "$tmp/prefix/$tool" bias_1.pgm bias_2.pgm)
[[ "$out" == *$'\nMean = '*$'\nStandard deviation = '* ]] || fail "installed tool printed: $out"
if [[ "$exe" != *.exe ]]; then
    need man=man-db
    manual=$(man -l -P cat "$tmp/prefix/share/man/man1/noisediff.1.gz" 2>&1)
    [[ "$manual" == *NAME*"noisediff first.pgm second.pgm"*DIAGNOSTICS* ]] || fail "man -l shows: $manual"
fi
if [[ -n "$package" ]]; then
    # The installed module reads the example pair as the installed tool does.
    mean=$(cd "$src/examples" && PYTHONPATH="$tmp/prefix/$pythondir" "$python" -c \
        'import noisediff; a, _ = noisediff.read_pgm("bias_1.pgm"); b, _ = noisediff.read_pgm("bias_2.pgm")
print("Mean = %f" % noisediff.difference_stats(a, b)[0])')
    [[ "$out" == *$'\n'"$mean"$'\n'* ]] || fail "installed module: $mean, the tool: $out"
fi
"$src/tests/docs_test.sh" "$tmp/prefix/$tool" "$src" >/dev/null
echo "install: ok"
