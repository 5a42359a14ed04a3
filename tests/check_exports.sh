#!/usr/bin/env bash
# Compares the names that libupd.so exports with the list of the public
# interface: no name may be missing and none may leak.
set -euo pipefail
lib=$1
expected=$2
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
nm -D --defined-only "$lib" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' \
    | sed -E 's/@.*//' | c++filt | sed -E 's/\(.*//' | LC_ALL=C sort -u > "$actual"
if ! diff -u "$expected" "$actual"; then
    echo "exports: the dynamic symbol table differs from $expected (- missing, + leaked)" >&2
    exit 1
fi
echo "exports: $(wc -l < "$actual") names, as expected"
