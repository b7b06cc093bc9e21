#!/usr/bin/env bash
# cpack -G RPM builds noisediff-VERSION-1.<arch>.rpm with our own metadata, which rpmlint passes
# with only the remarks listed below, which holds the tool, LICENSE, CHANGELOG.md and the
# manual as rpmbuild compresses it, owns no standard folder, and whose tool works once unpacked.
# Usage: rpm_test.sh BUILD SOURCE VERSION
set -euo pipefail
build=$1 src=$2 version=$3
source "$(dirname "$0")/package_support.sh"
want cpack=cmake rpmbuild=rpm rpm2cpio=rpm rpmlint

# rpmbuild compresses manuals with its brp-compress script, which Debian's /bin/sh (dash) cannot
# run: here it fails and leaves them as they are. Run it with bash, as Fedora's and RHEL's
# rpmbuild does, through the macro file of a home of the test's own.
echo '%__brp_compress bash %{_rpmconfigdir}/brp-compress %{?_prefix}' >"$tmp/.rpmmacros"
HOME=$tmp run_cpack -G RPM --config "$build/CPackConfig.cmake"
arch=$(uname -m)
rpm=$tmp/noisediff-$version-1.$arch.rpm
[[ -f "$rpm" ]] || fail "no $(basename "$rpm") among: $(ls "$tmp")"

files=$(rpm -qlp "$rpm" | sort)
minor=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
# The Python package, its folders with it: its files but its tests, and the compiled core.
package=$( (cd "$src/python" && find noisediff -path noisediff/tests -prune -o \( -type d -o -name '*.py' \
                -o -name '*.pyi' -o -name '*.css' -o -name py.typed \) -print
            cd "$build/python" && ls noisediff/_core.*.so) | sed "s|^|/usr/lib64/python$minor/site-packages/|")
expected=$(sort <<<"$package
/usr/bin/noisediff
/usr/bin/noisediff-capture
/usr/bin/noisediff-emva
/usr/bin/noisediff-gain
/usr/bin/noisediff-ptc
/usr/share/doc/noisediff
/usr/share/doc/noisediff/CHANGELOG.md
/usr/share/doc/noisediff/LICENSE
/usr/share/man/man1/noisediff-capture.1.gz
/usr/share/man/man1/noisediff-emva.1.gz
/usr/share/man/man1/noisediff-gain.1.gz
/usr/share/man/man1/noisediff-ptc.1.gz
/usr/share/man/man1/noisediff.1.gz")
[[ "$files" == "$expected" ]] || fail "package holds:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"

tags=$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{LICENSE}\n%{SUMMARY}\n%{PACKAGER}\n' "$rpm")
[[ "$(sed -n 1p <<<"$tags")" == "noisediff $version 1 MIT" ]] || fail "name, version, release, licence: $tags"
[[ "$(sed -n 2p <<<"$tags")" == "Temporal noise of a camera sensor"* ]] || fail "summary: $tags"
[[ "$(sed -n 3p <<<"$tags")" == *@* ]] || fail "packager: $tags"
[[ "$(rpm -qp --qf '%{DESCRIPTION}' "$rpm")" == "noisediff reads two frames"* ]] || fail "description"
# The %changelog is CHANGELOG.md's, its newest entry this release's, by the packager.
entry=$(rpm -qp --changelog "$rpm" | head -n1)
[[ "$entry" == "* "*" $(sed -n 3p <<<"$tags") - $version-1" ]] || fail "the changelog begins: $entry"
rpm -qp --changelog "$rpm" | grep -qx -- "- First release. noisediff first.pgm second.pgm reads two 16-bit binary PGM" ||
    fail "the changelog does not hold CHANGELOG.md's items"
# python3 for the companion commands, named and also found by rpmbuild in their first line.
requires=$(rpm -qp --requires "$rpm")
grep -qx "python(abi) = $minor" <<<"$requires" && grep -qx python3-numpy <<<"$requires" &&
    grep -qx /usr/bin/python3 <<<"$requires" || fail "requires: $requires"
[[ "$(rpm -qp --suggests "$rpm" | sort | paste -sd " ")" == "python3-astropy python3-matplotlib python3-pillow python3-tifffile" ]] ||
    fail "suggests: $(rpm -qp --suggests "$rpm")"

# rpmlint's remarks, one per line. Each has no fix here: the package cannot be signed on this
# machine; the project has no home page; rpmlint's own list of licences is empty, so it calls
# every licence invalid; rpmlint 2.4 matches manuals against "1", never against the name, so
# each of the four commands is said to have none; and its own configuration asks for manuals
# compressed with bzip2, where rpmbuild's brp-compress uses gzip unless the distribution says
# otherwise.
expected="noisediff.$arch: E: no-signature
noisediff.$arch: W: invalid-license MIT
noisediff.$arch: W: manpage-not-compressed bz2 /usr/share/man/man1/noisediff-emva.1.gz
noisediff.$arch: W: manpage-not-compressed bz2 /usr/share/man/man1/noisediff-gain.1.gz
noisediff.$arch: W: manpage-not-compressed bz2 /usr/share/man/man1/noisediff-ptc.1.gz
noisediff.$arch: W: manpage-not-compressed bz2 /usr/share/man/man1/noisediff.1.gz
noisediff.$arch: W: no-manual-page-for-binary noisediff
noisediff.$arch: W: no-manual-page-for-binary noisediff-emva
noisediff.$arch: W: no-manual-page-for-binary noisediff-gain
noisediff.$arch: W: no-manual-page-for-binary noisediff-ptc
noisediff.$arch: W: no-url-tag"
report=$(XDG_CONFIG_HOME=$tmp rpmlint "$rpm" 2>&1 || true)
remarks=$(grep -E '^[^ ]+: [A-Z]: ' <<<"$report" | sort || true)
[[ "$remarks" == "$expected" ]] || fail "rpmlint reports:"$'\n'"$report"
grep -q ' 1 errors, 10 warnings' <<<"$report" || fail "rpmlint counts:"$'\n'"$report"

mkdir "$tmp/root"
rpm2cpio "$rpm" >"$tmp/payload.cpio"
(cd "$tmp/root" && cmake -E tar xf "$tmp/payload.cpio")
title=$(zcat "$tmp/root/usr/share/man/man1/noisediff.1.gz" | grep -m1 '^\.TH ')
[[ "$title" == *" \"noisediff $version\" "* ]] || fail "the packaged manual's title: $title"
cmp -s "$src/LICENSE" "$tmp/root/usr/share/doc/noisediff/LICENSE" || fail "the packaged LICENSE differs"
grep -qaF "noisediff $version" "$tmp/root/usr/bin/noisediff" || fail "the packaged binary does not carry its release"
out=$(cd "$src/examples" && "$tmp/root/usr/bin/noisediff" bias_1.pgm bias_2.pgm)
[[ "$out" == *$'\nStandard deviation = '* ]] || fail "packaged tool printed: $out"
# This Python imports the packaged package and reads a frame with it.
site=$tmp/root/usr/lib64/python$minor/site-packages
shape=$(cd "$src/examples" && PYTHONPATH="$site" /usr/bin/python3 -c \
    'import noisediff; assert noisediff.__file__.startswith("'"$site/"'"), noisediff.__file__
print(noisediff.read_pgm("bias_1.pgm")[0].shape)')
[[ "$shape" == "(48, 64)" ]] || fail "the packaged package read: $shape"
out=$(cd "$src/examples" && env -u NOISEDIFF PATH=/nowhere PYTHONPATH="$site" "$tmp/root/usr/bin/noisediff-gain" \
    bias_1.pgm bias_2.pgm bias_1.pgm bias_2.pgm 2>&1) && status=0 || status=$?
[[ "$status" == 1 && "$out" == *"carry no light above the bias frames"* ]] || fail "packaged noisediff-gain: $out"
echo "rpm: ok"
