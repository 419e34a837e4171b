#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (default 30 s):
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries are shared between clones (paths below here are hashed relatively).
export CCACHE_BASEDIR="$PWD"
seconds=${1:-30}
scripts/install-deps.sh native fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in envelope; do
  mkdir -p "$work/$target"
  echo "fuzzing $target for ${seconds}s"
  build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 \
    -artifact_prefix="$work/" "$work/$target" "fuzz/corpus/$target" 2>&1 | tail -n 2
done
