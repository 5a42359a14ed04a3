#!/bin/bash
# httpgetfile against curl on one large file served by nginx on loopback.
#
#   bench/download_bench.sh [BUILD_DIR] [RUNS] [SIZE_MIB]
#
# BUILD_DIR holds bench/httpget_bench (a Release build); RUNS transfers of each
# tool alternate (default 5); the file is SIZE_MIB MiB (default 1024). A second,
# small file (1/16 of the size) shows whether peak memory grows with file size.
# The same file is then fetched over HTTPS from the same nginx by both tools,
# with the protocol, cipher suite and group forced alike on both sides (a CA
# and a server certificate for 127.0.0.1 are made with the openssl command).
#
# It ends with the rows of the performance table (median seconds, peak RSS,
# ratio = httpgetfile / curl).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"
: "${TMPDIR:=/dev/shm}"
export TMPDIR

runs=${2:-5}
size_mib=${3:-1024}
bench_setup httpget_bench "${1:-}"
mkdir -p "$work/www" "$work/nginx" "$work/out"

small_mib=$(( size_mib / 16 > 0 ? size_mib / 16 : 1 ))
head -c $(( size_mib << 20 )) /dev/urandom > "$work/www/big.bin"
head -c $(( small_mib << 20 )) /dev/urandom > "$work/www/small.bin"
want_md5=$(md5sum < "$work/www/big.bin" | cut -d' ' -f1)
bytes=$(( size_mib << 20 ))

# A private CA and a server certificate signed by it (P-256 keys).
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" \
  -days 2 -subj /CN=bench-ca -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2> "$pki/log" ||
  { cat "$pki/log" >&2; exit 1; }
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/server.key" -out "$pki/server.csr" \
  -subj /CN=127.0.0.1 2>> "$pki/log" || { cat "$pki/log" >&2; exit 1; }
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext" -out "$pki/server.pem" 2>> "$pki/log" || { cat "$pki/log" >&2; exit 1; }

bench_start_nginx "$work/nginx" "$work/www" "$pki/server.pem" "$pki/server.key"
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
echo "seconds per run (httpgetfile): $(awk '{ printf "%s ", $1 }' "$work/lib.times")"
echo "seconds per run (curl):        $(awk '{ printf "%s ", $1 }' "$work/curl.times")"

# The same over HTTPS: TLS 1.3 with one cipher suite and one group, forced
# on nginx's side and on curl's; both verify the server against the CA.
tls_url="https://127.0.0.1:$NGINX_TLS_PORT/big.bin"
curl_tls=(curl -s --tlsv1.3 --tls13-ciphers "$BENCH_TLS_CIPHER" --curves "$BENCH_TLS_GROUP" --cacert "$pki/ca.pem")
"${curl_tls[@]}" -o /dev/null "$tls_url"
: > "$work/lib_tls.times"
: > "$work/curl_tls.times"
for i in $(seq 1 "$runs"); do
  rm -f "$out"
  bench_timed "$work/lib_tls.times" "$client" "$tls_url" "$out" "$pki/ca.pem" > /dev/null
  [ "$(stat -c %s "$out")" -eq "$bytes" ] || { echo "httpgetfile over TLS: wrong size" >&2; exit 1; }
  [ "$i" -eq 1 ] && { [ "$(md5sum < "$out" | cut -d' ' -f1)" = "$want_md5" ] || { echo "httpgetfile over TLS: wrong data" >&2; exit 1; }; }
  rm -f "$out"
  bench_timed "$work/curl_tls.times" "${curl_tls[@]}" -o "$out" "$tls_url"
  [ "$(stat -c %s "$out")" -eq "$bytes" ] || { echo "curl over TLS: wrong size" >&2; exit 1; }
done
rm -f "$out"
# Every transfer ran the protocol and cipher suite asked for.
if [ ! -s "$work/nginx/tls.log" ] || grep -v -x "TLSv1.3 $BENCH_TLS_CIPHER" "$work/nginx/tls.log" > /dev/null; then
  echo "a TLS transfer ran another protocol or cipher suite:" >&2
  sort "$work/nginx/tls.log" | uniq -c >&2
  exit 1
fi
lib_tls_rate=$(mibps < "$work/lib_tls.times" | bench_median)
curl_tls_rate=$(mibps < "$work/curl_tls.times" | bench_median)
echo
echo "the same over HTTPS: TLS 1.3, $BENCH_TLS_CIPHER, $BENCH_TLS_GROUP, $runs runs each"
printf '%-12s %14s %18s\n' tool "median MiB/s" "peak RSS KiB"
printf '%-12s %14s %18s\n' httpgetfile "$lib_tls_rate" "$(bench_max_rss "$work/lib_tls.times")"
printf '%-12s %14s %18s\n' curl "$curl_tls_rate" "$(bench_max_rss "$work/curl_tls.times")"
echo "seconds per run (httpgetfile, HTTPS): $(awk '{ printf "%s ", $1 }' "$work/lib_tls.times")"
echo "seconds per run (curl, HTTPS):        $(awk '{ printf "%s ", $1 }' "$work/curl_tls.times")"

# The rows of the performance table.
echo
bench_table_head
bench_row "one $size_mib MiB download: \`httpgetfile\` / \`curl -s -o\`" "$work/lib.times" "$work/curl.times"
bench_rss_row "peak RSS of that download" "$work/lib.times" "$work/curl.times"
bench_rss_row "peak RSS of a $small_mib MiB download" "$work/lib_small.times" "$work/curl_small.times"
bench_row "same over HTTPS (TLS 1.3, $BENCH_TLS_CIPHER): \`httpgetfile\` / \`curl -s -o\`" "$work/lib_tls.times" "$work/curl_tls.times"
bench_rss_row "peak RSS of the HTTPS download" "$work/lib_tls.times" "$work/curl_tls.times"
