#!/usr/bin/env bash
# The demonstration of libupd with its host tool updctl.
#
# On a fresh Debian 12 machine, as root: installs what is missing (build
# tools, cmake, zlib, libcrypto and libsodium headers, minisign, nginx),
# builds the library and updctl, and then shows a whole update cycle on
# loopback:
#   1. publishes a small sample tree (with sub-directories),
#   2. serves it with nginx on a free 127.0.0.1 port (config in a temp dir),
#   3. updates an empty local directory from it,
#   4. changes, adds and removes files in the sample and publishes again,
#   5. checks what an update would do, then updates again (a replacement,
#      a new file, a removal),
#   6. updates a third time ("already up to date": exit 0, or 1 with
#      --exit-code, here with the JSON lines of --json),
#   7. proves the local tree is identical to the sample,
#   8. makes a signing key, publishes a signed release, and updates a second
#      directory that trusts only that key (programs arrive executable),
#   9. changes the tree on the server behind the publisher's back and shows
#      the signed update refusing it, the local copy untouched,
#  10. updates over HTTPS from the same nginx, its certificate issued by a
#      private CA made with openssl: trusted with --ca, refused without.
# nginx is stopped and the temporary directory removed on exit, whatever
# happens.
#
# Environment: UPD_DEMO_BUILD (build directory, default build/demo),
# UPD_DEMO_KEEP=1 keeps the temporary directory for a look afterwards.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${UPD_DEMO_BUILD:-$root/build/demo}

step=0
heading() {
    step=$((step + 1))
    printf '\n\033[1m=== %d. %s\033[0m\n' "$step" "$*" 2>/dev/null || printf '\n=== %d. %s\n' "$step" "$*"
}
[ -t 1 ] || heading() { step=$((step + 1)); printf '\n=== %d. %s\n' "$step" "$*"; }
note() { printf '    %s\n' "$*"; }
die() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

# Runs a command shown with a "$ " prompt, and checks its exit status.
expect_status() {   # status, command...
    local want=$1; shift
    printf '$ %s\n' "${*/#$build\/tools\/updctl/updctl}"
    local got=0
    "$@" || got=$?
    printf '(exit status %d)\n' "$got"
    [ "$got" -eq "$want" ] || die "expected exit status $want from: $*"
}

# ---- 1. what the demonstration needs -------------------------------------
heading "Installing what is missing"
needed=(build-essential cmake pkg-config zlib1g-dev libssl-dev libsodium-dev minisign nginx openssl ca-certificates
        diffutils coreutils)
missing=()
for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
    note "everything is installed already"
elif [ "$(id -u)" -ne 0 ]; then
    die "missing packages (${missing[*]}); run as root so that apt-get can install them"
else
    note "apt-get install ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    # Debian starts the nginx it installs; the demonstration runs its own.
    if command -v systemctl >/dev/null 2>&1; then systemctl stop nginx >/dev/null 2>&1 || true; fi
    if [ -x /etc/init.d/nginx ]; then /etc/init.d/nginx stop >/dev/null 2>&1 || true; fi
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || die "nginx is not installed"

# ---- 2. build ------------------------------------------------------------
heading "Building libupd and updctl in $build"
mkdir -p "$build"
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPD_TESTS=OFF \
        >"$build/demo-configure.log" 2>&1; then
    tail -n 40 "$build/demo-configure.log"; die "cmake could not configure the build"
fi
if ! cmake --build "$build" --target updctl -j "$(nproc)" >"$build/demo-build.log" 2>&1; then
    tail -n 40 "$build/demo-build.log"; die "the build failed"
fi
updctl=$build/tools/updctl
[ -x "$updctl" ] || die "$updctl was not built"
note "built $("$updctl" --version) against $(ls "$build"/libupd.so.* 2>/dev/null | head -n 1)"

# ---- the demonstration's own directory and the cleanup --------------------
work=$(mktemp -d /tmp/updctl-demo.XXXXXX)
nginx_pid=
cleanup() {
    local status=$?
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -TERM "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        printf '\nnginx (pid %s) stopped\n' "$nginx_pid"
    fi
    if [ "${UPD_DEMO_KEEP:-0}" = 1 ]; then
        printf 'kept %s\n' "$work"
    else
        rm -rf "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sample=$work/sample   # what the publisher has
www=$work/www         # what nginx serves
local_dir=$work/local # the client's copy
mkdir -p "$sample/bin" "$sample/share/doc" "$sample/share/data" "$www" "$local_dir"

# ---- 3. publish version 1 --------------------------------------------------
heading "Publishing the sample tree (version 1)"
printf 'Sample application, version 1\n' >"$sample/README.txt"
printf '#!/bin/sh\necho "hello from version 1"\n' >"$sample/bin/hello"
chmod 755 "$sample/bin/hello"
printf 'How to use the sample.\nChapter 1.\n' >"$sample/share/doc/guide.txt"
printf 'This file goes away in version 2.\n' >"$sample/share/doc/old-notes.txt"
for i in $(seq 1 20000); do printf '%d,%d,%d\n' "$i" $((i * i)) $((i % 7)); done >"$sample/share/data/table.csv"
note "the sample tree:"
(cd "$sample" && find . -type f | sort | sed 's/^/      /')
expect_status 0 "$updctl" publish "$sample" "$www/app"
note "the index nginx will serve (action, MD5, name, size):"
sed 's/^/      /' "$www/app/versions.dat"

# ---- 4. serve it -----------------------------------------------------------
heading "Serving $www with nginx on loopback, over HTTP and HTTPS"
pki=$work/pki
mkdir -p "$pki"
note "a private CA and a certificate for localhost and 127.0.0.1, made with openssl"
(
    cd "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
        -days 30 -subj "/CN=libupd demo CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
        -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
        -out server.pem
) >"$pki/openssl.log" 2>&1 || { cat "$pki/openssl.log"; die "openssl could not make the certificates"; }
mkdir -p "$work/nginx/tmp"
port=
for attempt in 1 2 3 4 5 6 7 8; do
    candidate=$((20000 + RANDOM % 40000))
    tls_candidate=$((candidate + 1))
    # A port that refuses a connection is free (for now).
    if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then continue; fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$tls_candidate") 2>/dev/null; then continue; fi
    {
        [ "$(id -u)" -eq 0 ] && echo "user root;"   # workers must read the temp dir
        cat <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$candidate;
        root $www;
    }
    server {
        listen 127.0.0.1:$tls_candidate ssl;
        ssl_certificate $pki/server.pem;
        ssl_certificate_key $pki/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $www;
    }
}
EOF
    } >"$work/nginx/nginx.conf"
    "$nginx_bin" -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
    nginx_pid=$!
    for _ in $(seq 1 100); do
        if [ -s "$work/nginx/nginx.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            port=$candidate; tls_port=$tls_candidate; break
        fi
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.05
    done
    [ -n "$port" ] && break
    kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=
done
[ -n "$port" ] || { cat "$work/nginx/error.log" 2>/dev/null || true; die "nginx did not start"; }
url=http://127.0.0.1:$port/app/
tls_url=https://localhost:$tls_port/app/
note "nginx (pid $nginx_pid) serves $url and $tls_url"

# ---- 5. first update ------------------------------------------------------
heading "First update: the empty directory $local_dir gets every file"
expect_status 0 "$updctl" update --remote "$url" --local "$local_dir"

# ---- 6. version 2 -----------------------------------------------------------
heading "Changing the sample: one file edited, one added, one removed"
printf 'Sample application, version 2\n' >"$sample/README.txt"
note "edited   README.txt"
printf 'Release notes for version 2.\n' >"$sample/share/doc/changes.txt"
note "added    share/doc/changes.txt"
rm "$sample/share/doc/old-notes.txt"
note "removed  share/doc/old-notes.txt"
expect_status 0 "$updctl" publish "$sample" "$www/app"
note "the new index ('-' tells clients to remove a file):"
sed 's/^/      /' "$www/app/versions.dat"

# ---- 7. second update ---------------------------------------------------------
heading "Second update: a replacement, a new file and a removal"
note "first only a check: what an update would do, the local copy untouched"
expect_status 0 "$updctl" check --remote "$url" --local "$local_dir"
expect_status 0 "$updctl" update --remote "$url" --local "$local_dir"

# ---- 8. third update ----------------------------------------------------------
heading "Third update: nothing has changed"
note "already up to date is a success (0); --exit-code tells it apart (1)"
expect_status 0 "$updctl" update --remote "$url" --local "$local_dir"
expect_status 1 "$updctl" update --remote "$url" --local "$local_dir" --exit-code --json

# ---- 9. proof -----------------------------------------------------------------
heading "The local copy is identical to the sample"
note "MD5 of every file in the local copy:"
(cd "$local_dir" && find . -type f | sort | xargs md5sum | sed 's/^/      /')
if diff -r "$sample" "$local_dir"; then
    note "diff -r sample local: no differences"
else
    die "the trees differ"
fi
leftover=$(cd "$local_dir" && find . -name '*.gzip' -o -name '*.updpnd' -o -name versions.dat)
[ -z "$leftover" ] || die "work files left in the local copy: $leftover"
note "no work files (*.gzip, *.updpnd, versions.dat) left behind"

# ---- 10. signed releases ----------------------------------------------------
heading "Signing: a key pair, and the tree published with a signed release"
keys=$work/keys
mkdir -p "$keys"
expect_status 0 "$updctl" keygen --secret-key "$keys/app.key" --public-key "$keys/app.pub" --no-password
expect_status 0 "$updctl" publish "$sample" "$www/app" --sign "$keys/app.key" --expires 14d
note "the signed release (serial, validity, SHA-256 of the index and of every file, modes):"
sed 's/^/      /' "$www/app/versions.release"
if command -v minisign >/dev/null 2>&1; then
    expect_status 0 minisign -V -q -p "$keys/app.pub" -m "$www/app/versions.release"
    note "minisign, the standard tool, verifies the signature"
fi

heading "A signed update of a new directory, trusting only that key"
signed_dir=$work/signed
expect_status 0 "$updctl" update --remote "$url" --local "$signed_dir" --trusted-key "$keys/app.pub"
note "bin/hello arrives with the mode the release signed: $(stat -c %A "$signed_dir/bin/hello")"
"$signed_dir/bin/hello" | sed 's/^/      /'
diff -r -x .updctl-serial "$sample" "$signed_dir" >/dev/null || die "the signed copy differs from the sample"
note "diff -r sample signed: no differences; accepted $(cat "$signed_dir/.updctl-serial")"

heading "An attack: the tree on the server changed behind the publisher's back"
forged=$work/forged
cp -a "$sample" "$forged"
printf '#!/bin/sh\necho "forged"\n' >"$forged/bin/hello"
note "someone with write access to the server publishes a forged bin/hello, unsigned:"
expect_status 0 "$updctl" publish "$forged" "$www/app"
note "the index and the payload now agree with each other, but not with the signed release"
expect_status 2 "$updctl" update --remote "$url" --local "$signed_dir" --trusted-key "$keys/app.pub"
diff -r -x .updctl-serial "$sample" "$signed_dir" >/dev/null || die "the refused update changed the signed copy"
note "the signed copy is untouched: bin/hello still says: $("$signed_dir/bin/hello")"

heading "HTTPS: the same tree over TLS, from a server with a private CA"
note "published again from the sample, so that the server holds the good tree"
expect_status 0 "$updctl" publish "$sample" "$www/app"
tls_dir=$work/over-tls
note "with --ca the certificate verifies (chain, name localhost, dates):"
expect_status 0 "$updctl" update --remote "$tls_url" --local "$tls_dir" --ca "$pki/ca.pem"
diff -r "$sample" "$tls_dir" >/dev/null || die "the copy fetched over HTTPS differs from the sample"
note "diff -r sample over-tls: no differences"
note "without --ca the system's trust store does not know the private CA: refused, nothing installed"
expect_status 2 "$updctl" update --remote "$tls_url" --local "$work/refused-tls"
# The failed download leaves its (empty) index file, as every failed check
# does; nothing else may be there.
leftover=$(find "$work/refused-tls" -type f ! -name versions.dat 2>/dev/null | wc -l)
[ "$leftover" -eq 0 ] || die "a refused HTTPS update left $leftover files"
note "nothing was installed: $(find "$work/refused-tls" -type f ! -empty | wc -l) non-empty files in refused-tls"

heading "Done"
note "nginx served $(wc -l <"$work/nginx/access.log") requests; it is stopped now."
