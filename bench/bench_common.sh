# Shared pieces of the benchmark scripts (sourced, not run).

# Data and targets in memory unless the caller says otherwise, so the disk
# under the tree measures neither side.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then TMPDIR=/dev/shm; fi
export TMPDIR=${TMPDIR:-/tmp}

# bench_setup PROGRAM [BUILD_DIR]: what every run needs before it starts.
# Sets `client` to BUILD_DIR/bench/PROGRAM (BUILD_DIR defaults to build/ at
# the top of the source tree) and fails when it is not built; makes sure
# /usr/bin/time is there; sets `work` to a fresh temporary directory (named
# after the script, readable by nginx's workers), removed together with a
# stopped nginx when the script ends.
bench_setup() {
  local program=$1 build=${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../build}
  client=$build/bench/$program
  [ -x "$client" ] || { echo "missing $client: build target $program first" >&2; exit 1; }
  bench_need_time
  work=$(mktemp -d "${TMPDIR:-/tmp}/$(basename "$0" .sh).XXXXXX")
  chmod 755 "$work"
  trap bench_cleanup EXIT INT TERM
}

bench_cleanup() {
  bench_stop_nginx
  rm -rf "$work"
}

# A port on 127.0.0.1 that nothing listens on now, below the ephemeral range.
bench_free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# bench_start_nginx DIR ROOT [CERT KEY]: nginx on a free loopback port serving ROOT, config in DIR.
# Sets NGINX_PORT and NGINX_PID.  With CERT and KEY it also serves ROOT over
# TLS on NGINX_TLS_PORT: TLS 1.3 only, the one cipher suite BENCH_TLS_CIPHER
# and the one group BENCH_TLS_GROUP, so every client runs the same protocol;
# it logs "protocol cipher" of each request to DIR/tls.log.
BENCH_TLS_CIPHER=TLS_AES_128_GCM_SHA256
BENCH_TLS_GROUP=X25519
bench_start_nginx() {
  local dir=$1 root=$2 cert=${3:-} key=${4:-} user_line="" tls_server=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  mkdir -p "$dir/tmp"
  for _ in 1 2 3 4 5; do
    NGINX_PORT=$(bench_free_port)
    NGINX_TLS_PORT=
    if [ -n "$cert" ]; then
      NGINX_TLS_PORT=$(bench_free_port)
      [ "$NGINX_TLS_PORT" != "$NGINX_PORT" ] || continue
      tls_server="log_format tls '\$ssl_protocol \$ssl_cipher';
  server {
    listen 127.0.0.1:$NGINX_TLS_PORT ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites $BENCH_TLS_CIPHER;
    ssl_ecdh_curve $BENCH_TLS_GROUP;
    ssl_session_cache off;
    access_log $dir/tls.log tls;
    root $root;
  }"
    fi
    cat > "$dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/client_body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
  }
  $tls_server
}
CONF
    rm -f "$dir/nginx.pid"
    /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
    NGINX_PID=$!
    for _ in $(seq 1 500); do
      if [ -s "$dir/nginx.pid" ] && kill -0 "$NGINX_PID" 2>/dev/null; then return 0; fi
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.01
    done
    wait "$NGINX_PID" 2>/dev/null || true
    grep -q "Address already in use" "$dir/error.log" 2>/dev/null || break
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2 || true
  return 1
}

bench_stop_nginx() {
  if [ -n "${NGINX_PID:-}" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  NGINX_PID=
}

# /usr/bin/time (Debian package "time") gives the peak RSS of any command.
bench_need_time() {
  if [ ! -x /usr/bin/time ]; then
    { apt-get update -qq && apt-get install -y -qq time >/dev/null; } ||
      { echo "cannot install /usr/bin/time" >&2; return 1; }
  fi
}

# bench_timed OUTFILE CMD...: runs CMD, appends "seconds maxrss_kb" to OUTFILE; fails with CMD.
# The seconds come from the shell's clock in microseconds (time's own %e has
# only hundredths, too coarse for runs of a tenth of a second).
bench_timed() {
  local out=$1 rss_file start end rc=0
  shift
  rss_file=$(mktemp "${TMPDIR:-/tmp}/bench_rss.XXXXXX")
  start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$rss_file" "$@" || rc=$?
  end=$EPOCHREALTIME
  if [ "$rc" -eq 0 ]; then
    awk -v s="$start" -v e="$end" -v m="$(tail -n 1 "$rss_file")" 'BEGIN { printf "%.6f %s\n", e - s, m }' >> "$out"
  fi
  rm -f "$rss_file"
  return "$rc"
}

# The median of the numbers on standard input.
bench_median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_max() {
  sort -g | tail -n 1
}

# The median seconds and the largest peak RSS of a file bench_timed wrote.
bench_median_seconds() {
  awk '{ print $1 }' "$1" | bench_median
}

bench_max_rss() {
  awk '{ print $2 }' "$1" | bench_max
}

# bench_row WORK LIB_FILE PEER_FILE: one table row "| WORK | lib s | peer s | ratio |"
# from the median seconds of two files bench_timed wrote (ratio = libupd / peer).
bench_row() {
  awk -v w="$1" -v a="$(bench_median_seconds "$2")" -v b="$(bench_median_seconds "$3")" \
    'BEGIN { printf "| %s | %.3f s | %.3f s | %.3f |\n", w, a, b, a / b }'
}

# bench_rss_row WORK LIB_FILE PEER_FILE: the same for the largest peak RSS, in MiB.
bench_rss_row() {
  awk -v w="$1" -v a="$(bench_max_rss "$2")" -v b="$(bench_max_rss "$3")" \
    'BEGIN { printf "| %s | %.1f MiB | %.1f MiB | %.3f |\n", w, a / 1024, b / 1024, a / b }'
}

# bench_table_head: the head of the table every script ends with.
bench_table_head() {
  printf '| work | libupd | peer | ratio |\n|---|---|---|---|\n'
}

# 10000 -> 10,000
bench_count() {
  echo "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta'
}
