# Sourced by the package tests: their failure report, a skip where a program that they run is
# missing (want, from need.sh) and a temporary folder that goes at exit.
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/need.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# run_cpack ARGUMENT...: cpack with these arguments, writing into $tmp; its log shows on failure.
run_cpack() {
    cpack "$@" -B "$tmp" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack $*"; }
}
