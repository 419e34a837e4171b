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
# The Win32 tests (GoogleTest, one Wine process each, through CTest with Wine as the emulator).
ctest_out=$(mktemp)
ctest --preset windows 2>&1 | tee "$ctest_out" || true
summary=$(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$ctest_out" | tail -n 1)
rm -f "$ctest_out"
if [ -n "$summary" ]; then
  set -- $summary
  failed=$1
  passed=$(($2 - $1))
else
  echo "FAILED: CTest ran no Win32 test"; passed=0; failed=1
fi
[ "$failed" = 0 ] || status=1

# End to end: kestrin-agent.exe headless under Wine, a pre-trusted device on the Linux side, and a
# window with a focused edit control that receives what the device sends.
scripts/install-deps.sh native
cmake --preset linux >/dev/null
cmake --build --preset linux --target kestrin-device >/dev/null
data="$WINEPREFIX/drive_c/kestrin-e2e"
# A fresh data folder (C:\kestrin-e2e) whose trusted store holds the e2e device with fingerprint $1.
fresh_data() {
  rm -rf "$data"
  mkdir -p "$data/data"
  printf '{"schemaVersion":2,"trustedDevices":[{"deviceId":"e2e-device","deviceName":"E2E device","pubKeyFingerprint":"%s","approvedAtMs":1}]}\n' \
    "$1" >"$data/data/trusted_devices.json"
}
# The device's profile $1 for the agent on port $2, with fingerprint $3.
write_profile() {
  printf '{"schemaVersion":1,"deviceId":"e2e-device","deviceName":"E2E device","pubKeyFingerprint":"%s","agentUrl":"wss://127.0.0.1:%s","agentCertSha256":"","pairCode":"246810"}\n' \
    "$3" "$2" >"$1"
}
# kestrin-agent.exe on that data, port $1 (discovery $1 + 1), for at most $2 seconds, in the
# background ($agent_pid); returns when it listens. Variables may be set before the call.
start_agent() {
  KESTRIN_DATA_DIR='C:\kestrin-e2e' KESTRIN_PAIR_CODE=246810 KESTRIN_BIND_ADDR="127.0.0.1:$1" \
    KESTRIN_DISCOVERY_BIND_ADDR=127.0.0.1:$(($1 + 1)) timeout "$2" wine build/windows/src/kestrin-agent.exe </dev/null >/dev/null 2>&1 &
  agent_pid=$!
  for _ in $(seq 1 150); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && break; sleep 0.2; done
}
fresh_data fp-e2e
port=${KESTRIN_E2E_PORT:-28643}
window_out=$(mktemp)
timeout 180 wine "$tests" --e2e-window 'C:\kestrin-e2e\done' </dev/null >"$window_out" 2>/dev/null &
window_pid=$!
for _ in $(seq 1 100); do grep -q READY "$window_out" && break; sleep 0.2; done
KESTRIN_HEADLESS=1 start_agent "$port" 120
e2e_ok=1
# The device: kestrin-device with a profile the agent already trusts.
work=$(mktemp -d)
write_profile "$work/profile.json" "$port" fp-e2e
convert -size 2x1 xc:red "PNG32:$work/pic.png"
device() { timeout 60 build/linux/tools/kestrin_device/kestrin-device "$@" --profile "$work/profile.json"; }
device image "$work/pic.png" | tee "$work/image.out" || e2e_ok=0
grep -q "clipboard_image" "$work/image.out" || { echo "the image was not pasted from the clipboard"; e2e_ok=0; }
# The window reads the clipboard when it handles Ctrl+V, not when the key is sent: give it a moment
# before the clipboard changes again.
sleep 1
device type "typed from Linux é 中 😀" || e2e_ok=0
device clip "pushed 中" || e2e_ok=0
rm -rf "$work"
# One agent per session, headless ones too: a second start ends at once with 0 and never listens.
second_port=$((port + 5))
second_status=0
KESTRIN_HEADLESS=1 KESTRIN_DATA_DIR='C:\kestrin-e2e' KESTRIN_BIND_ADDR="127.0.0.1:$second_port" \
  KESTRIN_DISCOVERY_BIND_ADDR=127.0.0.1:$((second_port + 1)) timeout 60 wine build/windows/src/kestrin-agent.exe \
  </dev/null >/dev/null 2>&1 || second_status=$?
[ "$second_status" = 0 ] || { echo "a second agent ended with status $second_status"; e2e_ok=0; }
if (exec 3<>"/dev/tcp/127.0.0.1/$second_port") 2>/dev/null; then echo "a second agent listens"; e2e_ok=0; fi
touch "$data/done"
wait "$window_pid" || true
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true  # its session lock goes with it
tr -d '\r' <"$window_out"
grep -qF "EDIT:typed from Linux é 中 😀" "$window_out" || { echo "the text did not arrive in the edit control"; e2e_ok=0; }
grep -qF "CLIP:pushed 中" "$window_out" || { echo "the pushed text is not on the clipboard"; e2e_ok=0; }
rm -f "$window_out"
if [ $e2e_ok = 1 ]; then echo "ok agent_end_to_end"; passed=$((passed + 1)); else echo "FAILED agent_end_to_end"; failed=$((failed + 1)); status=1; fi

# The Control Center end to end: kestrin-agent.exe with its window, a trusted device connected with
# `kestrin-device watch`, the device's row in English and Chinese (screenshots of both under
# build/windows/screenshots), Disconnect, and Exit ending the agent with status 0.
cc_ok=1
cc_port=$((port + 10))
cc_fp=5f3a9c1e7b2d4f60a8e1c3b5d7f9a2c4
fresh_data "$cc_fp"
echo '{"uiLanguage":"en"}' >"$data/data/agent_settings.json"
start_agent "$cc_port" 180
work=$(mktemp -d)
write_profile "$work/profile.json" "$cc_port" "$cc_fp"
timeout 150 build/linux/tools/kestrin_device/kestrin-device watch --profile "$work/profile.json" >"$work/watch.out" 2>&1 &
watch_pid=$!
probe_out="$work/probe.out"
timeout 170 wine "$tests" --control-center-probe 'C:\kestrin-e2e' </dev/null >"$probe_out" 2>/dev/null &
probe_pid=$!
shots=build/windows/screenshots
mkdir -p "$shots"
shot() {  # name, marker: waits for the probe's marker, then photographs the window
  for _ in $(seq 1 600); do grep -q "$2" "$probe_out" && break; kill -0 "$probe_pid" 2>/dev/null || break; sleep 0.2; done
  if grep -q "$2" "$probe_out"; then
    import -window root -crop "$(tr -d '\r' <"$probe_out" | sed -n 's/^RECT://p')" +repage "$shots/$1.png" || cc_ok=0
  fi
  touch "$data/shot-${1#control-center-}"
}
shot control-center-en EN-READY
shot control-center-zh ZH-READY
wait "$probe_pid" || cc_ok=0
agent_status=0
wait "$agent_pid" || agent_status=$?
wait "$watch_pid" || true
tr -d '\r' <"$probe_out"
grep -q "^EXITED" "$probe_out" || cc_ok=0
grep -qF "EN-PAIR:Pair code: 246810" "$probe_out" || { echo "the pair code label is wrong"; cc_ok=0; }
grep -q "MANAGER_DISCONNECT" "$work/watch.out" || { echo "the device was not told MANAGER_DISCONNECT"; cat "$work/watch.out"; cc_ok=0; }
[ "$agent_status" = 0 ] || { echo "the agent ended with status $agent_status after Exit"; cc_ok=0; }
rm -rf "$work"
if [ $cc_ok = 1 ]; then echo "ok control_center_end_to_end"; passed=$((passed + 1)); else echo "FAILED control_center_end_to_end"; failed=$((failed + 1)); status=1; fi

# A second start shows the hidden window of the running agent and ends with 0; at sign-out the
# devices get a normal close (1000) and the log says so.
ie_ok=1
ie_port=$((port + 20))
fresh_data "$cc_fp"
# Wine sets PROGRAMDATA itself: the log is the prefix's, and only new lines count.
logs="$WINEPREFIX/drive_c/ProgramData/Kestrin/logs"
count_session_end() { cat "$logs"/agent.log.* 2>/dev/null | grep -cF "desktop session ending; closing connections" || true; }
ends_before=$(count_session_end)
KESTRIN_START_MINIMIZED=1 start_agent "$ie_port" 180
work=$(mktemp -d)
write_profile "$work/profile.json" "$ie_port" "$cc_fp"
timeout 150 build/linux/tools/kestrin_device/kestrin-device watch --profile "$work/profile.json" >"$work/watch.out" 2>&1 &
watch_pid=$!
for _ in $(seq 1 300); do grep -q "^slot:" "$work/watch.out" && break; sleep 0.2; done
timeout 170 wine "$tests" --instance-probe "$(winepath -w build/windows/src/kestrin-agent.exe 2>/dev/null)" \
  </dev/null >"$work/probe.out" 2>/dev/null || ie_ok=0
agent_status=0
wait "$agent_pid" || agent_status=$?
wait "$watch_pid" || true
tr -d '\r' <"$work/probe.out"
for line in VISIBLE-AT-START:0 SECOND-EXIT:0 SHOWN QUERY:1 SESSION-ENDED EXITED; do
  grep -q "^$line" "$work/probe.out" || { echo "the probe did not report $line"; ie_ok=0; }
done
grep -qF "the agent closed the connection (code 1000)" "$work/watch.out" || {
  echo "the device was not closed normally at sign-out"; cat "$work/watch.out"; ie_ok=0; }
[ "$(count_session_end)" -gt "$ends_before" ] || { echo "the log does not show the end of the session"; ie_ok=0; }
[ "$agent_status" = 0 ] || { echo "the agent ended with status $agent_status after Exit"; ie_ok=0; }
rm -rf "$work"
if [ $ie_ok = 1 ]; then echo "ok single_instance_and_session_end"; passed=$((passed + 1)); else echo "FAILED single_instance_and_session_end"; failed=$((failed + 1)); status=1; fi

# The installer, silently as an administrator's deployment would run it: files, shortcut, Apps &
# features entry and sign-in value; the installed agent answers a device; the uninstaller removes
# all of it and keeps the data folder.
inst_ok=1
scripts/package-windows.sh >/dev/null
setup=$(ls build/windows/kestrin-setup-*.exe | head -n 1)
installed="$WINEPREFIX/drive_c/Program Files/Kestrin"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrin.lnk"
run_value() { wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v Kestrin 2>/dev/null | tr -d '\r'; }
uninstall_entry() { wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrin' 2>/dev/null | tr -d '\r'; }
timeout 120 wine "$setup" /S </dev/null >/dev/null 2>&1 || { echo "the installer failed"; inst_ok=0; }
for f in kestrin-agent.exe kestrin-device.exe uninstall.exe install.log; do
  [ -f "$installed/$f" ] || { echo "not installed: $f"; inst_ok=0; }
done
[ -f "$shortcut" ] || { echo "no Start menu shortcut"; inst_ok=0; }
run_value | grep -qF '"C:\Program Files\Kestrin\kestrin-agent.exe" --start-minimized' || { echo "no sign-in value"; inst_ok=0; }
entry=$(uninstall_entry)
for field in "DisplayName    REG_SZ    Kestrin" "DisplayVersion    REG_SZ    $(basename "$setup" .exe | sed 's/kestrin-setup-//')" \
  "Publisher    REG_SZ    Kestrin" 'UninstallString    REG_SZ    "C:\Program Files\Kestrin\uninstall.exe"' EstimatedSize DisplayIcon; do
  echo "$entry" | grep -qF "$field" || { echo "the uninstall entry lacks $field"; inst_ok=0; }
done
inst_port=$((port + 30))
fresh_data "$cc_fp"
KESTRIN_DATA_DIR='C:\kestrin-e2e' KESTRIN_PAIR_CODE=246810 KESTRIN_HEADLESS=1 KESTRIN_BIND_ADDR="127.0.0.1:$inst_port" \
  KESTRIN_DISCOVERY_BIND_ADDR=127.0.0.1:$((inst_port + 1)) timeout 120 wine 'C:\Program Files\Kestrin\kestrin-agent.exe' \
  </dev/null >/dev/null 2>&1 &
agent_pid=$!
for _ in $(seq 1 150); do (exec 3<>"/dev/tcp/127.0.0.1/$inst_port") 2>/dev/null && break; sleep 0.2; done
work=$(mktemp -d)
write_profile "$work/profile.json" "$inst_port" "$cc_fp"
timeout 8 build/linux/tools/kestrin_device/kestrin-device watch --profile "$work/profile.json" >"$work/watch.out" 2>&1 || true
grep -q "^slot:" "$work/watch.out" || { echo "the installed agent did not answer"; cat "$work/watch.out"; inst_ok=0; }
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
rm -rf "$work"
mkdir -p "$WINEPREFIX/drive_c/ProgramData/Kestrin"  # the data folder the agent keeps there
timeout 120 wine "C:\\Program Files\\Kestrin\\uninstall.exe" /S </dev/null >/dev/null 2>&1 || { echo "the uninstaller failed"; inst_ok=0; }
# The uninstaller runs from a copy in the temporary folder and returns at once.
for _ in $(seq 1 150); do [ -e "$installed/kestrin-agent.exe" ] || break; sleep 0.2; done
for _ in $(seq 1 50); do [ -e "$installed" ] || break; sleep 0.2; done
[ ! -e "$installed" ] || { echo "the program folder is still there"; ls "$installed"; inst_ok=0; }
[ ! -e "$shortcut" ] || { echo "the shortcut is still there"; inst_ok=0; }
# (reg prints its "unable to find" on standard output.)
! run_value | grep -q "REG_SZ" || { echo "the sign-in value is still there"; inst_ok=0; }
! uninstall_entry | grep -q "DisplayName" || { echo "the uninstall entry is still there"; inst_ok=0; }
[ -d "$WINEPREFIX/drive_c/ProgramData/Kestrin" ] || { echo "the data folder was removed"; inst_ok=0; }
if [ $inst_ok = 1 ]; then echo "ok installer"; passed=$((passed + 1)); else echo "FAILED installer"; failed=$((failed + 1)); status=1; fi

echo "windows: ${passed:-0} passed, ${failed:-0} failed"
exit $status
