#!/usr/bin/env bash
# Installs the build into a fresh private prefix and builds the C host
# against the installed files twice, as a user would: once with pkg-config
# (after the prefix was moved, since the .pc file finds its prefix from its
# own place) and once with CMake's find_package(upd).  Both hosts must run,
# and so must the moved tool, which finds the library by a relative RUNPATH.
# Then installs it as a distribution does, with the prefix /usr into a
# DESTDIR: pkg-config gives just -lupd and the tool carries no RUNPATH.
set -euo pipefail
build=$1 source=$2 cc=$3 cflags=$4 toolchain=${5:-} tools=${6:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install: $*" >&2; exit 1; }
# The RUNPATH and RPATH entries of an ELF file's dynamic section, one a line.
search_paths() { readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\1 \2/p'; }
# Text without its trailing white space (pkg-config ends its line with one).
trimmed() { local text=$1; printf '%s' "${text%"${text##*[![:space:]]}"}"; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in include/upd/upd.h include/upd/update.h include/upd/download.h include/upd/auth.h \
         include/upd/platform.h include/upd/export.h; do
    [ -f "$work/prefix/$f" ] || fail "$f was not installed"
done
pc=$(find "$work/prefix" -name upd.pc -path '*/pkgconfig/*')
config=$(find "$work/prefix" -name updConfig.cmake -path '*/cmake/upd/*')
lib=$(find "$work/prefix" -name 'libupd.so*' -type f | head -n 1)
[ -n "$pc" ] || fail "no pkgconfig/upd.pc was installed"
[ -n "$config" ] || fail "no cmake/upd/updConfig.cmake was installed"
[ -n "$lib" ] || fail "libupd.so was not installed"
# With the tool come its systemd units, the service naming the installed tool,
# and a RUNPATH from the tool's directory to the library's.
if [ "$tools" = 1 ]; then
    [ -x "$work/prefix/bin/updctl" ] || fail "bin/updctl was not installed"
    units="$work/prefix/lib/systemd/system"
    [ -f "$units/updctl@.timer" ] || fail "lib/systemd/system/updctl@.timer was not installed"
    grep -qx "ExecStart=$work/prefix/bin/updctl update --instance %i" "$units/updctl@.service" \
        || fail "updctl@.service does not start the installed updctl: $(grep ExecStart "$units/updctl@.service" 2>&1)"
    want="RUNPATH \$ORIGIN/$(realpath --relative-to="$work/prefix/bin" "$(dirname "$lib")")"
    got=$(search_paths "$work/prefix/bin/updctl")
    [ "$got" = "$want" ] || fail "the installed updctl has [$got] for its search path, not [$want]"
fi

# pkg-config, from a moved prefix.
mv "$work/prefix" "$work/moved"
pcdir=$(dirname "${pc/#$work\/prefix/$work/moved}")
flags=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs upd) \
    || fail "pkg-config does not know upd"
case "$flags" in *"$work/moved/"*) ;; *) fail "pkg-config flags do not point into the moved prefix: $flags" ;; esac
libdir=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --variable=libdir upd)
# shellcheck disable=SC2086
"$cc" $cflags -std=c99 -o "$work/host_pc" "$source/tests/c_host.c" $flags -Wl,-rpath,"$libdir" \
    || fail "the C host does not build with the pkg-config flags: $flags"
"$work/host_pc" || fail "the C host built with pkg-config fails"
if [ "$tools" = 1 ]; then
    # The moved tool runs, with the library of the moved prefix.
    version=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --modversion upd)
    out=$(env -u LD_LIBRARY_PATH "$work/moved/bin/updctl" --version 2>&1) \
        || fail "updctl does not run from the moved prefix: $out"
    [ "$out" = "updctl $version" ] || fail "updctl --version from the moved prefix says '$out'"
    loaded=$(env -u LD_LIBRARY_PATH ldd "$work/moved/bin/updctl" | grep 'libupd\.so') || true
    case "$loaded" in *"=> $work/moved/"*) ;; *) fail "the moved updctl loads [$loaded], not the moved library" ;; esac
fi
mv "$work/moved" "$work/prefix"

# CMake package.
mkdir "$work/project"
cp "$source/tests/c_host.c" "$work/project/"
cp "$source/tests/host_project/CMakeLists.txt" "$work/project/"
args=(-S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$work/prefix"
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >"$work/project.log" 2>&1 || { cat "$work/project.log" >&2; fail "find_package(upd) failed"; }
cmake --build "$work/project/build" >>"$work/project.log" 2>&1 \
    || { cat "$work/project.log" >&2; fail "the C host does not build with upd::upd"; }
"$work/project/build/host" || fail "the C host built with find_package(upd) fails"

# As a distribution installs: the prefix /usr, into a staging directory.
dest=$work/dest
DESTDIR="$dest" cmake --install "$build" --prefix /usr >"$work/install-usr.log" 2>&1 \
    || { cat "$work/install-usr.log" >&2; fail "cmake --install --prefix /usr with DESTDIR failed"; }
outside=$(find "$dest" -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "installing with the prefix /usr wrote outside it: $outside"
pc=$(find "$dest/usr" -name upd.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no pkgconfig/upd.pc was installed under DESTDIR/usr"
pcdir=$(dirname "$pc")
# Just -lupd: the directories are the system's, searched anyway.  The same
# when pkg-config is told to keep system directories (the file names none)
# and when told that the staging directory is the system root.
for setting in "" PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 PKG_CONFIG_SYSROOT_DIR="$dest"; do
    # shellcheck disable=SC2086
    flags=$(env $setting PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs upd) \
        || fail "pkg-config does not know the upd of the prefix /usr"
    [ "$(trimmed "$flags")" = "-lupd" ] || fail "pkg-config gives '$flags' for the prefix /usr ($setting), not -lupd"
done
libdir=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --variable=libdir upd)
includedir=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --variable=includedir upd)
[ "$dest$libdir/pkgconfig" = "$pcdir" ] || fail "upd.pc in $pcdir names libdir $libdir"
[ -e "$dest$libdir/libupd.so" ] || fail "upd.pc names libdir $libdir, which holds no libupd.so"
[ -f "$dest$includedir/upd/upd.h" ] || fail "upd.pc names includedir $includedir, which holds no upd/upd.h"
# The host builds with those flags alone once the system's own search (here
# the staging directory's) is given.
# shellcheck disable=SC2086
"$cc" $cflags -std=c99 -o "$work/host_usr" "$source/tests/c_host.c" -I"$dest$includedir" -L"$dest$libdir" $flags \
    -Wl,-rpath,"$dest$libdir" || fail "the C host does not build with '$flags' for the prefix /usr"
"$work/host_usr" || fail "the C host built for the prefix /usr fails"
if [ "$tools" = 1 ]; then
    got=$(search_paths "$dest/usr/bin/updctl")
    [ -z "$got" ] || fail "updctl installed with the prefix /usr has a search path: $got"
    # The service names the tool where it will be, not where it was staged.
    grep -qx "ExecStart=/usr/bin/updctl update --instance %i" "$dest/usr/lib/systemd/system/updctl@.service" \
        || fail "updctl@.service installed with DESTDIR does not start /usr/bin/updctl"
fi
echo "install: headers, library, pkg-config and CMake package files work from $work/prefix and with the prefix /usr"
