#!/usr/bin/env bash
# Replays, against a real agent (linux preset, headless), what a stranger on the LAN might try,
# and prints what the agent held, logged and refused meanwhile:
#   bench/hostile.sh
# Figures: RSS (kB) idle and with hostile connections open, peak RSS under the parse attack, a
# trusted device's worst typing round trip during it, log growth from oversized fields, secrets
# found in the log, and whether real devices still get in after replacements and under churn.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
scripts/install-deps.sh native
cmake --preset linux >/dev/null
cmake --build --preset linux --target kestrin-agent hostile_client >/dev/null

client=build/linux/bench/hostile_client
work=$(mktemp -d)
code=246810
port=$((30000 + RANDOM % 20000))
mkdir -p "$work/data/data"
# Three trusted devices, so that no dialog is ever asked.
cat >"$work/data/data/trusted_devices.json" <<JSON
{"schemaVersion": 2, "trustedDevices": [
  {"deviceId": "bench-a", "deviceName": "A", "pubKeyFingerprint": "fp-bench-a", "approvedAtMs": 1},
  {"deviceId": "bench-b", "deviceName": "B", "pubKeyFingerprint": "fp-bench-b", "approvedAtMs": 1},
  {"deviceId": "bench-c", "deviceName": "C", "pubKeyFingerprint": "fp-bench-c", "approvedAtMs": 1}]}
JSON
PROGRAMDATA="$work" KESTRIN_DATA_DIR="$work/data" KESTRIN_HEADLESS=1 KESTRIN_PAIR_CODE=$code \
  KESTRIN_BIND_ADDR=127.0.0.1:$port KESTRIN_DISCOVERY_BIND_ADDR=127.0.0.1:0 \
  setsid build/linux/src/kestrin-agent </dev/null >"$work/agent.out" 2>&1 &
agent=$!
holders=()
cleanup() {
  for h in "${holders[@]}"; do kill "$h" 2>/dev/null || true; done
  kill "$agent" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
  "$client" $port pair $code bench-a >/dev/null 2>&1 && break
  sleep 0.1
done
logfile() { ls "$work"/Kestrin/logs/agent.log.* | head -n 1; }
rss() { awk '/VmRSS/{print $2}' /proc/$agent/status; }
peak() { awk '/VmHWM/{print $2}' /proc/$agent/status; }
reset_peak() { echo 5 >/proc/$agent/clear_refs; }
logsize() { stat -c %s "$(logfile)"; }
row() { printf '%-62s %s\n' "$1" "$2"; }
# Starts a client that holds its connections until it is killed.
hold() {
  local fifo="$work/hold.$RANDOM"
  mkfifo "$fifo"
  "$client" $port "$@" <"$fifo" >"$fifo.out" 2>&1 &
  holders+=($!)
  held_out="$fifo.out"
  exec {fd}>"$fifo"
  # Wait for the client's line, so that what it sent has arrived.
  for _ in $(seq 600); do [ -s "$fifo.out" ] && break; sleep 0.1; done
}

sleep 1
idle=$(rss)
row "idle RSS (kB)" "$idle"

hold big-messages 6 $((60 << 20))
sleep 1
row "6 connections sent a 60 MiB heartbeat: RSS after (kB)" "$(rss) ($(cat "$held_out"))"

hold big-messages 250 60000
sleep 1
row "250 more unpaired connections, 60 kB message each: RSS (kB)" "$(rss)"

hold cancel-flood 30 $((10 << 20))
hold cancel-flood 5000 60000
sleep 1
row "cancel floods (10 MiB and 60 kB ids), never read: RSS (kB)" "$(rss)"
row "RSS with hostile connections open, over idle (kB)" "$(( $(rss) - idle )) (goal < 65536)"
for h in "${holders[@]}"; do kill "$h" 2>/dev/null || true; done
holders=()
sleep 1

reset_peak
before=$(peak)
"$client" $port typing $code bench-b 12 >"$work/typing.out" &
typing=$!
sleep 1
"$client" $port parse-attack 2 $((60 << 20)) >/dev/null 2>&1 || true
"$client" $port parse-attack 8 65000 >/dev/null 2>&1 || true
wait $typing || true
row "parse attack: peak RSS (kB)" "$(peak) (before: $before)"
row "parse attack: trusted device's typing round trips" "$(cat "$work/typing.out") (goal: worst < 1000 ms)"

size0=$(logsize)
"$client" $port log-flood 8 $((50 << 20)) >/dev/null 2>&1 || true
"$client" $port log-flood 8 60000 >/dev/null 2>&1 || true
sleep 1
row "log growth from 16 oversized types and device names (bytes)" "$(( $(logsize) - size0 )) (goal < 1048576)"
row "longest log line (bytes)" "$(awk '{ if (length($0) > m) m = length($0) } END { print m }' "$(logfile)")"

"$client" $port secrets $code >/dev/null
sleep 1
found=$(grep -c -e TYPED-SECRET-7351 -e "$code" "$(logfile)" || true)
row "log lines holding typed text or the pair code" "$found (goal 0)"

hold replace $code bench-a 256
row "256 pairings of one device, connections left open" "$(cat "$held_out")"
if "$client" $port pair $code bench-b >/dev/null 2>&1; then second=yes; else second=no; fi
row "a second trusted device gets in after them" "$second"
for h in "${holders[@]}"; do kill "$h" 2>/dev/null || true; done
holders=()
sleep 1

row "pairings under silent TCP churn" "$("$client" $port churn 6 $code bench-c 10 || true)"
