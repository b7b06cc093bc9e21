# Sourced by the package tests: their failure report, their tools and a temporary folder that
# goes at exit.
fail() { echo "FAIL: $*" >&2; exit 1; }
# require TOOL...: fails, naming the first tool that is missing.
require() {
    local tool
    for tool; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (.ci/run installs it)"
    done
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# run_cpack ARGUMENT...: cpack with these arguments, writing into $tmp; its log shows on failure.
run_cpack() {
    cpack "$@" -B "$tmp" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack $*"; }
}
