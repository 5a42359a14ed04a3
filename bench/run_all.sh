#!/bin/bash
# Every benchmark, one after the other, and the one table of their rows.
#
#   bench/run_all.sh BUILD_DIR [--quick] [--runs N] [--log DIR]
#
# BUILD_DIR is a Release build with -DUPD_BENCH=ON (bench/ and tools/ built).
# Each script alternates libupd and the standard tool on the same data in
# TMPDIR (default /dev/shm) and ends with markdown rows, ratio = libupd /
# tool (below 1: libupd takes less).  This prints those rows as one table,
# the row of memory per listed file (from the checks of the two small-file
# trees), and the machine and command it was measured with.
#
# --quick  small sizes and one run each: a smoke run of every script, its
#          figures mean nothing.
# --runs N the alternating runs of each script (default: each script's own).
# --log    keep each script's whole output in DIR (default: a temporary
#          directory, removed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage() { echo "usage: $0 BUILD_DIR [--quick] [--runs N] [--log DIR]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
quick=0 runs="" log=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
    --log) [ $# -ge 2 ] || usage; log=$2; shift ;;
    *) usage ;;
  esac
  shift
done
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then TMPDIR=/dev/shm; fi
export TMPDIR=${TMPDIR:-/tmp}
for program in httpget_bench update_bench; do
  [ -x "$build/bench/$program" ] || { echo "missing $build/bench/$program: configure with -DUPD_BENCH=ON and build" >&2; exit 1; }
done
if [ -z "$log" ]; then
  log=$(mktemp -d "$TMPDIR/run_all.XXXXXX")
  trap 'rm -rf "$log"' EXIT
else
  mkdir -p "$log"
fi

# The jobs: "name|script|runs|arguments after BUILD_DIR RUNS|environment".
# An empty runs field takes --runs, or else leaves the script's own default
# (they read ${2:-N}).  The update of 10,000 files through the relay makes
# one round only: sequential curl alone takes 10,000 round trips of 20 ms.
runs_arg=$runs
[ "$quick" = 1 ] && runs_arg=${runs:-1}
if [ "$quick" = 1 ]; then
  jobs=(
    "download|download_bench.sh||64|"
    "transfers|transfers_bench.sh||300 3|"
    "relay|relay_bench.sh||100 1|RELAY_SEQUENTIAL=0"
    "update-1g|update_bench.sh||500 32|"
    "update-small|update_bench.sh||500 4|BENCH_CHECK_THREADS=1 4"
    "update-many|update_bench.sh||2500 20|BENCH_CHECK_THREADS=1 4"
  )
else
  jobs=(
    "download|download_bench.sh||1024|"
    "transfers|transfers_bench.sh||10000 80|"
    "relay|relay_bench.sh||1000 8|"
    "relay-10k|relay_bench.sh|1|10000 80|RELAY_SEQUENTIAL=0"
    "update-1g|update_bench.sh||10000 1024|"
    "update-small|update_bench.sh||10000 80|BENCH_CHECK_THREADS=1 4"
    "update-many|update_bench.sh||50000 400|BENCH_CHECK_THREADS=1 4"
  )
fi

# The commit measured: the source as the run starts (the build should be of it).
commit=$(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo unknown)
if ! git -C "$here/.." diff --quiet HEAD -- src include 2>/dev/null; then commit="$commit (with local changes)"; fi

failed=()
for job in "${jobs[@]}"; do
  IFS='|' read -r name script job_runs args environment <<< "$job"
  job_runs=${job_runs:-$runs_arg}
  # shellcheck disable=SC2206
  extra=($args)
  echo "== $name: $script ${job_runs:-(default runs)} $args${environment:+ ($environment)}" >&2
  started=$EPOCHREALTIME
  cmd=(bash "$here/$script" "$build" "$job_runs" "${extra[@]}")
  if env ${environment:+"$environment"} "${cmd[@]}" > "$log/$name.log" 2>&1; then
    awk -v s="$started" -v e="$EPOCHREALTIME" -v n="$name" 'BEGIN { printf "   %s done in %.0f s\n", n, e - s }' >&2
  else
    echo "FAILED: $name ($script); the end of its output:" >&2
    tail -n 20 "$log/$name.log" >&2
    failed+=("$name")
  fi
done

# Memory per listed file: the peak RSS of the check of 50,000 files less that of 10,000, per file.
per_file_row() {
  local small many
  small=$(sed -n 's/^check_rss files=\([0-9]*\) kib=\([0-9]*\)$/\1 \2/p' "$log/update-small.log" 2>/dev/null | head -n 1)
  many=$(sed -n 's/^check_rss files=\([0-9]*\) kib=\([0-9]*\)$/\1 \2/p' "$log/update-many.log" 2>/dev/null | head -n 1)
  [ -n "$small" ] && [ -n "$many" ] || return 0
  awk -v a="$small" -v b="$many" '
    function count(n, t) { t = sprintf("%d", n); while (t ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", t); return t }
    BEGIN {
      split(a, s, " "); split(b, m, " ")
      if (m[1] <= s[1]) exit
      printf "| memory per listed file: peak RSS of the check, %s files less %s files, per file | %.0f B | — | — |\n",
        count(m[1]), count(s[1]), (m[2] - s[2]) * 1024 / (m[1] - s[1])
    }'
}

echo
echo "| work | libupd | peer | ratio |"
echo "|---|---|---|---|"
for job in "${jobs[@]}"; do
  name=${job%%|*}
  [ -f "$log/$name.log" ] || continue
  grep '^| ' "$log/$name.log" | grep -v -e '^| work |' || true
done
per_file_row
echo
echo "Measured with \`bench/run_all.sh BUILD_DIR$([ "$quick" = 1 ] && echo " --quick")${runs:+ --runs $runs}\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit;"
echo "$(nproc) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), load average at the end $(cut -d' ' -f1-3 /proc/loadavg); TMPDIR $TMPDIR."
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (their whole output: $log, kept)" >&2
  trap - EXIT
  exit 1
fi
