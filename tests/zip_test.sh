#!/usr/bin/env bash
# cpack -G ZIP in a Windows build makes noisediff-VERSION-win64.zip, one folder that holds
# noisediff.exe, the example pair, README.txt, LICENSE.txt, CHANGELOG.txt and the manual as HTML,
# of release VERSION. The text files have CR LF line ends, and name `man noisediff` only as
# what Linux has. The packed tool runs (on Linux under the EMULATOR given, such as wine) in the unpacked
# folder on the packed frames and prints what README.txt says it prints.
# Usage: zip_test.sh BUILD SOURCE VERSION [EMULATOR...]
set -euo pipefail
build=$1 src=$2 version=$3
shift 3
source "$(dirname "$0")/package_support.sh"
want cpack=cmake python3

run_cpack -G ZIP --config "$build/CPackConfig.cmake"
top=noisediff-$version-win64
zip=$tmp/$top.zip
[[ -f "$zip" ]] || fail "no $top.zip among: $(ls "$tmp")"

files=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
expected=$(printf "$top/%s\n" CHANGELOG.txt LICENSE.txt README.txt bias_1.pgm bias_2.pgm noisediff.exe \
    noisediff.html | sort)
[[ "$files" == "$expected" ]] || fail "the ZIP holds: $files"

mkdir "$tmp/root"
(cd "$tmp/root" && cmake -E tar xf "$zip")
root=$tmp/root/$top
for frame in bias_1.pgm bias_2.pgm; do
    cmp -s "$src/examples/$frame" "$root/$frame" || fail "the packed $frame differs from the source's"
done
for doc in README.txt LICENSE.txt CHANGELOG.txt; do
    # Every line ends in CR LF: no line feed without its carriage return, none missing at the end.
    [[ "$(tail -c2 "$root/$doc" | od -An -c | tr -d ' ')" == '\r\n' ]] || fail "$doc does not end in CR LF"
    [[ $(tr -d '\r' <"$root/$doc" | wc -l) == $(grep -c $'\r$' "$root/$doc") ]] || fail "$doc has lines without CR LF"
    # `man noisediff` only as what Linux has.
    ! grep -v 'man noisediff`\? on Linux' "$root/$doc" | grep 'man noisediff' ||
        fail "$doc sends a Windows user to man"
done
for doc in LICENSE CHANGELOG.md; do
    cmp -s "$src/$doc" <(tr -d '\r' <"$root/${doc%.md}.txt") || fail "the packed ${doc%.md}.txt differs from $doc"
done
readme=$(tr -d '\r' <"$root/README.txt")
[[ "$readme" == "noisediff $version for Windows"$'\n'* ]] || fail "README.txt does not open with release $version"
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
grep -qE '^ {4,}noisediff ' <<<"$html" || fail "noisediff.html lost the indent of continued command lines"
[[ "$html" != *$'\n<br/>\n '* ]] || fail "noisediff.html breaks a line before a continued command line"

# The indented lines after "Either prints:" in README.txt, as the tool prints them: the same bytes.
shown=$(sed -n '/^Either prints:$/,/^[^ ]/{/^    /s/^    //p}' <<<"$readme")
[[ -n "$shown" ]] || fail "README.txt shows no output of the example pair"
(cd "$root" && "$@" ./noisediff.exe bias_1.pgm bias_2.pgm >"$tmp/out" 2>"$tmp/stderr") ||
    fail "the packed tool failed on the packed frames: $(cat "$tmp/stderr")"
cmp -s "$tmp/out" <(printf '%s\n' "$shown") ||
    fail "README.txt says the example pair prints:"$'\n'"$shown"$'\n'"the packed tool printed:"$'\n'"$(cat "$tmp/out")"
python3 "$src/tests/version_resource_test.py" "$root/noisediff.exe" noisediff "$version" \
    "$(sed -n 's/^CMAKE_PROJECT_DESCRIPTION:STATIC=//p' "$build/CMakeCache.txt")" "$src/LICENSE" >/dev/null ||
    fail "the packed noisediff.exe has no version resource of release $version"
echo "zip: ok"
