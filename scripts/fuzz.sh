#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (default 30 s each), starting
# from the seeds in fuzz/corpus (scripts/make-fuzz-corpus.sh writes them):
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries are shared between clones (paths below here are hashed relatively).
export CCACHE_BASEDIR="$PWD"
seconds=${1:-30}
scripts/install-deps.sh native fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_envelope fuzz_image fuzz_base64 fuzz_discovery fuzz_store
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in envelope image base64 discovery store; do
  mkdir -p "$work/$target"
  max_len=4096
  [ "$target" = image ] && max_len=65536
  echo "fuzzing $target for ${seconds}s"
  # A crash stops the fuzzer with a non-zero status and leaves the input in $work.
  if ! build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=0 \
      -rss_limit_mb=2048 -artifact_prefix="$work/$target-" "$work/$target" "fuzz/corpus/$target" \
      >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log"
    for f in "$work/$target"-*; do [ -e "$f" ] && { echo "input: $f"; base64 -w0 "$f" | head -c 2000; echo; }; done
    status=1
  else
    tail -n 1 "$work/$target.log"
  fi
done
exit $status
