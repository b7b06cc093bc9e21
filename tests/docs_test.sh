#!/usr/bin/env bash
# The manual renders without warnings, and the example runs in it and in the README show what
# the tool prints.  Usage: docs_test.sh NOISEDIFF SOURCE_DIR
# A build for another target runs the tool under $NOISEDIFF_LAUNCHER (qemu-user or Wine).
set -euo pipefail
tool=$1 src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
read -ra launcher <<<"${NOISEDIFF_LAUNCHER:-}"

warnings=$(groff -ww -man -z "$src/man/noisediff.1" 2>&1) || fail "groff failed: $warnings"
[[ -z "$warnings" ]] || fail "groff warns: $warnings"

# Each line that the tool prints must stand whole in the rendered manual and in the README.
manual=$(groff -man -Tascii -P -cbou "$src/man/noisediff.1" 2>/dev/null | sed 's/^ *//')
run=$(cd "$src/examples" && "${launcher[@]}" "$tool" bias_1.pgm bias_2.pgm)
while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$manual" || fail "the manual lacks the output line: $line"
done <<<"$run"
run=$(cd "$src" && "${launcher[@]}" "$tool" examples/bias_1.pgm examples/bias_2.pgm)
while IFS= read -r line; do
    grep -qxF -- "$line" "$src/README.md" || fail "the README lacks the output line: $line"
done <<<"$run"
echo "docs: ok"
