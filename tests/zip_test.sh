#!/usr/bin/env bash
# cpack -G ZIP in a Windows build makes noisediff-VERSION-win64.zip, one folder that holds
# noisediff.exe, README.md, LICENSE, CHANGELOG.md and the manual as HTML, of release VERSION;
# the packed tool runs (on Linux under the EMULATOR given, such as wine) on the example frames.
# Usage: zip_test.sh BUILD SOURCE VERSION [EMULATOR...]
set -euo pipefail
build=$1 src=$2 version=$3
shift 3
source "$(dirname "$0")/package_support.sh"
require cpack

run_cpack -G ZIP --config "$build/CPackConfig.cmake"
top=noisediff-$version-win64
zip=$tmp/$top.zip
[[ -f "$zip" ]] || fail "no $top.zip among: $(ls "$tmp")"

files=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
expected="$top/CHANGELOG.md
$top/LICENSE
$top/README.md
$top/noisediff.exe
$top/noisediff.html"
[[ "$files" == "$expected" ]] || fail "the ZIP holds: $files"

mkdir "$tmp/root"
(cd "$tmp/root" && cmake -E tar xf "$zip")
root=$tmp/root/$top
for doc in README.md LICENSE CHANGELOG.md; do
    cmp -s "$src/$doc" "$root/$doc" || fail "the packed $doc differs from the source's"
done
[[ "$(head -c2 "$root/noisediff.exe")" == MZ ]] || fail "noisediff.exe is no Windows program"
grep -qaF "noisediff $version" "$root/noisediff.exe" || fail "noisediff.exe does not carry its release"
html=$(cat "$root/noisediff.html")
[[ "$html" == *"<title>NOISEDIFF(1)</title>"* ]] || fail "noisediff.html has no title"
[[ "$html" == *"noisediff $version"* ]] || fail "noisediff.html does not name release $version"
[[ "$html" == *"Standard deviation = 5.013598"* ]] || fail "noisediff.html lacks the manual's example"
# One file that a browser shows alone, its examples in a fixed-width font with their indents: a
# continued command line keeps its leading blanks, with no break of its own in front.
[[ "$html" == *"<style>"*"pre {"*"</style>"* ]] || fail "noisediff.html carries no style sheet for its examples"
[[ "$html" != *"<link "* && "$html" != *" src="* ]] || fail "noisediff.html loads another file"
grep -qE '^ {4,}&lt;\(' <<<"$html" || fail "noisediff.html lost the indent of continued command lines"
[[ "$html" != *$'\n<br/>\n '* ]] || fail "noisediff.html breaks a line before a continued command line"

out=$(cd "$src/examples" && "$@" "$root/noisediff.exe" bias_1.pgm bias_2.pgm 2>"$tmp/stderr" | tr -d '\r')
[[ "$out" == *$'\nStandard deviation = '* ]] || fail "the packed tool printed: $out"$'\n'"$(cat "$tmp/stderr")"
echo "zip: ok"
