#!/usr/bin/env bash
# The manuals render without warnings, and the example runs in the manual and in the README show what
# the tool prints.  Usage: docs_test.sh NOISEDIFF SOURCE_DIR
# A build for another target runs the tool under $NOISEDIFF_LAUNCHER (qemu-user or Wine).
set -euo pipefail
tool=$1 src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/need.sh"
need groff=groff-base
read -ra launcher <<<"${NOISEDIFF_LAUNCHER:-}"

for page in "$src"/man/*.1; do
    warnings=$(groff -ww -man -z "$page" 2>&1) || fail "groff failed on $page: $warnings"
    [[ -z "$warnings" ]] || fail "groff warns on $page: $warnings"
done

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
# The README and the manual mend a header with CR LF line ends in one command; the frame it
# makes is the example frame again, and the README's od line is what od shows of the bad one.
fix=$(grep -m1 -F "{ printf 'P5\n64 48\n65535\n';" "$src/README.md") || fail "the README has no command that mends a CR LF header"
grep -qxF -- "$fix" <<<"$manual" || fail "the manual lacks the README's mending command: $fix"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{ printf 'P5\r\n64 48\r\n65535\r\n'; tail -c $((64 * 48 * 2)) "$src/examples/bias_1.pgm"; } >"$tmp/frame.pgm"
(cd "$tmp" && bash -c "$fix") || fail "the mending command failed: $fix"
cmp -s "$tmp/fixed.pgm" "$src/examples/bias_1.pgm" || fail "the mending command does not give the frame back"
shown=$(head -c 24 "$tmp/frame.pgm" | od -c | head -n1)
grep -qxF -- "# $shown" "$src/README.md" || fail "the README does not show od's line: $shown"
echo "docs: ok"
