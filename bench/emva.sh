#!/usr/bin/env bash
# Times noisediff-emva on a set of 100 frames of 1024 x 768 from the simulated camera: 20 bright
# pairs of the exposure kind with their 20 dark pairs, and a bright and a dark stack of 10 frames
# each. Prints the median wall time of ROUNDS runs of the whole command, of the measurement
# alone (reading and checking the set, every statistic; no report), and the peak memory of
# each.
#
#   bench/emva.sh [ROUNDS] [FORMAT]     # default 5 rounds, PNG frames (png, tiff, pgm or mixed)
set -euo pipefail

rounds=${1:-5}
format=${2:-png}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
data="$root/bench/out/emva-$format"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOISEDIFF_TESTS=OFF \
      ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" --target noisediff_python >/dev/null
export PYTHONPATH="$build/python"

if [[ ! -f "$data/set.txt" ]]; then
    /usr/bin/python3 "$root/examples/simulated_camera.py" "$data" --kind exposure --bits 12 \
        --width 1024 --height 768 --points 20 --stack 10 --format "$format" >/dev/null
fi
frames=$(grep -c '^i ' "$data/set.txt")
# Warm the page cache: the runs read from memory, not from the disk.
cat "$data"/images/* >/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
whole=()
measure=()
for ((round = 0; round < rounds; ++round)); do
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$data/rss" /usr/bin/python3 "$root/bin/noisediff-emva" "$data/set.txt" \
        --out "$data/sheet" >/dev/null
    end=$(date +%s%N)
    whole+=("$(( (end - start) / 1000000 ))")
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$data/rss-measure" /usr/bin/python3 -c \
        'import sys, noisediff; noisediff.datasheet(sys.argv[1])' "$data/set.txt"
    end=$(date +%s%N)
    measure+=("$(( (end - start) / 1000000 ))")
done
echo "set: $frames frames of 1024 x 768, $format"
echo "noisediff-emva, whole command: $(printf '%s\n' "${whole[@]}" | median) ms (median of $rounds)"
echo "measurement alone:             $(printf '%s\n' "${measure[@]}" | median) ms (median of $rounds)"
echo "peak memory of the command:    $(cat "$data/rss") KiB"
echo "peak memory of the measurement: $(cat "$data/rss-measure") KiB"
