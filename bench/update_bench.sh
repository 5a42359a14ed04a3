#!/bin/bash
# The update engine against the standard tools on a tree of many files.
#
#   bench/update_bench.sh [BUILD_DIR] [RUNS] [FILES] [TOTAL_MIB]
#
# (a) UpdCheck of an unchanged tree against md5sum -c over the same files,
#     with each count of hashing threads in BENCH_CHECK_THREADS (default
#     "1 2 4 8");
# (b) a full update of an empty directory from nginx on loopback against
#     curl -K (one process, all URLs, one kept-alive connection) + gzip -d +
#     md5sum -c doing the same work: with the library's defaults, with what
#     updctl sets (hashing threads min(4, CPUs), kept-alive connections), and
#     with that plus each count of parallel payloads in BENCH_PARALLEL
#     (default "8"), which is also set against curl -K --parallel with as many.
# Runs alternate, libupd then the tool (default 3 each); defaults: 10000
# files, 1024 MiB.  Ends with a markdown table, ratio = libupd / tool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"

runs=${2:-3}
files=${3:-10000}
total_mib=${4:-1024}
check_threads=${BENCH_CHECK_THREADS:-1 2 4 8}
parallel_counts=${BENCH_PARALLEL:-8}
cpus=$(nproc)
updctl_threads=$((cpus < 4 ? cpus : 4))
bench_setup update_bench "${1:-}"
mkdir -p "$work/nginx"

echo "making $files files, about $total_mib MiB ..." >&2
python3 "$here/make_tree.py" "$work/src" "$work/server" "$files" "$total_mib"
bench_start_nginx "$work/nginx" "$work/server"
base="http://127.0.0.1:$NGINX_PORT/"

# curl's list of all payloads, fetched by one process.
awk -v base="$base" -v dir="$work/tools" \
  '$1 == "+" { printf "url = \"%skiv/%s.gzip\"\noutput = \"%s/%s.gzip\"\n", base, $3, dir, $3 }' \
  "$work/server/versions.dat" > "$work/curl.cfg"

tree="$(bench_count "$files") files, $(awk '$1 == "+" { total += $4 } END { printf "%.0f", total / 1048576 }' "$work/server/versions.dat") MiB"

# ---- (a) check of an unchanged tree ----
find "$work/src" -name '*.bin' -exec cat {} + > /dev/null # page cache warm for both
for t in $check_threads; do : > "$work/check_lib_$t.times" && : > "$work/check_md5_$t.times"; done
for _ in $(seq 1 "$runs"); do
  for t in $check_threads; do
    bench_timed "$work/check_lib_$t.times" "$client" --hash-threads "$t" check "$base" "$work/src/" > "$work/check.out"
    grep -q "check=1 listed=0" "$work/check.out" ||
      { echo "UpdCheck found changes: $(cat "$work/check.out")" >&2; exit 1; }
    (cd "$work/src" && bench_timed "$work/check_md5_$t.times" md5sum -c --quiet sums.md5)
  done
done

# ---- (b) full update from the server ----
# lib_update NAME OPTIONS...: one timed update into an empty directory, then its tree checked.
lib_update() {
  local name=$1
  shift
  rm -rf "$work/local" && mkdir -p "$work/local"
  sync
  bench_timed "$work/update_lib_$name.times" "$client" "$@" update "$base" "$work/local/" > "$work/update.out"
  grep -q "run=0" "$work/update.out" || { echo "update ($name) failed: $(cat "$work/update.out")" >&2; exit 1; }
  cp "$work/src/sums.md5" "$work/local/"
  (cd "$work/local" && md5sum -c --quiet sums.md5) || { echo "updated tree ($name) differs" >&2; exit 1; }
  rm -rf "$work/local"
}
# tools_update NAME CURL_OPTIONS...: the same work by curl, gzip and md5sum.
tools_update() {
  local name=$1
  shift
  rm -rf "$work/tools" && mkdir -p "$work/tools"
  sync
  cp "$work/src/sums.md5" "$work/tools/"
  bench_timed "$work/update_tools_$name.times" bash -c '
    set -e
    dir=$1 cfg=$2
    shift 2
    cd "$dir"
    # curl 7.88 draws its --parallel meter even with -s: kept aside, shown on failure.
    curl -s -S --fail "$@" -K "$cfg" 2> ../curl.err || { cat ../curl.err >&2; exit 1; }
    find . -name "*.gzip" -print0 | xargs -0 gzip -d -S .gzip
    md5sum -c --quiet sums.md5' _ "$work/tools" "$work/curl.cfg" "$@"
  rm -rf "$work/tools"
}
updctl_options=(--hash-threads "$updctl_threads" --keep-alive)
for _ in $(seq 1 "$runs"); do
  lib_update defaults
  tools_update seq_defaults
  lib_update updctl "${updctl_options[@]}"
  tools_update seq_updctl
  for p in $parallel_counts; do
    lib_update "par$p" "${updctl_options[@]}" --parallel "$p"
    tools_update "seq_par$p"
    tools_update "par$p" --parallel --parallel-max "$p"
  done
done

echo "tree: $tree; server payloads $(du -sm "$work/server" | cut -f1) MiB; $runs runs each; nproc $cpus"
for t in $check_threads; do
  echo "seconds per run, check on $t thread(s): $(awk '{ printf "%s ", $1 }' "$work/check_lib_$t.times")/ md5sum: $(awk '{ printf "%s ", $1 }' "$work/check_md5_$t.times")"
done
# For the memory per listed file (run_all.sh compares two trees).
first_t=${check_threads%% *}
echo "check_rss files=$files kib=$(bench_max_rss "$work/check_lib_$first_t.times")"
echo
bench_table_head
for t in $check_threads; do
  threads="$t threads"
  [ "$t" = 1 ] && threads="1 thread"
  bench_row "check of an unchanged tree, $tree, $threads: \`UpdCheck\` / \`md5sum -c\`" \
    "$work/check_lib_$t.times" "$work/check_md5_$t.times"
done
bench_rss_row "peak RSS of that check, $tree, 1 thread / \`md5sum -c\`" \
  "$work/check_lib_$first_t.times" "$work/check_md5_$first_t.times"
tools="\`curl -K\` + \`gzip -d\` + \`md5sum -c\`"
bench_row "update into an empty directory, $tree, library defaults: \`UpdCheck\`+\`UpdRun\` / $tools" \
  "$work/update_lib_defaults.times" "$work/update_tools_seq_defaults.times"
bench_row "same, $updctl_threads hash threads, keep-alive (as updctl) / $tools" \
  "$work/update_lib_updctl.times" "$work/update_tools_seq_updctl.times"
for p in $parallel_counts; do
  bench_row "same, $updctl_threads hash threads, keep-alive, $p parallel / $tools" \
    "$work/update_lib_par$p.times" "$work/update_tools_seq_par$p.times"
  bench_row "same, $updctl_threads hash threads, keep-alive, $p parallel / \`curl -K --parallel-max $p\` + \`gzip -d\` + \`md5sum -c\`" \
    "$work/update_lib_par$p.times" "$work/update_tools_par$p.times"
done
bench_rss_row "peak RSS of the update, library defaults / $tools" \
  "$work/update_lib_defaults.times" "$work/update_tools_seq_defaults.times"
bench_rss_row "peak RSS of the update, as updctl / $tools" \
  "$work/update_lib_updctl.times" "$work/update_tools_seq_updctl.times"
for p in $parallel_counts; do
  bench_rss_row "peak RSS of the update, $p parallel / $tools" \
    "$work/update_lib_par$p.times" "$work/update_tools_seq_par$p.times"
done
