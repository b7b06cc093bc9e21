#!/usr/bin/env bash
# cpack -G DEB builds a package that lintian passes without a word, that holds the tool, its
# manual compressed by gzip -9n, the copyright file and the changelog of release VERSION, and
# whose tool works once unpacked.  Usage: package_test.sh BUILD SOURCE VERSION
set -euo pipefail
build=$1 src=$2 version=$3
source "$(dirname "$0")/package_support.sh"
# CPack finds the executables to give dpkg-shlibdeps with file.
want cpack=cmake dpkg-deb=dpkg dpkg-shlibdeps=dpkg-dev file lintian

run_cpack -G DEB --config "$build/CPackConfig.cmake"
deb=$(ls "$tmp"/*.deb)
[[ "$(basename "$deb")" == "noisediff_${version}_$(dpkg --print-architecture).deb" ]] || fail "package named $deb"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
# The Python package: its files but its tests, and the compiled core.
package=$( (cd "$src/python" && find noisediff -path noisediff/tests -prune -o -type f \
                \( -name '*.py' -o -name '*.pyi' -o -name '*.css' -o -name py.typed \) -print
            cd "$build/python" && ls noisediff/_core.*.so) | sed 's|^|./usr/lib/python3/dist-packages/|')
expected=$(sort <<<"$package
./usr/bin/noisediff
./usr/bin/noisediff-capture
./usr/bin/noisediff-emva
./usr/bin/noisediff-gain
./usr/bin/noisediff-ptc
./usr/share/doc/noisediff/changelog.gz
./usr/share/doc/noisediff/copyright
./usr/share/man/man1/noisediff-capture.1.gz
./usr/share/man/man1/noisediff-emva.1.gz
./usr/share/man/man1/noisediff-gain.1.gz
./usr/share/man/man1/noisediff-ptc.1.gz
./usr/share/man/man1/noisediff.1.gz")
[[ "$files" == "$expected" ]] || fail "package holds:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == noisediff ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
minor=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
[[ "$(field Depends)" == *libc6* && ", $(field Depends)," == *", python3 (>= $minor~), python3 (<< "*"), python3-numpy,"* ]] ||
    fail "Depends: $(field Depends)"
[[ "$(field Recommends)" == "python3-matplotlib, python3-pil, python3-tifffile, python3-astropy" ]] || fail "Recommends: $(field Recommends)"
[[ "$(field Description)" == "temporal noise of a camera sensor"* ]] || fail "Description: $(field Description)"
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"

# Nothing at all is expected, not even a warning; the root notice is lintian's, not ours.
report=$(lintian --fail-on error,warning "$deb" 2>&1) && status=0 || status=$?
report=$(grep -vxF 'running with root privileges is not recommended!' <<<"$report" || true)
[[ "$status" == 0 && -z "$report" ]] || fail "lintian (status $status) reports:"$'\n'"$report"

dpkg-deb -x "$deb" "$tmp/root"
doc=$tmp/root/usr/share/doc/noisediff
man=$tmp/root/usr/share/man/man1/noisediff.1.gz
# gzip -9n: no name or time stamp in the header (flags and mtime 0), best compression (XFL 2).
for gz in "$man" "$tmp"/root/usr/share/man/man1/noisediff-{gain,ptc}.1.gz "$doc/changelog.gz"; do
    header=$(od -An -tu1 -j3 -N6 "$gz" | xargs)
    [[ "$header" == "0 0 0 0 0 2" ]] || fail "$(basename "$gz") is not compressed by gzip -9n: header $header"
done
title=$(zcat "$man" | grep -m1 '^\.TH ')
[[ "$title" == *" \"noisediff $version\" "* ]] || fail "the packaged manual's title: $title"
entry=$(zcat "$doc/changelog.gz" | head -n1)
[[ "$entry" == "noisediff ($version) unstable; urgency=medium" ]] || fail "changelog.gz begins: $entry"
grep -qx 'License: Expat' "$doc/copyright" || fail "copyright names no Expat licence"
grep -qxF " Permission is hereby granted, free of charge, to any person obtaining a copy" "$doc/copyright" ||
    fail "copyright lacks the licence text"
grep -qaF "noisediff $version" "$tmp/root/usr/bin/noisediff" || fail "the packaged binary does not carry its release"
out=$(cd "$src/examples" && "$tmp/root/usr/bin/noisediff" bias_1.pgm bias_2.pgm)
[[ "$out" == *$'\nStandard deviation = '* ]] || fail "packaged tool printed: $out"
# Debian's interpreter imports the packaged package and reads a frame with it.
shape=$(cd "$src/examples" && PYTHONPATH="$tmp/root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
    'import noisediff; assert noisediff.__file__.startswith("'"$tmp/root/"'"), noisediff.__file__
print(noisediff.read_pgm("bias_1.pgm")[0].shape)')
[[ "$shape" == "(48, 64)" ]] || fail "the packaged module read: $shape"
# The companion command runs on the packaged module, where the system's interpreter finds it
# (the staged root stands for /usr), with no PATH to help; a bias pair given as flats is refused.
out=$(cd "$src/examples" && env -u NOISEDIFF PATH=/nowhere PYTHONPATH="$tmp/root/usr/lib/python3/dist-packages" "$tmp/root/usr/bin/noisediff-gain" \
    bias_1.pgm bias_2.pgm bias_1.pgm bias_2.pgm 2>&1) && status=0 || status=$?
[[ "$status" == 1 && "$out" == *"carry no light above the bias frames"* ]] || fail "packaged noisediff-gain: $out"
# noisediff-emva, whose modules are the package's, measures a small simulated set (made by the
# packaged package's simulator) with the packaged package where Debian's interpreter would find it installed.
PYTHONPATH="$tmp/root/usr/lib/python3/dist-packages" /usr/bin/python3 "$src/examples/simulated_camera.py" "$tmp/set" --width 32 --height 24 --points 8 --stack 3 \
    --format mixed >/dev/null
out=$(PYTHONPATH="$tmp/root/usr/lib/python3/dist-packages" "$tmp/root/usr/bin/noisediff-emva" "$tmp/set/set.txt" \
    --out "$tmp/sheet" 2>&1) && status=0 || status=$?
[[ "$status" == 0 && -f "$tmp/sheet/results.json" && -f "$tmp/sheet/report.html" ]] ||
    fail "packaged noisediff-emva: $out"
echo "package: ok"
