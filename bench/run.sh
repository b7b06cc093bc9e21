#!/usr/bin/env bash
# Benchmarks noisediff against the plain reference program on a pair of 8192 x 8192 frames.
# Runs both alternately in one session and prints the median wall times, their ratio and the
# peak memory (maximum resident set) of noisediff; then times the second pass alone, each way.
#
#   bench/run.sh [ROUNDS]          # default 11 rounds; extra cmake flags in CMAKE_FLAGS
set -euo pipefail

rounds=${1:-11}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
data="$root/bench/out"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOISEDIFF_TESTS=OFF \
      -DNOISEDIFF_BENCH=ON ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" --target noisediff noisediff_reference make_frames square_pass >/dev/null

mkdir -p "$data"
if [[ ! -f "$data/a.pgm" || ! -f "$data/b.pgm" ]]; then
    "$build/bench/make_frames" 8192 8192 "$data/a.pgm" "$data/b.pgm"
fi
# Warm the page cache so that both programs read from memory, not from the disk.
cat "$data/a.pgm" "$data/b.pgm" >/dev/null

# Prints "<wall seconds> <peak KiB>" for one run; the results go to $2.
run_once() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$data/rss" "$1" "$data/a.pgm" "$data/b.pgm" >"$2"
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 )) $(cat "$data/rss")"
}

tool_times=() ref_times=() peak=0
for ((i = 0; i < rounds; i++)); do
    read -r us kib < <(run_once "$build/noisediff" "$data/tool.out")
    tool_times+=("$us")
    (( kib > peak )) && peak=$kib
    read -r us kib < <(run_once "$build/bench/noisediff_reference" "$data/ref.out")
    ref_times+=("$us")
done

if ! diff <(grep -E '^(Mean|Standard)' "$data/tool.out") "$data/ref.out" >/dev/null; then
    echo "results differ:" >&2
    cat "$data/tool.out" "$data/ref.out" >&2
    exit 1
fi

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
tool=$(median "${tool_times[@]}")
ref=$(median "${ref_times[@]}")
grep -E '^(Mean|Standard)' "$data/tool.out"
awk -v t="$tool" -v r="$ref" -v p="$peak" -v n="$rounds" 'BEGIN {
    printf "rounds:              %d\n", n
    printf "noisediff median:    %.1f ms\n", t / 1000
    printf "reference median:    %.1f ms\n", r / 1000
    printf "ratio:               %.3f\n", t / r
    printf "noisediff peak RSS:  %.1f MiB\n", p / 1024
}'

echo "second pass alone, $rounds rounds each:"
"$build/bench/square_pass" "$data/a.pgm" "$data/b.pgm" "$rounds" | grep -v '^Width'
