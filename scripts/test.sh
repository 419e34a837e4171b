#!/usr/bin/env bash
# Builds and runs the whole test suite: the Windows build's tests under Wine, then the Linux suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries are shared between clones (paths below here are hashed relatively).
export CCACHE_BASEDIR="$PWD"
scripts/test-windows.sh
scripts/install-deps.sh native
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset linux-asan -j "$(nproc)"
