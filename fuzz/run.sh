#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time; fails on any finding.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     # default 60 seconds each, every target
#
# New inputs go to build-fuzz/corpus/TARGET (kept between runs, so a long run builds on the last);
# a failing input is written to build-fuzz/findings/. For a run of hours, give the seconds and
# add jobs with FUZZ_FLAGS, e.g. FUZZ_FLAGS="-jobs=8 -workers=8" fuzz/run.sh 14400 read_pgm.
set -euo pipefail

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]} > 0)) || targets=(read_pgm driver square_sum)

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

build="$root/build-fuzz"
mkdir -p "$build/findings"
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    log="$build/fuzz_$target.log"
    echo "== fuzz_$target for ${seconds}s"
    # Stdout and stderr of the tool are closed (-close_fd_mask=3); the fuzzer's report stays.
    if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -close_fd_mask=3 -print_final_stats=1 \
            -artifact_prefix="$build/findings/$target-" ${FUZZ_FLAGS:-} \
            "$corpus" "$root/fuzz/corpus/$target" "$root/fuzz/regressions/$target" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz_$target found a failure; the input is in $build/findings/" >&2
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)|^Done' "$log" || true
done
