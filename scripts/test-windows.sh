#!/usr/bin/env bash
# Builds the Windows executables and runs the Win32 tests under Wine with a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-windows.sh
scripts/install-deps.sh wine
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
trap wine_stop EXIT
wine_start build/windows

tests=build/windows/tests/win32/kestrin_win32_tests.exe
status=0
# The interface language follows the system's: Chinese and another language.
for case in "zh_CN.UTF-8 zh" "de_DE.UTF-8 en"; do
  set -- $case
  got=$(LC_ALL=$1 timeout 120 wine "$tests" --language </dev/null 2>/dev/null | tr -d '\r') || true
  if [ "$got" = "$2" ]; then echo "ok os_default_language $1"; else echo "FAILED os_default_language $1: $got"; status=1; fi
done
output=$(timeout 600 wine "$tests" </dev/null 2>/dev/null) || status=1
echo "$output"
# A crash can still end with status 0 under Wine: the closing line must be there as well.
echo "$output" | grep -Eq '^[0-9]+ passed, 0 failed$' || status=1
exit $status
