#!/usr/bin/env bash
# Which of the library's own exported names its dynamic relocations name,
# that is which of its uses of them the dynamic linker binds at load time:
# exactly the data objects it writes for the host to read (in .data or
# .bss), whose one copy may have moved into the host.  Every other use was
# bound to the library's definition when it was linked, so nothing a host
# defines can take its place.
set -euo pipefail
lib=$1
fail() { echo "self binding: $*" >&2; exit 1; }
defined=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $8 != "" {print $8}' | sed 's/@.*//' | sort -u)
[ -n "$defined" ] || fail "$lib exports nothing"
written=$(objdump -T "$lib" | grep -E ' DO (\.data|\.bss)[[:space:]]' | awk '{print $NF}' | sort -u)
# Relocation lines: offset, info, type, symbol value, symbol name (absent
# for relative relocations).
used=$(readelf -rW "$lib" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 5 {print $5}' | sed 's/@.*//' | sort -u)
[ -n "$used" ] || fail "$lib has no symbol relocations at all"
own=$(comm -12 <(echo "$defined") <(echo "$used"))
late=$(comm -23 <(echo "$own") <(echo "$written"))
[ -z "$late" ] || fail "$lib reaches these exported names through the dynamic symbol table: $(c++filt <<<"$late" | tr '\n' ' ')"
early=$(comm -13 <(echo "$own") <(echo "$written"))
[ -z "$early" ] || fail "$lib binds its uses of the objects it writes for the host to its own copy (a host's copy would never change): $(tr '\n' ' ' <<<"$early")"
echo "self binding: $(wc -l <<<"$defined") exported names; only the written objects $(tr '\n' ' ' <<<"$written")are bound at load time"
