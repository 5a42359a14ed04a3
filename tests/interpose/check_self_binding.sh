#!/usr/bin/env bash
# No dynamic relocation of the library names one of the library's own
# exported symbols: each such use was bound to the library's definition
# when it was linked, so nothing a host defines can take its place.
set -euo pipefail
lib=$1
defined=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $8 != "" {print $8}' | sed 's/@.*//' | sort -u)
[ -n "$defined" ] || { echo "self binding: $lib exports nothing" >&2; exit 1; }
# Relocation lines: offset, info, type, symbol value, symbol name (absent
# for relative relocations).
used=$(readelf -rW "$lib" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 5 {print $5}' | sed 's/@.*//' | sort -u)
[ -n "$used" ] || { echo "self binding: $lib has no symbol relocations at all" >&2; exit 1; }
own=$(comm -12 <(echo "$defined") <(echo "$used"))
if [ -n "$own" ]; then
    echo "self binding: $lib reaches its own exported names through the dynamic symbol table:" >&2
    c++filt <<<"$own" >&2
    exit 1
fi
echo "self binding: $(wc -l <<<"$defined") exported names, none used through the dynamic symbol table"
