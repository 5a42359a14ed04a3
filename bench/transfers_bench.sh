#!/bin/bash
# Many separate small transfers: httpgetfile once per file, one after the
# other in one process, against one curl -K process fetching the same list
# over its kept-alive connection; nginx on loopback, targets in TMPDIR.
#
#   bench/transfers_bench.sh [BUILD_DIR] [RUNS] [FILES] [TOTAL_MIB]
#
# BUILD_DIR holds bench/httpget_bench (a Release build); RUNS of each tool
# alternate (default 5); FILES files of about TOTAL_MIB MiB in all (default
# 10000 files, 80 MiB), made by make_tree.py. httpgetfile alone keeps no
# connection, so each of its transfers opens one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"
: "${TMPDIR:=/dev/shm}"
export TMPDIR

runs=${2:-5}
files=${3:-10000}
total_mib=${4:-80}
bench_setup httpget_bench "${1:-}"
mkdir -p "$work/nginx"

echo "making $files files, about $total_mib MiB ..." >&2
python3 "$here/make_tree.py" "$work/www" "$work/payloads" "$files" "$total_mib"
rm -rf "$work/payloads"
bench_start_nginx "$work/nginx" "$work/www"
base="http://127.0.0.1:$NGINX_PORT"

# The same files to the same targets for both tools.
awk -v base="$base" -v dir="$work/out" '{ printf "%s/%s %s/%s\n", base, $2, dir, $2 }' "$work/www/sums.md5" > "$work/list"
awk -v base="$base" -v dir="$work/out" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", base, $2, dir, $2 }' \
  "$work/www/sums.md5" > "$work/curl.cfg"

# The whole list arrived, byte for byte.
check_out() {
  local who=$1
  [ "$(find "$work/out" -type f | wc -l)" -eq "$files" ] || { echo "$who: not every file arrived" >&2; exit 1; }
  (cd "$work/out" && md5sum -c --quiet "$work/www/sums.md5") || { echo "$who: a file differs" >&2; exit 1; }
}

cat "$work/www"/*.bin > /dev/null
: > "$work/lib.times"
: > "$work/curl.times"
for i in $(seq 1 "$runs"); do
  rm -rf "$work/out" && mkdir "$work/out"
  bench_timed "$work/lib.times" "$client" -l "$work/list" > "$work/lib.out" ||
    { echo "httpget_bench failed: $(cat "$work/lib.out")" >&2; exit 1; }
  [ "$i" -eq 1 ] && check_out httpgetfile
  rm -rf "$work/out" && mkdir "$work/out"
  bench_timed "$work/curl.times" curl -s --fail -K "$work/curl.cfg" || { echo "curl failed" >&2; exit 1; }
  [ "$i" -eq 1 ] && check_out curl
done
rm -rf "$work/out"

echo "$files separate transfers, $(du -sm "$work/www" | cut -f1) MiB, from nginx on 127.0.0.1; $runs runs each; nproc $(nproc)"
echo "seconds per run (httpgetfile each): $(awk '{ printf "%s ", $1 }' "$work/lib.times")"
echo "seconds per run (curl -K):          $(awk '{ printf "%s ", $1 }' "$work/curl.times")"
echo
bench_table_head
bench_row "$(bench_count "$files") separate small transfers: \`httpgetfile\` each / \`curl -K\` (keep-alive)" "$work/lib.times" "$work/curl.times"
bench_rss_row "peak RSS of those transfers" "$work/lib.times" "$work/curl.times"
