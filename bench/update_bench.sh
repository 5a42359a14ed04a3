#!/bin/bash
# The update engine against the standard tools on a tree of many files.
#
#   bench/update_bench.sh [BUILD_DIR] [RUNS] [FILES] [TOTAL_MIB]
#
# (a) UpdCheck of an unchanged tree against md5sum -c over the same files;
# (b) a full update of an empty directory from nginx on loopback against
#     curl (one process, all URLs) + gzip -d + md5sum -c doing the same work.
# Runs alternate (default 3 each); defaults: 10000 files, 1024 MiB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"

runs=${2:-3}
files=${3:-10000}
total_mib=${4:-1024}
bench_setup update_bench "${1:-}"
mkdir -p "$work/nginx"

echo "making $files files, about $total_mib MiB ..." >&2
python3 "$here/make_tree.py" "$work/src" "$work/server" "$files" "$total_mib"
bench_start_nginx "$work/nginx" "$work/server"
base="http://127.0.0.1:$NGINX_PORT/"

# curl's list of all payloads, fetched by one process over one connection.
awk -v base="$base" -v dir="$work/tools" \
  '$1 == "+" { printf "url = \"%skiv/%s.gzip\"\noutput = \"%s/%s.gzip\"\n", base, $3, dir, $3 }' \
  "$work/server/versions.dat" > "$work/curl.cfg"

# ---- (a) check of an unchanged tree ----
cat "$work/src"/*.bin > /dev/null  # page cache warm for both
: > "$work/check_lib.times"
: > "$work/check_md5.times"
for _ in $(seq 1 "$runs"); do
  bench_timed "$work/check_lib.times" "$client" check "$base" "$work/src/" > "$work/check.out"
  grep -q "check=1 listed=0" "$work/check.out" || { echo "UpdCheck found changes: $(cat "$work/check.out")" >&2; exit 1; }
  (cd "$work/src" && bench_timed "$work/check_md5.times" md5sum -c --quiet sums.md5)
done

# ---- (b) full update from the server ----
: > "$work/update_lib.times"
: > "$work/update_tools.times"
for _ in $(seq 1 "$runs"); do
  rm -rf "$work/local" "$work/tools"
  mkdir -p "$work/local" "$work/tools"
  sync
  bench_timed "$work/update_lib.times" "$client" update "$base" "$work/local/" > "$work/update.out"
  grep -q "run=0" "$work/update.out" || { echo "update failed: $(cat "$work/update.out")" >&2; exit 1; }
  cp "$work/src/sums.md5" "$work/local/"
  (cd "$work/local" && md5sum -c --quiet sums.md5) || { echo "updated tree differs" >&2; exit 1; }
  rm -rf "$work/local"
  sync
  cp "$work/src/sums.md5" "$work/tools/"
  bench_timed "$work/update_tools.times" bash -c '
    set -e
    cd "$1"
    curl -s --fail -K "$2"
    find . -name "*.gzip" -print0 | xargs -0 gzip -d -S .gzip
    md5sum -c --quiet sums.md5' _ "$work/tools" "$work/curl.cfg"
  rm -rf "$work/tools"
done

c_lib=$(bench_median_seconds "$work/check_lib.times"); c_md5=$(bench_median_seconds "$work/check_md5.times")
u_lib=$(bench_median_seconds "$work/update_lib.times"); u_tools=$(bench_median_seconds "$work/update_tools.times")

echo "tree: $files files, $(du -sm "$work/src" | cut -f1) MiB; server payloads $(du -sm "$work/server" | cut -f1) MiB; $runs runs each; nproc $(nproc)"
printf '%-34s %12s %14s\n' "" "median s" "peak RSS KiB"
printf '%-34s %12s %14s\n' "(a) UpdCheck, unchanged tree" "$c_lib" "$(bench_max_rss "$work/check_lib.times")"
printf '%-34s %12s %14s\n' "(a) md5sum -c" "$c_md5" "$(bench_max_rss "$work/check_md5.times")"
printf '%-34s %12s %14s\n' "(b) UpdCheck + UpdRun, full" "$u_lib" "$(bench_max_rss "$work/update_lib.times")"
printf '%-34s %12s %14s\n' "(b) curl + gzip -d + md5sum -c" "$u_tools" "$(bench_max_rss "$work/update_tools.times")"
awk -v a="$c_lib" -v b="$c_md5" 'BEGIN { printf "(a) speed ratio UpdCheck/md5sum: %.3f (target >= 0.95)\n", b / a }'
awk -v a="$u_lib" -v b="$u_tools" 'BEGIN { printf "(b) time ratio update/tools: %.3f (target <= 1.1)\n", a / b }'
