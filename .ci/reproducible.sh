#!/usr/bin/env bash
# Makes the release of this commit twice with packaging/release.sh, from two clones in two
# folders, the second some seconds later with another umask, time zone and locale, and fails
# unless every artifact is the same, byte for byte, and `sha256sum -c` accepts each SHA256SUMS.
# For an artifact that differs it shows the first differing bytes and the files inside it that
# differ. It also checks that release.sh refuses a tree with changes that no commit holds.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# release NAME [ENV...]: the release from a clone of this commit in $tmp/NAME, into $tmp/NAME/out.
release() {
    local name=$1
    shift
    git clone --quiet "$PWD" "$tmp/$name/noisediff"
    git -C "$tmp/$name/noisediff" checkout --quiet --detach "$(git rev-parse HEAD)"
    env "$@" "$tmp/$name/noisediff/packaging/release.sh" "$tmp/$name/out" >"$tmp/$name.log" 2>&1 ||
        { cat "$tmp/$name.log"; fail "release.sh failed in $tmp/$name"; }
    (cd "$tmp/$name/out" && sha256sum -c SHA256SUMS) || fail "sha256sum -c refuses $tmp/$name/out/SHA256SUMS"
}

# What an archive says of each entry: its order, times, permissions and owners.
list_archive='
import sys, tarfile, zipfile
if sys.argv[1].endswith(".zip"):
    for e in zipfile.ZipFile(sys.argv[1]).infolist():
        print(e.filename, e.date_time, oct(e.external_attr >> 16), e.create_system, e.extra.hex())
else:
    for m in tarfile.open(sys.argv[1]).getmembers():
        print(m.name, m.mtime, oct(m.mode), m.uid, m.gid, m.uname, m.gname, m.pax_headers)
'
# unpack ARTIFACT FOLDER: the files that it holds, in "listing" what it says of each, and a
# package's metadata.
unpack() {
    mkdir -p "$2"
    case $1 in
        *.deb) dpkg-deb -R "$1" "$2" && { dpkg-deb -c "$1" && ar tv "$1"; } >"$2/listing" ;;
        *.rpm) rpm -qip "$1" >"$2/rpm-info" && rpm -qp --dump "$1" >"$2/listing" &&
               rpm2cpio "$1" >"$2/payload.cpio" && (cd "$2" && cmake -E tar xf payload.cpio) ;;
        *) (cd "$2" && cmake -E tar xf "$1") && /usr/bin/python3 -c "$list_archive" "$1" >"$2/listing" ;;
    esac
}

release first
sleep 3
(umask 027 && release second TZ=Asia/Tokyo LC_ALL=C.UTF-8 LANG=C.UTF-8)

cmp -s "$tmp/first/out/SHA256SUMS" "$tmp/second/out/SHA256SUMS" || {
    diff "$tmp/first/out/SHA256SUMS" "$tmp/second/out/SHA256SUMS" || true
    while read -r _ artifact; do
        cmp -s "$tmp/first/out/$artifact" "$tmp/second/out/$artifact" && continue
        echo "== $artifact differs: $(cmp -l "$tmp/first/out/$artifact" "$tmp/second/out/$artifact" 2>&1 | wc -l) bytes;" \
             "the first (offset, octal bytes):"
        cmp -l "$tmp/first/out/$artifact" "$tmp/second/out/$artifact" 2>&1 | head -n 10 || true
        unpack "$tmp/first/out/$artifact" "$tmp/unpacked/first/$artifact"
        unpack "$tmp/second/out/$artifact" "$tmp/unpacked/second/$artifact"
        diff -r "$tmp/unpacked/first/$artifact" "$tmp/unpacked/second/$artifact" || true
    done <"$tmp/first/out/SHA256SUMS"
    fail "two releases of the same commit differ"
}
echo "the same artifacts from two builds:"
cat "$tmp/first/out/SHA256SUMS"

# A change that no commit holds, tracked or not, is refused.
tree=$tmp/first/noisediff
echo >>"$tree/README.md"
! "$tree/packaging/release.sh" "$tmp/dirty" 2>"$tmp/dirty.log" || fail "release.sh ran on a changed README.md"
grep -q 'README.md' "$tmp/dirty.log" || fail "release.sh does not name the change: $(cat "$tmp/dirty.log")"
git -C "$tree" checkout --quiet README.md
touch "$tree/stray"
! "$tree/packaging/release.sh" "$tmp/dirty" 2>"$tmp/dirty.log" || fail "release.sh ran beside an untracked file"
grep -q 'stray' "$tmp/dirty.log" || fail "release.sh does not name the untracked file: $(cat "$tmp/dirty.log")"
[[ ! -e "$tmp/dirty" ]] || fail "release.sh wrote artifacts of a changed tree"
echo "reproducible: ok"
