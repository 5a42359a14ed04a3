#!/usr/bin/env bash
# Checks that every C and C++ source in the repository has the layout of
# .clang-format.  With --fix, rewrites the files that differ instead.
# Exits non-zero, naming the files, when any file differs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The layout is pinned to one formatter version: another version lays out
# a few constructs differently.
formatter=$(command -v clang-format-14 || true)
if [ -z "$formatter" ]; then
    echo "check-format: clang-format-14 is not installed (apt-get install clang-format-14)" >&2
    exit 2
fi

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    "$formatter" -i "${files[@]}"
    exit 0
fi

bad=()
for f in "${files[@]}"; do
    if ! "$formatter" --dry-run -Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ "${#bad[@]}" -ne 0 ]; then
    echo "check-format: ${#bad[@]} file(s) differ from .clang-format (run scripts/check-format.sh --fix):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
