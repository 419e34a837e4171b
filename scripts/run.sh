#!/usr/bin/env bash
# Builds the agent and kestrin-device (linux preset) and runs the agent headless in the foreground. Extra arguments go to
# the agent. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries are shared between clones (paths below here are hashed relatively).
export CCACHE_BASEDIR="$PWD"
scripts/install-deps.sh native
cmake --preset linux >/dev/null
cmake --build --preset linux --target kestrin-agent kestrin-device
exec build/linux/src/kestrin-agent "$@"
