# Sourced by the shell tests, for the programs they run beyond the ones every Debian system has.
# Each ITEM is a program, or PROGRAM=PACKAGE where the Debian package that holds it has another
# name.
# need ITEM...: the test fails, naming the first program that is missing and its package.
# want ITEM...: the test is skipped instead, with status 77, which ctest shows as skipped.
missing_program() {
    local item
    for item; do
        if ! command -v "${item%%=*}" >/dev/null; then
            echo "${item%%=*} is not installed (apt-get install ${item#*=})"
            return
        fi
    done
}
need() {
    local missing
    missing=$(missing_program "$@")
    [[ -z "$missing" ]] || { echo "FAIL: $missing" >&2; exit 1; }
}
want() {
    local missing
    missing=$(missing_program "$@")
    [[ -z "$missing" ]] || { echo "SKIPPED: $missing"; exit 77; }
}
