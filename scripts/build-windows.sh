#!/usr/bin/env bash
# Cross-compiles the Windows agent (build/windows/src/kestrin-agent.exe) with mingw-w64.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries are shared between clones (paths below here are hashed relatively).
export CCACHE_BASEDIR="$PWD"
scripts/install-deps.sh windows
scripts/openssl-mingw.sh
scripts/mingw-image-libs.sh
cmake --preset windows >/dev/null
cmake --build --preset windows
