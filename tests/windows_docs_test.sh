#!/usr/bin/env bash
# What a Windows build gives a Windows user to read: noisediff.html and README.txt hold no command
# that only Linux has, and their examples are plain ASCII that pastes whole; every cmd line of the
# manual that runs noisediff runs as written, in cmd (under the EMULATOR given, such as wine) in
# a folder that holds the tool and the example pair, with status 0, and the example run prints
# what the manual shows; the manual's ImageMagick lines give what the Linux conversions give (run
# here as convert, the name of ImageMagick 6, which takes the same arguments); and the manifest
# inside the tool declares UTF-8 and long paths.
# Usage: windows_docs_test.sh NOISEDIFF_EXE BUILD SOURCE VERSION [EMULATOR...]
set -euo pipefail
exe=$1 build=$2 src=$3 version=$4
shift 4
source "$(dirname "$0")/package_support.sh"
want python3 convert=imagemagick pamcut=netpbm
html=$build/packaging/noisediff.html
readme=$build/packaging/README.txt
[[ -f "$html" && -f "$readme" ]] || fail "no noisediff.html and README.txt in $build/packaging"

# The manual's text and its examples, one <pre> block after another, as a browser shows them.
python3 - "$html" "$tmp/manual.txt" "$tmp/examples.txt" <<'EOF'
import html, re, sys
page = open(sys.argv[1], encoding="utf-8").read()
text = lambda part: html.unescape(re.sub(r"<[^>]+>", "", part))
open(sys.argv[2], "w", encoding="utf-8").write(text(page))
blocks = re.findall(r"<pre>(.*?)</pre>", page, re.S)
open(sys.argv[3], "w", encoding="utf-8").write("".join(text(b).strip("\n") + "\n" for b in blocks))
EOF
[[ -s "$tmp/examples.txt" ]] || fail "noisediff.html shows no examples"

# Commands and words of Linux alone, and the companion commands, which the ZIP does not hold.
linux_only='(^|[^.a-z])(\$ |od -c|tail -c|printf |sed |set -- |bash|/dev/|<\(|noisediff-(gain|ptc|emva)|apt-get|sudo )|^ *convert |examples folder|folder of the source'
for doc in "$tmp/manual.txt" "$readme"; do
    found=$(grep -nE -- "$linux_only" "$doc" || true)
    [[ -z "$found" ]] || fail "$(basename "$doc") holds what only Linux has:"$'\n'"$found"
    ! grep -v 'man noisediff`\? on Linux' "$doc" | grep -n 'man noisediff' || fail "$(basename "$doc") sends a Windows user to man"
done
! LC_ALL=C grep -n '[^[:print:][:space:]]' "$tmp/examples.txt" ||
    fail "noisediff.html's examples hold more than ASCII (a curly quote or dash does not paste as one)"
grep -qE '^(\.\\noisediff\.exe|Format-Hex) ' "$tmp/examples.txt" || fail "noisediff.html shows no PowerShell"

mkdir "$tmp/folder"
cp "$exe" "$tmp/folder/noisediff.exe"
cp "$src/examples/bias_1.pgm" "$src/examples/bias_2.pgm" "$tmp/folder/"

# The ImageMagick lines, on a TIFF of each frame: the same samples back, and the region that
# pamcut cuts. They make the region files that a cmd line of the manual then measures.
magick_lines=$(grep '^magick ' "$tmp/examples.txt") || fail "noisediff.html shows no magick line"
for frame in bias_1 bias_2; do
    convert "$tmp/folder/$frame.pgm" "$tmp/folder/$frame.tif"
done
(cd "$tmp/folder" && while read -ra words; do
    convert "${words[@]:1}" || fail "the manual's line failed: ${words[*]}"
done <<<"$magick_lines")
for frame in bias_1 bias_2; do
    cmp -s "$src/examples/$frame.pgm" "$tmp/folder/$frame.pgm" || fail "the manual's magick line changed $frame.pgm"
    region=region_${frame#bias_}.pgm
    cmp -s <(pamcut -left=16 -top=8 -width=32 -height=16 "$src/examples/$frame.pgm") "$tmp/folder/$region" ||
        fail "the manual's magick line cuts another $region than pamcut"
done

# Every cmd line that runs noisediff, each in a batch file of its own as a user types it: the
# example pair's lines print what the manual shows, the others a result.
cmd_lines=$(grep '^noisediff ' "$tmp/examples.txt") || fail "noisediff.html shows no cmd line"
count=0
while IFS= read -r line; do
    count=$((count + 1))
    printf '@echo off\r\n%s\r\n' "$line" >"$tmp/folder/line$count.cmd"
    (cd "$tmp/folder" && "$@" cmd /c "line$count.cmd" >"$tmp/out" 2>"$tmp/err") ||
        fail "in cmd, the manual's line failed: $line"$'\n'"$(cat "$tmp/err")"
    [[ -s "$tmp/out" ]] || fail "in cmd, the manual's line printed nothing: $line"
    while IFS= read -r printed; do
        printed=${printed%$'\r'}
        case $line in
            'noisediff --version') [[ "$printed" == "noisediff $version" ]] ;;
            *bias_1.pgm\ bias_2.pgm*) grep -qxF -- "$printed" "$tmp/examples.txt" ;;
        esac || fail "in cmd, the manual's line printed what the manual does not show: $line"$'\n'"$printed"
    done <"$tmp/out"
    [[ "$line" == 'noisediff --version' ]] || grep -qE '^Standard deviation = [0-9]' "$tmp/out" ||
        fail "in cmd, the manual's line printed no result: $line"$'\n'"$(cat "$tmp/out")"
done <<<"$cmd_lines"

# The manifest as windres put it into the tool, its bytes unchanged.
python3 - "$exe" <<'EOF' || fail "the manifest inside $exe"
import re, sys, xml.etree.ElementTree as tree
found = re.search(rb"<\?xml.*?</assembly>", open(sys.argv[1], "rb").read(), re.S)
if not found:
    sys.exit("no manifest")
settings = tree.fromstring(found.group(0)).find(
    "{urn:schemas-microsoft-com:asm.v3}application/{urn:schemas-microsoft-com:asm.v3}windowsSettings")
want = {"{http://schemas.microsoft.com/SMI/2019/WindowsSettings}activeCodePage": "UTF-8",
        "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware": "true"}
have = {e.tag: (e.text or "").strip() for e in settings} if settings is not None else {}
for tag, value in want.items():
    if have.get(tag) != value:
        sys.exit(f"{tag} is {have.get(tag)!r}, not {value!r}")
EOF
echo "windows docs: ok ($count cmd lines run)"
