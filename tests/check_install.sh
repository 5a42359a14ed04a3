#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the C host against the
# installed files twice, as a user would: once with pkg-config (after the
# prefix was moved, since the .pc file finds its prefix from its own place)
# and once with CMake's find_package(upd).  Both hosts must run.
set -euo pipefail
build=$1 source=$2 cc=$3 cflags=$4 toolchain=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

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
# With the tool come its systemd units, the service naming the installed tool.
if [ -x "$work/prefix/bin/updctl" ]; then
    units="$work/prefix/lib/systemd/system"
    [ -f "$units/updctl@.timer" ] || fail "lib/systemd/system/updctl@.timer was not installed"
    grep -qx "ExecStart=$work/prefix/bin/updctl update --instance %i" "$units/updctl@.service" \
        || fail "updctl@.service does not start the installed updctl: $(grep ExecStart "$units/updctl@.service" 2>&1)"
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
mv "$work/moved" "$work/prefix"

# CMake package.
mkdir "$work/project"
cp "$source/tests/c_host.c" "$work/project/"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.13)
project(host C)
find_package(upd 1 REQUIRED)
add_executable(host c_host.c)
target_link_libraries(host PRIVATE upd::upd)
CMAKE
args=(-S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$work/prefix"
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >"$work/project.log" 2>&1 || { cat "$work/project.log" >&2; fail "find_package(upd) failed"; }
cmake --build "$work/project/build" >>"$work/project.log" 2>&1 \
    || { cat "$work/project.log" >&2; fail "the C host does not build with upd::upd"; }
"$work/project/build/host" || fail "the C host built with find_package(upd) fails"
echo "install: headers, library, pkg-config and CMake package files work from $work/prefix"
