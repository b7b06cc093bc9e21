#!/usr/bin/env bash
# Fails, naming each file, when a tracked C++ file differs from what clang-format makes of it
# with the project's .clang-format. The formatter is Debian 12's, clang-format 14: another
# release may lay out the same code differently. Mend with: clang-format-14 -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo ".ci/format.sh: $format is missing (apt-get install clang-format-14)" >&2; exit 2; }

differ=()
while IFS= read -r -d '' file; do
    "$format" --style=file "$file" | cmp -s - "$file" || differ+=("$file")
done < <(git ls-files -z -- '*.cpp' '*.h' '*.cpp.in')
if ((${#differ[@]} > 0)); then
    echo "Not as $format lays them out:" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
fi
