#!/usr/bin/env bash
# Measures many pairs of frames with noisediff and writes one CSV line per pair on standard
# output, after a line of column names:
#
#   first,second,mean,deviation,error
#
#   pairs_to_csv.sh --list FILE     one pair a line in FILE: the first path, a tab, the second
#                                   path (FILE - reads the list from standard input)
#   pairs_to_csv.sh --folder DIR    the .pgm files of DIR in byte order of their names, two at a
#                                   time: the 1st with the 2nd, the 3rd with the 4th, and so on
#
# The two paths stand quoted, with any double quote doubled. A pair that cannot be measured gets
# a line with the tool's message as its error and no numbers; the script goes on with the next
# pair and ends with status 1. Status 2: the arguments, the list, the folder or the output cannot
# be used. The tool is noisediff from PATH, or the program that NOISEDIFF names.
set -uo pipefail
export LC_ALL=C # byte order for the folder's names, and byte-wise quoting

me=${0##*/}
tool=${NOISEDIFF:-noisediff}
pairs=0
failed=0

usage() {
    printf 'Usage: %s --list FILE | --folder DIR\n' "$me" >&2
    exit 2
}

die() {
    printf '%s: %s\n' "$me" "$1" >&2
    exit 2
}

quoted() {
    printf '"%s"' "${1//\"/\"\"}"
}

emit() {
    printf '%s\n' "$1" || die "cannot write the table"
}

# One line for the pair; the numbers are taken only from the last two lines of a run that ended
# with status 0, so that nothing a path prints in the progress lines is mistaken for a result.
measure() {
    local first=$1 second=$2 out status error
    pairs=$((pairs + 1))
    # Standard input stays out of the tool's reach: it may hold the list, which a path such as
    # /dev/stdin would otherwise eat.
    out=$("$tool" "$first" "$second" </dev/null 2>"$errors")
    status=$?
    local -a lines
    mapfile -t lines <<<"$out"
    local n=${#lines[@]}
    if ((status == 0 && n >= 2)) && [[ ${lines[n - 2]} == "Mean = "* &&
        ${lines[n - 1]} == "Standard deviation = "* ]]; then
        emit "$(quoted "$first"),$(quoted "$second"),${lines[n - 2]#Mean = },${lines[n - 1]#Standard deviation = },"
        return
    fi
    # The message on one line: its empty lines go, the others are joined by "; ".
    error=$(awk 'NF { printf "%s%s", sep, $0; sep = "; " }' "$errors")
    [[ -n $error ]] || error="$tool ended with status $status and printed no results"
    fail "$first" "$second" "$error"
}

fail() {
    failed=$((failed + 1))
    emit "$(quoted "$1"),$(quoted "$2"),,,$(quoted "$3")"
}

from_list() {
    local line
    while IFS= read -r line || [[ -n $line ]]; do
        [[ -n $line ]] || continue
        if [[ $line == *$'\t'* && ${line#*$'\t'} != *$'\t'* ]]; then
            measure "${line%%$'\t'*}" "${line#*$'\t'}"
        else
            pairs=$((pairs + 1))
            fail "$line" "" "not two paths separated by one tab"
        fi
    done
}

from_folder() {
    local dir=$1
    [[ -d $dir ]] || die "not a folder: $dir"
    shopt -s nullglob
    local -a frames=("$dir"/*.pgm)
    set -- "${frames[@]}"
    while (($# >= 2)); do
        measure "$1" "$2"
        shift 2
    done
    if (($# == 1)); then
        pairs=$((pairs + 1))
        fail "$1" "" "no second frame to pair with"
    fi
}

(($# == 2)) || usage
command -v -- "$tool" >/dev/null || die "cannot find $tool (put it on PATH, or name it in NOISEDIFF)"
errors=$(mktemp) || die "cannot make a temporary file"
trap 'rm -f -- "$errors"' EXIT

emit "first,second,mean,deviation,error"
case $1 in
--list)
    if [[ $2 == - ]]; then
        from_list
    else
        [[ -r $2 && ! -d $2 ]] || die "cannot read the list $2"
        from_list <"$2"
    fi
    ;;
--folder) from_folder "$2" ;;
*) usage ;;
esac

((pairs > 0)) || die "no pairs to measure in $2"
if ((failed > 0)); then
    printf '%s: %d of %d pairs could not be measured\n' "$me" "$failed" "$pairs" >&2
    exit 1
fi
