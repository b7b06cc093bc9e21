#!/usr/bin/env bash
# Makes every artifact of the release of this checkout's commit: the Debian package, the RPM, the
# source archive and the Windows ZIP, with SHA256SUMS beside them in the form that
# `sha256sum -c` reads, in OUT (default: build-release in the checkout). It refuses a tree with
# changes that no commit holds, and builds from a clone of the commit in a temporary folder, so
# that the artifacts hold the commit and nothing else; a rebuild of the same commit, in any
# folder and at any time, gives the same bytes (docs/packaging.md).
# Usage: packaging/release.sh [OUT]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build-release}
fail() { echo "release.sh: $*" >&2; exit 1; }

missing=()
for need in git=git cmake=cmake ninja=ninja-build g++=g++ python3=python3 dpkg-shlibdeps=dpkg-dev \
            file=file rpmbuild=rpm x86_64-w64-mingw32-g++-posix=g++-mingw-w64-x86-64-posix mandoc=mandoc; do
    command -v "${need%%=*}" >/dev/null || missing+=("${need#*=}")
done
((${#missing[@]} == 0)) || fail "missing programs (apt-get install ${missing[*]})"

git -C "$src" rev-parse --verify --quiet HEAD >/dev/null || fail "$src is no git checkout with a commit"
changes=$(git -C "$src" status --porcelain --untracked-files=normal)
[[ -z "$changes" ]] || fail "the tree has changes that no commit holds; commit or remove them first:"$'\n'"$changes"
commit=$(git -C "$src" rev-parse HEAD)
# Every time in the artifacts is the commit's (packaging/cpack_generators.cmake), never the
# caller's SOURCE_DATE_EPOCH.
unset SOURCE_DATE_EPOCH

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tree=$tmp/noisediff
git clone --quiet --no-checkout "$src" "$tree"
git -C "$tree" checkout --quiet --detach "$commit"

log=$tmp/build.log
step() {
    "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "failed: $*"; }
}
step cmake -S "$tree" -B "$tree/build" -G Ninja -DNOISEDIFF_TESTS=OFF -DNOISEDIFF_PYTHON=ON
step cmake --build "$tree/build"
step cmake -S "$tree" -B "$tree/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tree/cross/x86_64-w64-mingw32.cmake" \
    -DNOISEDIFF_TESTS=OFF
step cmake --build "$tree/build-win"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/build/CMakeCache.txt")
[[ -n "$version" ]] || fail "no version in $tree/build/CMakeCache.txt"

packages=$tmp/packages
step cpack -G DEB --config "$tree/build/CPackConfig.cmake" -B "$packages"
# rpmbuild compresses the manuals with brp-compress, which Debian's /bin/sh cannot run: bash runs
# it, as on Fedora and RHEL (tests/rpm_test.sh does the same).
mkdir "$tmp/home"
echo '%__brp_compress bash %{_rpmconfigdir}/brp-compress %{?_prefix}' >"$tmp/home/.rpmmacros"
HOME=$tmp/home step cpack -G RPM --config "$tree/build/CPackConfig.cmake" -B "$packages"
step cpack --config "$tree/build/CPackSourceConfig.cmake" -B "$packages"
step cpack -G ZIP --config "$tree/build-win/CPackConfig.cmake" -B "$packages"

artifacts=("noisediff_${version}_$(dpkg --print-architecture).deb" "noisediff-$version-1.$(uname -m).rpm"
           "noisediff-$version.tar.gz" "noisediff-$version-win64.zip")
mkdir -p "$out"
for artifact in "${artifacts[@]}"; do
    [[ -f "$packages/$artifact" ]] || fail "cpack made no $artifact: $(ls "$packages")"
    cp "$packages/$artifact" "$out/"
done
(cd "$out" && sha256sum "${artifacts[@]}" >SHA256SUMS)
echo "noisediff $version, commit $commit, in $out:"
cat "$out/SHA256SUMS"
