#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs the whole test
# suite under CTest. End-to-end tests against a real sshd need root and
# unshare; elsewhere they skip with the reason. Then cross-builds holt.exe
# and runs its suite under wine (scripts/test-windows.sh; HOLT_SKIP_WINDOWS=1
# leaves that out). A full run (no arguments for CTest) then builds the
# Debian packages and, as root, installs, checks and purges them
# (scripts/package_test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/lint.sh
build=${BUILD_DIR:-build-asan}
# Let ccache share results between clones of the tree on this machine.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOLT_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j2 "$@"
if [[ ${HOLT_SKIP_WINDOWS:-0} != 1 ]]; then
  scripts/test-windows.sh "$build"
fi
if (($# == 0)); then
  scripts/package_test.sh
fi
