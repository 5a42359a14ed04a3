#!/usr/bin/env bash
# Runs the copy-relocation host after checking that it really holds copies
# of the library's data objects: otherwise it would read the library's
# originals and prove nothing.
set -euo pipefail
host=$1
relocs=$(readelf -rW "$host") || { echo "copy relocations: readelf cannot read $host" >&2; exit 1; }
missing=()
# month, wkday, weekday, CBase64::m_nMask, CBase64::m_sBase64Alphabet,
# CBase64's type information, and the written objects of the host-name
# cache.
for symbol in month wkday weekday _ZN7CBase647m_nMaskE _ZN7CBase6417m_sBase64AlphabetE _ZTI7CBase64 \
              hent_data hent_name hent_alias hent_aliases hent_addr hent_addr_list resolv; do
    grep -Eq "R_(X86_64|386)_COPY +[0-9a-f]+ +$symbol(@|\$| )" <<<"$relocs" || missing+=("$symbol")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "copy relocations: $host has no copy of: ${missing[*]}" >&2
    grep -E '_COPY' <<<"$relocs" >&2 || true
    exit 1
fi
exec "$host"
