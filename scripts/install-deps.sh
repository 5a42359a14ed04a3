#!/usr/bin/env bash
# Installs, with apt-get, everything the build, the tests, the fuzzers and the
# demonstration need on Debian 12. Packages already present are left alone.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: run as root (it calls apt-get)" >&2
    exit 2
fi

export DEBIAN_FRONTEND=noninteractive

# systemd is there for systemd-analyze (the units' test; it needs no running
# systemd, and in a container without one installing it starts nothing), and
# man-db for the man page that the verifier looks up; debhelper, dpkg-dev and
# lintian build and check the Debian packages.
native=(build-essential cmake pkg-config zlib1g-dev libssl-dev googletest libgtest-dev
        clang clang-format-14 libclang-rt-14-dev g++-multilib gcc-multilib
        nginx libnginx-mod-http-echo squid python3 python3-impacket curl gzip coreutils procps
        minisign libsodium-dev ca-certificates
        systemd man-db
        debhelper dpkg-dev lintian)
# libstdc++6:i386 lets the i386 Debian packages depend on the i386 C++
# runtime (the multilib compiler links the one in /usr/lib32).
i386=(zlib1g-dev:i386 libssl-dev:i386 libc6-dev:i386 libsodium-dev:i386 libstdc++6:i386)

missing=()
for p in "${native[@]}" "${i386[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

# libssl-dev must carry the same version for both architectures, or apt
# refuses the i386 one; when either is missing, ask for both in one call.
need_ssl=0
for p in "${missing[@]}"; do
    case "$p" in libssl-dev|libssl-dev:i386) need_ssl=1 ;; esac
done
if [ "$need_ssl" -eq 1 ]; then
    missing+=(libssl-dev libssl-dev:i386)
fi

if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-deps: everything is installed"
    exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts the services it installs; the tests start their own copies.
for svc in nginx squid; do
    if command -v systemctl >/dev/null 2>&1; then systemctl stop "$svc" >/dev/null 2>&1 || true; fi
    if [ -x "/etc/init.d/$svc" ]; then "/etc/init.d/$svc" stop >/dev/null 2>&1 || true; fi
done
echo "install-deps: done"
