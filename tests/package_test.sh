#!/usr/bin/env bash
# cpack -G DEB builds a package that holds the tool and its manual, with the package's metadata,
# and whose tool works once unpacked.  Usage: package_test.sh BUILD SOURCE VERSION
set -euo pipefail
build=$1 src=$2 version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack -G DEB -B "$tmp" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/*.deb)
[[ "$(basename "$deb")" == "noisediff_${version}_$(dpkg --print-architecture).deb" ]] || fail "package named $deb"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
[[ "$files" == $'./usr/bin/noisediff\n./usr/share/man/man1/noisediff.1' ]] || fail "package holds: $files"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == noisediff ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends: $(field Depends)"
[[ "$(field Description)" == "temporal noise of a camera sensor"* ]] || fail "Description: $(field Description)"
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
dpkg-deb --info "$deb" >/dev/null

dpkg-deb -x "$deb" "$tmp/root"
out=$(cd "$src/examples" && "$tmp/root/usr/bin/noisediff" bias_1.pgm bias_2.pgm)
[[ "$out" == *$'\nStandard deviation = '* ]] || fail "packaged tool printed: $out"
echo "package: ok"
