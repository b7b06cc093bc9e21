#!/usr/bin/env bash
# cpack --config CPackSourceConfig.cmake makes noisediff-VERSION.tar.gz, which holds exactly the
# files that git tracks and SOURCE_DATE_EPOCH, the time of the commit, and which, unpacked in a
# folder of its own, builds and passes its tests, and packs the same archive again, byte for byte.
# The packages' tests (label "package"), this one among them, are not run in the unpacked tree.
# Usage: source_test.sh BUILD SOURCE VERSION
set -euo pipefail
build=$1 src=$2 version=$3
source "$(dirname "$0")/package_support.sh"
want git cpack=cmake ctest=cmake

run_cpack --config "$build/CPackSourceConfig.cmake"
top=noisediff-$version
archive=$tmp/$top.tar.gz
[[ -f "$archive" ]] || fail "no $top.tar.gz among: $(ls "$tmp")"

files=$(tar -tzf "$archive" | grep -v '/$' | sort)
tracked=$(cd "$src" && git -c core.quotePath=false ls-files | while IFS= read -r f; do
    [[ -e "$f" || -L "$f" ]] && echo "$top/$f"
done | sort)
[[ -n "$tracked" ]] || fail "git lists no tracked files in $src"
tracked=$(printf '%s\n' "$tracked" "$top/SOURCE_DATE_EPOCH" | sort)
[[ "$files" == "$tracked" ]] || fail "the archive differs from the tracked files:"$'\n'"$(diff <(echo "$tracked") <(echo "$files"))"

tar -xzf "$archive" -C "$tmp"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}
[[ "$(cat "$tmp/$top/SOURCE_DATE_EPOCH")" == "$epoch" ]] ||
    fail "SOURCE_DATE_EPOCH holds $(cat "$tmp/$top/SOURCE_DATE_EPOCH"), not the commit's time $epoch"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$tmp/$top" -B "$tmp/build" "${generator[@]}" >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; fail "the unpacked source does not configure"; }
cmake --build "$tmp/build" >"$tmp/build.log" 2>&1 || { tail -n 50 "$tmp/build.log"; fail "the unpacked source does not build"; }
ctest --test-dir "$tmp/build" --label-exclude package -j "$(nproc)" >"$tmp/ctest.log" 2>&1 ||
    { cat "$tmp/ctest.log"; fail "the unpacked source fails its tests"; }
grep -q '100% tests passed' "$tmp/ctest.log" || { cat "$tmp/ctest.log"; fail "ctest ran no tests"; }
# Without git, the time of the commit comes from SOURCE_DATE_EPOCH; a second later, in another
# folder, the same archive.
sleep 1
(cd "$tmp/build" && env -u SOURCE_DATE_EPOCH cpack --config CPackSourceConfig.cmake -B "$tmp/again" >"$tmp/again.log" 2>&1) ||
    { cat "$tmp/again.log"; fail "the unpacked source does not pack its archive"; }
cmp "$archive" "$tmp/again/$top.tar.gz" || fail "the unpacked source packs another archive"
echo "source: ok"
