#!/usr/bin/env bash
# Builds the Debian packages from a copy of the work tree, checks them with
# lintian, installs them, builds the C host against the installed files with
# pkg-config and with CMake's find_package(upd), runs it and the tool, and
# purges the packages again - for amd64, then for i386 (built with the
# multilib compiler, which stands in for crossbuild-essential-i386: that
# one's gcc-i686-linux-gnu conflicts with gcc-multilib, which the 32-bit
# build of the test command needs).
#
#   check_debian.sh OUTDIR
#
# OUTDIR receives the copies, the packages and the logs.  Must run as root
# on Debian 12.  The machine is left as it was found: the packages are
# purged on every exit, and the check refuses to start when some libupd
# package is already installed.
# UPD_PACKAGE_ARCHS (default "amd64 i386") limits the architectures.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?usage: check_debian.sh OUTDIR}
archs=${UPD_PACKAGE_ARCHS:-amd64 i386}
jobs=${UPD_JOBS:-$(nproc)}
packages=(updctl libupd-dev libupd1)

fail() { echo "package: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs and purges the packages)"
for tool in dpkg-buildpackage dh lintian dpkg-gensymbols python3 cmake pkg-config readelf; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/install-deps.sh installs it)"
done
[ "$(dpkg --print-architecture)" = amd64 ] || fail "the check runs on amd64 machines, not $(dpkg --print-architecture)"

installed_ours() {   # prints every installed or half-installed libupd package
    { dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' 'libupd*' updctl 2>/dev/null || true; } \
        | awk '$2 !~ /^.n/ { print $1 }'
}
already=$(installed_ours)
[ -z "$already" ] || fail "packages of libupd are installed already ($already): not touching them; purge them first"

purge_all() {
    local left
    left=$(installed_ours)
    if [ -n "$left" ]; then
        # shellcheck disable=SC2086
        dpkg --purge $left >"$out/purge.log" 2>&1 || { cat "$out/purge.log" >&2; return 1; }
    fi
    left=$(installed_ours)
    [ -z "$left" ] || { echo "package: still installed after the purge: $left" >&2; return 1; }
    if compgen -G '/usr/lib/*/libupd*' >/dev/null || [ -e /usr/include/upd ] || [ -e /usr/bin/updctl ]; then
        echo "package: files left in the system after the purge:" /usr/lib/*/libupd* /usr/include/upd /usr/bin/updctl >&2
        return 1
    fi
}
on_exit() {
    local status=$?
    if ! purge_all; then status=1; fi
    exit $status
}
trap on_exit EXIT
trap 'exit 130' INT TERM

rm -rf "$out"
mkdir -p "$out"

# The tree as it is now (tracked files and new files that git does not
# ignore), without the build directories of the other builds.
copy_tree() {   # destination
    local dest=$1
    mkdir -p "$dest"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$root" && git ls-files -z -co --exclude-standard | while IFS= read -r -d '' f; do
            [ -e "$f" ] && printf '%s\0' "$f"
        done | tar --null -T - -cf -) | tar -xf - -C "$dest"
    else
        (cd "$root" && tar --exclude=./build --exclude='./build-*' -cf - .) | tar -xf - -C "$dest"
    fi
}

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
upstream=${version%-*}

# The symbols file is what the export list gives, and the generator refuses
# a map and a list that do not account for each other.
python3 "$root/debian/gen-symbols.py" --check "$root/debian/libupd1.symbols" "$root" \
    || fail "debian/libupd1.symbols is out of date"
lists=$out/lists
while read -r case edit_map edit_list named; do
    rm -rf "$lists" && mkdir -p "$lists/src" "$lists/tests"
    sed -E "$edit_map" "$root/src/upd.map" >"$lists/src/upd.map"
    sed -E "$edit_list" "$root/tests/exports.txt" >"$lists/tests/exports.txt"
    if cmp -s "$lists/src/upd.map" "$root/src/upd.map" && cmp -s "$lists/tests/exports.txt" "$root/tests/exports.txt"; then
        fail "gen-symbols case $case changes nothing"
    fi
    if python3 "$root/debian/gen-symbols.py" "$lists" >"$lists/out" 2>"$lists/err"; then
        fail "gen-symbols writes a symbols file when $case"
    fi
    grep -qF -- "$named" "$lists/err" || fail "gen-symbols does not name $named when $case: $(cat "$lists/err")"
done <<'CASES'
a-name-of-the-map-is-not-exported s/^(\s*)UpdDlGetInfo;/\1UpdDlGetInfo;\n\1UpdDlGetMore;/ s/^$// UpdDlGetMore
an-exported-name-is-in-no-node s/^$// s/^UpdDlGetInfo$/UpdDlGetInfo\nUpdDlGetMore/ UpdDlGetMore
an-exported-C++-member-is-in-no-node s/^\s*CNtlmIsa::\*;// s/^$// CNtlmIsa::read_type2msg
a-C++-pattern-matches-nothing s/^(\s*)CNtlmIsa::\*;/\1CNtlmIsa::*;\n\1CGone::*;/ s/^$// CGone::*
a-node-has-no-first-release s/^LIBUPD_1\.2/LIBUPD_1.3/ s/^$// LIBUPD_1.3
CASES
rm -rf "$lists"

build_packages() {   # arch
    local arch=$1
    local dir=$out/$arch
    local src=$dir/libupd-$upstream
    copy_tree "$src"
    local args=(-us -uc -b -j"$jobs")
    local env=(DH_VERBOSE=1)
    if [ "$arch" != amd64 ]; then
        # The multilib compiler and the native binutils under the names that
        # debhelper's cross build calls.  The build dependencies are checked for
        # the host architecture as usual.
        local bin=$dir/toolchain
        mkdir -p "$bin"
        printf '#!/bin/sh\nexec gcc -m32 "$@"\n' >"$bin/i686-linux-gnu-gcc"
        printf '#!/bin/sh\nexec g++ -m32 "$@"\n' >"$bin/i686-linux-gnu-g++"
        chmod +x "$bin"/*
        # The native binutils read and write 32-bit x86 objects as they are.
        local tool
        for tool in objcopy objdump strip nm readelf ar ranlib; do
            ln -s "$(command -v "$tool")" "$bin/i686-linux-gnu-$tool"
        done
        args+=(-a "$arch")
        env+=(PATH="$bin:$PATH" PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
    fi
    echo "package: building the $arch packages in $src"
    if ! (cd "$src" && env "${env[@]}" dpkg-buildpackage "${args[@]}") >"$dir/build.log" 2>&1; then
        tail -n 60 "$dir/build.log" >&2
        fail "dpkg-buildpackage for $arch failed (log: $dir/build.log)"
    fi
    grep -E 'dpkg-gensymbols: warning' "$dir/build.log" >&2 || true
}

check_lintian() {   # arch
    local arch=$1 changes
    changes=$out/$arch/libupd_${version}_$arch.changes
    [ -f "$changes" ] || fail "no $changes was written"
    echo "package: lintian on $(basename "$changes")"
    if ! lintian --fail-on error --tag-display-limit 0 "$changes" >"$out/$arch/lintian.log" 2>&1; then
        cat "$out/$arch/lintian.log" >&2
        fail "lintian reports errors for the $arch packages"
    fi
    # Warnings and notes are shown, not failed.
    sed 's/^/lintian: /' "$out/$arch/lintian.log"
}

check_contents() {   # arch
    local arch=$1 p
    local deb=$out/$arch
    local multiarch
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    for p in "${packages[@]}"; do
        [ -f "$deb/${p}_${version}_${arch}.deb" ] || fail "${p}_${version}_${arch}.deb was not built"
        dpkg-deb -c "$deb/${p}_${version}_${arch}.deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$deb/$p.files"
    done
    local want
    while read -r p want; do
        grep -qE "^$want\$" "$deb/$p.files" || fail "$p ($arch) does not hold $want"
    done <<EOF
libupd1 /usr/lib/$multiarch/libupd\.so\.1
libupd1 /usr/lib/$multiarch/libupd\.so\.$upstream
libupd-dev /usr/lib/$multiarch/libupd\.so
libupd-dev /usr/include/upd/upd\.h
libupd-dev /usr/include/upd/update\.h
libupd-dev /usr/include/upd/download\.h
libupd-dev /usr/lib/$multiarch/pkgconfig/upd\.pc
libupd-dev /usr/lib/$multiarch/cmake/upd/updConfig\.cmake
updctl /usr/bin/updctl
updctl /usr/share/man/man1/updctl\.1\.gz
updctl /lib/systemd/system/updctl@\.service
updctl /lib/systemd/system/updctl@\.timer
EOF
    # The library package holds the library only; the other two nothing of it.
    if grep -E '\.(h|pc|cmake)$|/bin/' "$deb/libupd1.files"; then fail "libupd1 ($arch) holds development or tool files"; fi
    if grep -E 'libupd\.so\.' "$deb/libupd-dev.files" "$deb/updctl.files"; then
        fail "the runtime library is in libupd-dev or updctl ($arch)"
    fi
    if grep -q '^/usr/share/man/man3/.' "$deb/libupd-dev.files"; then
        echo "package: libupd-dev ($arch) holds $(grep -c '^/usr/share/man/man3/.' "$deb/libupd-dev.files") library manual pages"
    else
        fail "libupd-dev ($arch) holds no library manual page (usr/share/man/man3)"
    fi
    # The build compared the library with debian/libupd1.symbols strictly,
    # and that comparison fails on a name missing from the library or on an
    # exported name without an entry: replayed with one name taken out of
    # the file and with one name added to it.
    grep -qE '^\s*dpkg-gensymbols .*-c4' "$deb/build.log" \
        || fail "dh_makeshlibs did not run dpkg-gensymbols with -c4 ($arch)"
    local staged=$deb/libupd-$upstream/debian/libupd1/usr/lib/$multiarch/libupd.so.$upstream
    [ -f "$staged" ] || fail "the built library $staged is gone"
    grep -v '^ UpdDlGetInfo@' "$root/debian/libupd1.symbols" >"$deb/symbols.less"
    sed 's/^ UpdDlGetInfo@LIBUPD_1.2 1.2.0$/&\n UpdDlGetInfoAgain@LIBUPD_1.2 1.2.0/' "$root/debian/libupd1.symbols" >"$deb/symbols.more"
    local variant
    for variant in less more; do
        if dpkg-gensymbols -c4 -a"$arch" -plibupd1 -v"$version" -e"$staged" -I"$deb/symbols.$variant" \
                -O"$deb/symbols.$variant.out" >"$deb/symbols.$variant.log" 2>&1; then
            cat "$deb/symbols.$variant.log" >&2
            fail "dpkg-gensymbols -c4 accepts a symbols file with one name $([ $variant = less ] && echo missing || echo too many) ($arch)"
        fi
    done
    # The symbols file went into the library package; the template units are
    # neither enabled nor started on installation.
    dpkg-deb -I "$deb/libupd1_${version}_${arch}.deb" symbols >"$deb/libupd1.symbols.shipped" \
        || fail "libupd1 ($arch) carries no symbols file"
    grep -q '^ UpdDlGetInfo@LIBUPD_1.2 1.2.0$' "$deb/libupd1.symbols.shipped" \
        || fail "libupd1's symbols file ($arch) lacks UpdDlGetInfo@LIBUPD_1.2 1.2.0"
    if dpkg-deb -I "$deb/updctl_${version}_${arch}.deb" postinst >"$deb/updctl.postinst" 2>/dev/null \
            && grep -E 'deb-systemd-helper (enable|unmask)|deb-systemd-invoke (start|restart)' "$deb/updctl.postinst"; then
        fail "updctl's postinst ($arch) enables or starts a unit"
    fi
}

install_and_use() {   # arch
    local arch=$1
    local deb=$out/$arch work=$out/$arch/host
    local multiarch cc class pkgconfig_libdir
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    if [ "$arch" = amd64 ]; then
        cc=(gcc)
        class=ELF64
        pkgconfig_libdir=
    else
        cc=(gcc -m32)
        class=ELF32
        pkgconfig_libdir=/usr/lib/$multiarch/pkgconfig:/usr/share/pkgconfig
    fi
    echo "package: installing the $arch packages"
    dpkg -i "$deb/libupd1_${version}_${arch}.deb" "$deb/libupd-dev_${version}_${arch}.deb" \
        "$deb/updctl_${version}_${arch}.deb" >"$deb/install.log" 2>&1 \
        || { cat "$deb/install.log" >&2; fail "dpkg -i of the $arch packages failed"; }
    local lib=/usr/lib/$multiarch/libupd.so.1
    [ -e "$lib" ] || fail "$lib is not there after the install"

    mkdir -p "$work"
    # Only the installed files may be found: no search path into a build tree.
    unset LD_LIBRARY_PATH
    local flags
    flags=$(env ${pkgconfig_libdir:+PKG_CONFIG_LIBDIR="$pkgconfig_libdir"} pkg-config --cflags --libs upd) \
        || fail "pkg-config does not know the installed upd ($arch)"
    local words
    read -r -a words <<<"$flags"
    flags="${words[*]}"
    [ "$flags" = "-lupd" ] || fail "pkg-config --cflags --libs upd prints '$flags' for the installed $arch package, not '-lupd'"
    # shellcheck disable=SC2086
    "${cc[@]}" -std=c99 -Wall -o "$work/host_pc" "$root/tests/c_host.c" $flags \
        || fail "the C host does not build against the installed $arch package with '$flags'"
    check_host "$work/host_pc" "$lib" "pkg-config, $arch" "$class"

    mkdir -p "$work/project"
    cp "$root/tests/c_host.c" "$work/project/"
    cp "$root/tests/host_project/CMakeLists.txt" "$work/project/"
    local args=(-S "$work/project" -B "$work/project/build")
    [ "$arch" = amd64 ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/m32.cmake")
    cmake "${args[@]}" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "find_package(upd) of the installed $arch package failed"; }
    grep -q "upd_DIR:PATH=/usr/lib/$multiarch/cmake/upd" "$work/project/build/CMakeCache.txt" \
        || fail "find_package(upd) did not take the installed package: $(grep upd_DIR "$work/project/build/CMakeCache.txt")"
    cmake --build "$work/project/build" >>"$work/cmake.log" 2>&1 \
        || { cat "$work/cmake.log" >&2; fail "the C host does not build with upd::upd ($arch)"; }
    check_host "$work/project/build/host" "$lib" "find_package, $arch" "$class"

    # The tool runs from the system library directory, without a RUNPATH.
    local v
    v=$(/usr/bin/updctl --version) || fail "updctl --version fails ($arch)"
    case "$v" in *"$upstream"*) ;; *) fail "updctl --version prints '$v', not version $upstream ($arch)" ;; esac
    if readelf -d /usr/bin/updctl | grep -E 'RUNPATH|RPATH'; then fail "the installed updctl ($arch) carries a search path"; fi
    grep -qx 'ExecStart=/usr/bin/updctl update --instance %i' /lib/systemd/system/updctl@.service \
        || fail "updctl@.service does not start /usr/bin/updctl: $(grep ExecStart /lib/systemd/system/updctl@.service)"
    echo "package: $arch: $v; the C host built with pkg-config ($flags) and find_package(upd) runs"

    dpkg --purge "${packages[@]/%/:$arch}" >"$deb/purge.log" 2>&1 \
        || { cat "$deb/purge.log" >&2; fail "dpkg --purge of the $arch packages failed"; }
    purge_all || fail "the $arch packages did not leave cleanly"
}

check_host() {   # program, library, what, ELF class
    local prog=$1 lib=$2 what=$3 class=$4 out_text
    readelf -h "$prog" | grep -qE "Class:[[:space:]]+$class\$" || fail "the host ($what) is no $class program"
    readelf -d "$prog" | grep -q 'NEEDED.*\[libupd\.so\.1\]' || fail "the host ($what) does not need libupd.so.1"
    if readelf -d "$prog" | grep -E 'RUNPATH|RPATH'; then fail "the host ($what) has a search path"; fi
    local loaded
    loaded=$(ldd "$prog" | awk '$1 == "libupd.so.1" { print $3 }')
    if [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" != "$(readlink -f "$lib")" ]; then
        fail "the host ($what) does not load $lib: $(ldd "$prog" | grep libupd)"
    fi
    out_text=$("$prog") || fail "the C host ($what) fails"
    [ "$out_text" = "c_host: all checks passed" ] || fail "the C host ($what) printed: $out_text"
}

for arch in $archs; do
    build_packages "$arch"
    check_lintian "$arch"
    check_contents "$arch"
    install_and_use "$arch"
done
echo "package: the packages of $version for $archs build, pass lintian, install, serve the C host and purge cleanly"
