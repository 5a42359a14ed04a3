#!/bin/bash
# httpgetfile against curl on one large file served by nginx on loopback.
#
#   bench/download_bench.sh [BUILD_DIR] [RUNS] [SIZE_MIB]
#
# BUILD_DIR holds bench/httpget_bench (a Release build); RUNS transfers of each
# tool alternate (default 5); the file is SIZE_MIB MiB (default 1024). A second,
# small file (1/16 of the size) shows whether peak memory grows with file size.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"

runs=${2:-5}
size_mib=${3:-1024}
bench_setup httpget_bench "${1:-}"
mkdir -p "$work/www" "$work/nginx" "$work/out"

small_mib=$(( size_mib / 16 > 0 ? size_mib / 16 : 1 ))
head -c $(( size_mib << 20 )) /dev/urandom > "$work/www/big.bin"
head -c $(( small_mib << 20 )) /dev/urandom > "$work/www/small.bin"
want_md5=$(md5sum < "$work/www/big.bin" | cut -d' ' -f1)
bytes=$(( size_mib << 20 ))

bench_start_nginx "$work/nginx" "$work/www"
url="http://127.0.0.1:$NGINX_PORT/big.bin"
small_url="http://127.0.0.1:$NGINX_PORT/small.bin"
out=$work/out/file

# Warm the page cache once.
curl -s -o /dev/null "$url"

: > "$work/lib.times"
: > "$work/curl.times"
for i in $(seq 1 "$runs"); do
  rm -f "$out"
  bench_timed "$work/lib.times" "$client" "$url" "$out" > /dev/null
  [ "$(stat -c %s "$out")" -eq "$bytes" ] || { echo "httpgetfile: wrong size" >&2; exit 1; }
  [ "$i" -eq 1 ] && { [ "$(md5sum < "$out" | cut -d' ' -f1)" = "$want_md5" ] || { echo "httpgetfile: wrong data" >&2; exit 1; }; }
  rm -f "$out"
  bench_timed "$work/curl.times" curl -s -o "$out" "$url"
  [ "$(stat -c %s "$out")" -eq "$bytes" ] || { echo "curl: wrong size" >&2; exit 1; }
done
rm -f "$out"
: > "$work/lib_small.times"
: > "$work/curl_small.times"
bench_timed "$work/lib_small.times" "$client" "$small_url" "$out" > /dev/null
rm -f "$out"
bench_timed "$work/curl_small.times" curl -s -o "$out" "$small_url"
rm -f "$out"

mibps() { awk -v m="$size_mib" '{ printf "%.1f\n", m / ($1 > 0 ? $1 : 0.001) }'; }
lib_rate=$(mibps < "$work/lib.times" | bench_median)
curl_rate=$(mibps < "$work/curl.times" | bench_median)
lib_rss=$(bench_max_rss "$work/lib.times")
curl_rss=$(bench_max_rss "$work/curl.times")
lib_small_rss=$(bench_max_rss "$work/lib_small.times")
curl_small_rss=$(bench_max_rss "$work/curl_small.times")

echo "download of ${size_mib} MiB from nginx on 127.0.0.1, $runs runs each, nproc $(nproc)"
printf '%-12s %14s %18s %18s\n' tool "median MiB/s" "peak RSS KiB" "RSS ${small_mib} MiB"
printf '%-12s %14s %18s %18s\n' httpgetfile "$lib_rate" "$lib_rss" "$lib_small_rss"
printf '%-12s %14s %18s %18s\n' curl "$curl_rate" "$curl_rss" "$curl_small_rss"
awk -v a="$lib_rate" -v b="$curl_rate" 'BEGIN { printf "throughput ratio httpgetfile/curl: %.3f (target >= 0.9)\n", a / b }'
echo "seconds per run (httpgetfile): $(awk '{ printf "%s ", $1 }' "$work/lib.times")"
echo "seconds per run (curl):        $(awk '{ printf "%s ", $1 }' "$work/curl.times")"
