#!/bin/bash
# Updates of an empty directory through a latency relay of our own: the
# library with kept-alive connections and parallel payloads against curl -K
# (one process, one kept-alive connection) and curl -K --parallel, each tool
# run followed by gzip -d and md5sum -c of the same files, as in the update
# row of update_bench.sh.
#
#   bench/relay_bench.sh [BUILD_DIR] [RUNS] [FILES] [TOTAL_MIB] [PARALLEL] [DELAY_MS]
#
# BUILD_DIR holds bench/update_bench and bench/relay (a Release build; its
# tools/updctl is run too when it offers --parallel). RUNS rounds
# alternate the clients (default 3); FILES files of about TOTAL_MIB MiB
# (default 1000 files, 8 MiB) made by make_tree.py; PARALLEL payloads at once
# for the library and curl --parallel-max (default 8); DELAY_MS one way
# (default 10: a 20 ms round trip, and a new connection costs one more round
# trip for its handshake). RELAY_SEQUENTIAL=0 leaves out the library's
# sequential run (kept-alive, one payload at a time), which takes as long as
# sequential curl: with 10,000 files a round takes minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"
: "${TMPDIR:=/dev/shm}"
export TMPDIR

runs=${2:-3}
files=${3:-1000}
total_mib=${4:-8}
parallel=${5:-8}
delay_ms=${6:-10}
sequential=${RELAY_SEQUENTIAL:-1}
bench_setup update_bench "${1:-}"
build=$(dirname "$(dirname "$client")")
relay=$build/bench/relay
[ -x "$relay" ] || { echo "missing $relay: build target relay first" >&2; exit 1; }
updctl=$build/tools/updctl
if [ -x "$updctl" ] && "$updctl" update --help 2>&1 | grep -q -e '--parallel'; then
  use_updctl=1
else
  use_updctl=0
  echo "note: $updctl offers no --parallel; its run is left out" >&2
fi

RELAY_PID=
relay_cleanup() {
  if [ -n "$RELAY_PID" ] && kill -0 "$RELAY_PID" 2>/dev/null; then
    kill -TERM "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
  fi
  bench_cleanup
}
trap relay_cleanup EXIT INT TERM
mkdir -p "$work/nginx"

echo "making $files files, about $total_mib MiB ..." >&2
python3 "$here/make_tree.py" "$work/src" "$work/server" "$files" "$total_mib"
bench_start_nginx "$work/nginx" "$work/server"

"$relay" "$delay_ms" "$NGINX_PORT" > "$work/relay.port" 2> "$work/relay.log" &
RELAY_PID=$!
for _ in $(seq 1 500); do
  [ -s "$work/relay.port" ] && break
  kill -0 "$RELAY_PID" 2>/dev/null || break
  sleep 0.01
done
[ -s "$work/relay.port" ] || { echo "the relay did not start:" >&2; cat "$work/relay.log" >&2; exit 1; }
base="http://127.0.0.1:$(head -n 1 "$work/relay.port")/"

# The relay's delays as a client sees them: a new connection's first answer
# after two round trips, the next request on it after one.
answers=$(curl -s --fail -o /dev/null -o /dev/null -w '%{time_starttransfer} ' "${base}versions.dat" "${base}versions.dat") ||
  { echo "curl found no index through the relay" >&2; exit 1; }
read -r first next <<< "$answers"
echo "relay: one way $delay_ms ms; first answer on a new connection after $first s, the next on it after $next s"
awk -v n="$next" -v d="$delay_ms" 'BEGIN { exit !(n >= 2 * d / 1000) }' ||
  { echo "the relay answered in $next s, faster than its round trip of $((2 * delay_ms)) ms" >&2; exit 1; }

# curl's list of all payloads.
awk -v base="$base" -v dir="$work/tools" \
  '$1 == "+" { printf "url = \"%skiv/%s.gzip\"\noutput = \"%s/%s.gzip\"\n", base, $3, dir, $3 }' \
  "$work/server/versions.dat" > "$work/curl.cfg"

connections() { grep -c '^connection' "$work/relay.log" || true; }

# lib_run TIMES_FILE CMD...: one update of an empty directory by CMD, checked.
lib_run() {
  local times=$1 before
  shift
  rm -rf "$work/local"
  mkdir -p "$work/local"
  sync
  before=$(connections)
  bench_timed "$times" "$@" > "$work/lib.out" 2>&1 || { echo "update failed: $(tail -n 5 "$work/lib.out")" >&2; exit 1; }
  echo $(($(connections) - before)) >> "$times.conns"
  cp "$work/src/sums.md5" "$work/local/"
  (cd "$work/local" && md5sum -c --quiet sums.md5) || { echo "updated tree differs" >&2; exit 1; }
  rm -rf "$work/local"
}

# tools_run TIMES_FILE CURL_OPTION...: curl -K, gzip -d and md5sum -c.
tools_run() {
  local times=$1 before
  shift
  rm -rf "$work/tools"
  mkdir -p "$work/tools"
  cp "$work/src/sums.md5" "$work/tools/"
  sync
  before=$(connections)
  bench_timed "$times" bash -c '
    set -e
    cd "$1"
    cfg=$2 err=$3
    shift 3
    # curl 7.88 draws its --parallel meter even with -s: kept out of sight.
    curl -s --fail "$@" -K "$cfg" 2> "$err" || { cat "$err" >&2; exit 1; }
    find . -name "*.gzip" -print0 | xargs -0 gzip -d -S .gzip
    md5sum -c --quiet sums.md5' _ "$work/tools" "$work/curl.cfg" "$work/curl.err" "$@" || { echo "curl + gzip + md5sum failed" >&2; exit 1; }
  echo $(($(connections) - before)) >> "$times.conns"
  rm -rf "$work/tools"
}

for f in lib_par lib_seq updctl curl_seq curl_par; do : > "$work/$f.times"; : > "$work/$f.times.conns"; done
for round in $(seq 1 "$runs"); do
  echo "round $round of $runs ..." >&2
  lib_run "$work/lib_par.times" "$client" --keep-alive --parallel "$parallel" update "$base" "$work/local/"
  tools_run "$work/curl_seq.times"
  [ "$use_updctl" -eq 1 ] && lib_run "$work/updctl.times" "$updctl" update --remote "$base" --local "$work/local" \
    --parallel "$parallel"
  tools_run "$work/curl_par.times" --parallel --parallel-max "$parallel"
  [ "$sequential" -eq 1 ] && lib_run "$work/lib_seq.times" "$client" --keep-alive update "$base" "$work/local/"
done

per_run() { awk '{ printf "%s ", $1 }' "$1"; }
conns() { tr '\n' ' ' < "$1.conns"; }
echo "$(bench_count "$files") files, $(du -sm "$work/src" | cut -f1) MiB, payloads $(du -sm "$work/server" | cut -f1) MiB, through the relay to nginx on 127.0.0.1; $runs rounds; nproc $(nproc)"
echo "seconds per run / connections per run:"
echo "  update_bench --keep-alive --parallel $parallel: $(per_run "$work/lib_par.times")/ $(conns "$work/lib_par.times")"
[ "$sequential" -eq 1 ] && echo "  update_bench --keep-alive:                $(per_run "$work/lib_seq.times")/ $(conns "$work/lib_seq.times")"
[ "$use_updctl" -eq 1 ] && echo "  updctl update --parallel $parallel:            $(per_run "$work/updctl.times")/ $(conns "$work/updctl.times")"
echo "  curl -K:                                  $(per_run "$work/curl_seq.times")/ $(conns "$work/curl_seq.times")"
echo "  curl -K --parallel --parallel-max $parallel:     $(per_run "$work/curl_par.times")/ $(conns "$work/curl_par.times")"
echo

n=$(bench_count "$files")
rtt=$((2 * delay_ms))
tools="\`gzip -d\` + \`md5sum -c\`"
bench_table_head
bench_row "update of $n small files through a $rtt ms relay: libupd (keep-alive, $parallel parallel) / \`curl -K\` (sequential, keep-alive) + $tools" \
  "$work/lib_par.times" "$work/curl_seq.times"
bench_row "same: libupd (keep-alive, $parallel parallel) / \`curl -K --parallel --parallel-max $parallel\` + $tools" \
  "$work/lib_par.times" "$work/curl_par.times"
[ "$use_updctl" -eq 1 ] && bench_row "same: \`updctl update --parallel $parallel\` / \`curl -K\` (sequential, keep-alive) + $tools" \
  "$work/updctl.times" "$work/curl_seq.times"
[ "$sequential" -eq 1 ] && bench_row "same: libupd (keep-alive, one payload at a time) / \`curl -K\` (sequential, keep-alive) + $tools" \
  "$work/lib_seq.times" "$work/curl_seq.times"
exit 0
