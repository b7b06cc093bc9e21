# Sourced by the shell tests, for the programs they run beyond the ones every Debian system has.
# Each ITEM is a program, or PROGRAM=PACKAGE where the Debian package that holds it has another
# name.
# need ITEM...: the test fails, naming the programs that are missing and their packages.
# want ITEM...: the test is skipped instead, with status 77, which ctest shows as skipped.
missing_programs() {
    local item programs=() packages=()
    for item; do
        command -v "${item%%=*}" >/dev/null && continue
        programs+=("${item%%=*}")
        [[ " ${packages[*]} " == *" ${item#*=} "* ]] || packages+=("${item#*=}")
    done
    ((${#programs[@]} > 0)) || return 0
    local last=${programs[-1]} names
    unset 'programs[-1]'
    if ((${#programs[@]} == 0)); then
        echo "$last is not installed (apt-get install ${packages[*]})"
    else
        names=$(printf '%s, ' "${programs[@]}")
        echo "${names%, } and $last are not installed (apt-get install ${packages[*]})"
    fi
}
need() {
    local missing
    missing=$(missing_programs "$@")
    [[ -z "$missing" ]] || { echo "FAIL: $missing" >&2; exit 1; }
}
want() {
    local missing
    missing=$(missing_programs "$@")
    [[ -z "$missing" ]] || { echo "SKIPPED: $missing"; exit 77; }
}
