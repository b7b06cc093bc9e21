#!/usr/bin/env bash
# A cross build's Debian package is named for, and declares, the architecture that the tool inside
# it is built for.  Usage: package_arch_test.sh BUILD
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/need.sh"
need cpack=cmake dpkg-deb=dpkg file
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack -G DEB -B "$tmp" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/*.deb)
arch=$(dpkg-deb -f "$deb" Architecture)
[[ "$(basename "$deb")" == *"_$arch.deb" ]] || fail "package $deb declares $arch"
dpkg-deb -x "$deb" "$tmp/root"
machine=$(file -b "$tmp/root/usr/bin/noisediff")
case $arch in
    arm64) pattern="64-bit LSB*ARM aarch64" ;;
    ppc64el) pattern="64-bit LSB*64-bit PowerPC" ;;
    s390x) pattern="64-bit MSB*IBM S/390" ;;
    i386) pattern="32-bit LSB*Intel 80386" ;;
    amd64) pattern="64-bit LSB*x86-64" ;;
    *) fail "no machine known for the architecture $arch" ;;
esac
[[ "$machine" == *$pattern* ]] || fail "a package for $arch holds: $machine"
echo "package_architecture: $arch, $machine"
