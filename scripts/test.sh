#!/usr/bin/env bash
# The test command: installs what the tests need (Debian 12, as root), then
# configures, builds and runs every test in each build:
#   native     x86_64
#   asan       x86_64 with AddressSanitizer and UndefinedBehaviorSanitizer
#   m32        32-bit x86
#   tsan       x86_64 with ThreadSanitizer (the concurrent-transfer tests)
#   fuzz       clang + libFuzzer: every fuzz target for a bounded time
#   format     every C and C++ source follows .clang-format
#   package    Debian packages built, checked with lintian, installed, used
#              by a host and purged again
# Exits non-zero when any build or test fails.
#
# Environment: UPD_BUILDS (default "format native asan m32 tsan fuzz package"),
# UPD_FUZZ_SECONDS (default 20 per target), UPD_JOBS (default: cores),
# UPD_TEST_JOBS (default: cores, at least 8).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=${UPD_JOBS:-$(nproc)}
# Most of the suite's time is spent waiting on peers that are slow on
# purpose (idle limits, trickling servers), not computing: tests run
# several to a core on small machines.
test_jobs=${UPD_TEST_JOBS:-$(( jobs < 8 ? 8 : jobs ))}
builds=${UPD_BUILDS:-format native asan m32 tsan fuzz package}
fuzz_seconds=${UPD_FUZZ_SECONDS:-20}
out=$root/build
mkdir -p "$out"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

failed=()
summary=()

configure_and_build() {   # name, cmake args...
    local name=$1; shift
    echo "=== [$name] configure and build"
    # Warnings are errors here; a packager's build leaves them warnings.
    cmake -S "$root" -B "$out/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPD_WERROR=ON "$@" >"$out/$name.configure.log" 2>&1 \
        || { cat "$out/$name.configure.log"; return 1; }
    cmake --build "$out/$name" -j "$jobs" >"$out/$name.build.log" 2>&1 \
        || { tail -n 80 "$out/$name.build.log"; return 1; }
}

run_ctest() {   # name, ctest args...
    local name=$1; shift
    echo "=== [$name] tests"
    (cd "$out/$name" && ctest -j "$test_jobs" --output-on-failure --timeout 900 "$@")
}

run_build() {
    local name=$1
    case "$name" in
        native) configure_and_build native -DUPD_BENCH=ON && run_ctest native ;;
        asan)   configure_and_build asan -DUPD_SANITIZE=ON && run_ctest asan ;;
        m32)    configure_and_build m32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/m32.cmake" && run_ctest m32 ;;
        tsan)   configure_and_build tsan -DUPD_TSAN=ON -DUPD_TOOLS=OFF && run_ctest tsan -L threads ;;
        fuzz)   configure_and_build fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
                    -DUPD_FUZZ=ON -DUPD_SANITIZE=ON -DUPD_TESTS=OFF -DUPD_TOOLS=OFF && run_fuzzers ;;
        package) echo "=== [package] Debian packages" && bash "$root/tests/package/check_debian.sh" "$out/package" ;;
        format) echo "=== [format] layout check" && bash "$root/scripts/check-format.sh" ;;
        *) echo "unknown build $name" >&2; return 1 ;;
    esac
}

run_fuzzers() {
    echo "=== [fuzz] ${fuzz_seconds}s per target"
    local any=0 status=0
    for exe in "$out"/fuzz/fuzz/*_fuzzer; do
        [ -x "$exe" ] || continue
        any=1
        local stem work
        stem=$(basename "$exe")
        work=$(mktemp -d)
        if [ -d "$root/fuzz/corpus/$stem" ]; then cp -r "$root/fuzz/corpus/$stem/." "$work/"; fi
        if "$exe" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
                -artifact_prefix="$out/fuzz/$stem-" "$work" >"$out/fuzz/$stem.log" 2>&1; then
            echo "fuzz $stem: $(grep -Eo 'Done [0-9]+ runs' "$out/fuzz/$stem.log" | tail -n 1 || true), no crash"
        else
            echo "fuzz $stem: FAILED"; tail -n 40 "$out/fuzz/$stem.log"; status=1
        fi
        rm -rf "$work"
    done
    if [ "$any" -eq 0 ]; then echo "fuzz: no fuzz target was built" >&2; return 1; fi
    return $status
}

for b in $builds; do
    if run_build "$b"; then
        summary+=("$b: passed")
    else
        summary+=("$b: FAILED")
        failed+=("$b")
    fi
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
total=$(echo $builds | wc -w)
echo "${#failed[@]} failed, $((total - ${#failed[@]})) passed builds"
[ "${#failed[@]}" -eq 0 ]
