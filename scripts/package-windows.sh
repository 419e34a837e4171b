#!/usr/bin/env bash
# Builds the Windows preset and makes the installer build/windows/kestrin-setup-<version>.exe
# with NSIS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-windows.sh
scripts/install-deps.sh package
version=$(sed -nE 's/^project\(kestrin_agent VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
out="build/windows/kestrin-setup-$version.exe"
makensis -V2 -DVERSION="$version" -DBUILD_DIR="$PWD/build/windows" -DSOURCE_DIR="$PWD" -DOUT_FILE="$PWD/$out" \
  installer/kestrin.nsi
echo "package-windows: $out"
