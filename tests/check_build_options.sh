#!/usr/bin/env bash
# The build options a packager relies on, each checked on a configure of the
# project in a scratch directory (configuring only: the generated compile
# commands and install scripts say what a build would do):
#   - -Werror only with UPD_WERROR, then on every compile command;
#   - the benchmarks only with UPD_BENCH, with or without the tests;
#   - every install destination from GNUInstallDirs (or UPD_SYSTEMD_UNIT_DIR),
#     and the tool's RUNPATH relative, from its directory to the library's;
#   - upd.pc for a system prefix written for the library directory that
#     GNUInstallDirs picks there (multiarch included) gives just -lupd.
set -euo pipefail
source=$1 cc=$2 cxx=$3 toolchain=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "build options: $*" >&2; exit 1; }

configure() {   # dir, cmake args...
    local dir=$1; shift
    local args=(-S "$source" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
                -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@")
    [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
    cmake "${args[@]}" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "configure with $* failed"; }
}

# How many compile commands there are, how many pass -Werror, and how many
# compile a benchmark.
# Every program bench/CMakeLists.txt declares (one source file each).
bench_programs=$(grep -c '^add_executable' "$source/bench/CMakeLists.txt")

count_commands() {   # compile_commands.json
    python3 - "$1" <<'PY'
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
werror = sum(1 for e in entries if "-Werror" in shlex.split(e["command"]))
bench = sum(1 for e in entries if "/bench/" in e["file"])
print(len(entries), werror, bench)
PY
}

# name | configure arguments | -Werror on every command | benchmarks built
while IFS='|' read -r name args want_werror want_bench; do
    read -r -a argv <<<"$args"
    configure "$work/$name" "${argv[@]}"
    read -r total werror bench < <(count_commands "$work/$name/compile_commands.json")
    [ "$total" -gt 0 ] || fail "$name: no compile commands"
    case "$want_werror" in
        yes) [ "$werror" -eq "$total" ] || fail "$name: -Werror on $werror of $total compile commands" ;;
        no)  [ "$werror" -eq 0 ] || fail "$name: -Werror on $werror compile commands without UPD_WERROR" ;;
    esac
    case "$want_bench" in
        yes) [ "$bench" -eq "$bench_programs" ] || fail "$name: $bench benchmark programs are built, not all $bench_programs" ;;
        no)  [ "$bench" -eq 0 ] || fail "$name: $bench benchmark programs are built without UPD_BENCH" ;;
    esac
    rm -rf "${work:?}/$name"
done <<'TABLE'
default|-DUPD_TESTS=OFF -DUPD_TOOLS=OFF|no|no
werror|-DUPD_TESTS=OFF -DUPD_TOOLS=OFF -DUPD_WERROR=ON|yes|no
werror_off|-DUPD_TESTS=OFF -DUPD_TOOLS=OFF -DUPD_WERROR=OFF|no|no
bench|-DUPD_TESTS=OFF -DUPD_TOOLS=OFF -DUPD_BENCH=ON|no|yes
bench_tests|-DUPD_BENCH=ON -DUPD_WERROR=ON|yes|yes
TABLE

# Install destinations.  Every directory is set to a name of its own, so a
# destination written by hand ("lib", "share/man") shows.
#   name | unit directory | expected destinations (sorted, space-separated)
prefix_dest='${CMAKE_INSTALL_PREFIX}'
while IFS='|' read -r name units expected; do
    configure "$work/$name" -DUPD_TESTS=OFF -DUPD_TOOLS=ON \
        -DCMAKE_INSTALL_BINDIR=tb -DCMAKE_INSTALL_LIBDIR=tl/arch -DCMAKE_INSTALL_INCLUDEDIR=ti \
        -DCMAKE_INSTALL_MANDIR=tm -DCMAKE_INSTALL_DATADIR=td -DUPD_SYSTEMD_UNIT_DIR="$units"
    found=$(find "$work/$name" -name cmake_install.cmake -exec grep -ho 'DESTINATION "[^"]*"' {} + \
            | sed -e 's/^DESTINATION "//' -e 's/"$//' -e "s|^$prefix_dest/||" | sort -u | tr '\n' ' ')
    [ "${found% }" = "$expected" ] || fail "$name: install destinations are [${found% }], not [$expected]"
    # The tool's RUNPATH goes from its directory to the library's.
    grep -qF 'NEW_RPATH "\$ORIGIN/../tl/arch"' "$work/$name/tools/cmake_install.cmake" \
        || fail "$name: updctl's install RUNPATH is not \$ORIGIN/../tl/arch: $(grep -h NEW_RPATH "$work/$name/tools/cmake_install.cmake")"
    rm -rf "${work:?}/$name"
done <<'TABLE'
relative_units|tu|tb ti tl/arch tl/arch/cmake/upd tl/arch/pkgconfig tm/man1 tm/man3 tu
absolute_units|/lib/systemd/system|/lib/systemd/system tb ti tl/arch tl/arch/cmake/upd tl/arch/pkgconfig tm/man1 tm/man3
no_units||tb ti tl/arch tl/arch/cmake/upd tl/arch/pkgconfig tm/man1 tm/man3
TABLE

# upd.pc as installing with the prefix /usr writes it, where GNUInstallDirs
# picks the library directory (lib/<multiarch> on Debian): pkg-config gives
# just -lupd, even when told to keep the system's own directories.
configure "$work/usr" -DUPD_TESTS=OFF -DUPD_TOOLS=OFF -DCMAKE_INSTALL_PREFIX=/usr
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/usr/CMakeCache.txt")
cat >"$work/write_pc.cmake" <<CMAKE
include("$work/usr/install_layout.cmake")
if(NOT UPD_SYSTEM_LIBDIR)
  message(FATAL_ERROR "/usr/$libdir is not taken for a system library directory")
endif()
configure_file("$source/cmake/upd.pc.in" "$work/pc/upd.pc" @ONLY)
CMAKE
cmake -DCMAKE_INSTALL_PREFIX=/usr -P "$work/write_pc.cmake" || fail "upd.pc for /usr/$libdir was not written"
for setting in "" PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1; do
    # shellcheck disable=SC2086
    flags=$(env $setting PKG_CONFIG_PATH="$work/pc" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs upd) \
        || fail "pkg-config does not read upd.pc for /usr/$libdir"
    flags=${flags%"${flags##*[![:space:]]}"}
    [ "$flags" = "-lupd" ] || fail "upd.pc for /usr/$libdir gives '$flags' ($setting), not -lupd"
done
got=$(PKG_CONFIG_PATH="$work/pc" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --variable=libdir upd)
[ "$got" = "/usr/$libdir" ] || fail "upd.pc for /usr/$libdir names libdir $got"
echo "build options: -Werror, benchmarks, install destinations and the system upd.pc as configured"
