#!/usr/bin/env bash
# Measures the agent (linux preset, headless, on loopback) against bare baselines on the same
# libraries: a Beast TLS WebSocket echo server and a UDP echo with the agent's thread count and
# socket options, and the bare image decode. Agent and baseline run interleaved, ROUNDS times
# (default 3); each row prints the medians and their ratio.
#   bench/perf.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
rounds=${1:-3}
scripts/install-deps.sh native wine >/dev/null
cmake --preset linux >/dev/null
cmake --build --preset linux --target kestrin-agent load_client echo_server >/dev/null

client=build/linux/bench/load_client
work=$(mktemp -d)
code=246810
port=$((30000 + RANDOM % 20000))
dport=$((port + 1))
eport=$((port + 2))
uport=$((port + 3))
mkdir -p "$work/data/data" "$work/echo"
# 300 trusted devices bench-0.., so that no dialog is ever asked.
{
  printf '{"schemaVersion": 2, "trustedDevices": ['
  for i in $(seq 0 299); do
    [ "$i" = 0 ] || printf ','
    printf '{"deviceId":"bench-%d","deviceName":"Bench","pubKeyFingerprint":"fp-bench-%d","approvedAtMs":1}' "$i" "$i"
  done
  printf ']}\n'
} >"$work/data/data/trusted_devices.json"
PROGRAMDATA="$work" KESTRIN_DATA_DIR="$work/data" KESTRIN_HEADLESS=1 KESTRIN_PAIR_CODE=$code \
  KESTRIN_BIND_ADDR=127.0.0.1:$port KESTRIN_DISCOVERY_BIND_ADDR=127.0.0.1:$dport \
  setsid build/linux/src/kestrin-agent </dev/null >"$work/agent.out" 2>&1 &
agent=$!
build/linux/bench/echo_server ws "$eport" "$work/echo" &
echo_ws=$!
build/linux/bench/echo_server udp "$uport" &
echo_udp=$!
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  kill "$agent" "$echo_ws" "$echo_udp" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for p in $port $eport; do
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break; sleep 0.1; done
done
sleep 1

# A 7 MB PNG of noise (it does not compress), sent in 144 chunks.
convert -size 1320x1320 xc: +noise Random -depth 8 "PNG32:$work/noise.png"
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
value() { sed -nE "s/.*$1=([0-9.]+).*/\1/p"; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
agent_run() { "$client" agent $port $code "$@"; }
echo_run() { "$client" echo $eport $code "$@"; }

declare -A A B
measure() {  # key, value name, agent command..., --, baseline command...
  local key=$1 name=$2
  shift 2
  local acmd=() bcmd=()
  while [ "$1" != -- ]; do acmd+=("$1"); shift; done
  shift
  bcmd=("$@")
  A[$key]+="$("${acmd[@]}" | value "$name") "
  B[$key]+="$("${bcmd[@]}" | value "$name") "
}
held_rss() {  # pid, port target, count: RSS growth per connection (bytes)
  local pid=$1 before after fifo="$work/hold"
  before=$(rss "$pid")
  rm -f "$fifo"
  mkfifo "$fifo"
  "$client" "$2" "$3" $code hold "$4" <"$fifo" >"$work/hold.out" &
  holder=$!
  exec {fd}>"$fifo"
  for _ in $(seq 600); do [ -s "$work/hold.out" ] && break; sleep 0.1; done
  sleep 1
  after=$(rss "$pid")
  exec {fd}>&-
  wait "$holder" || true
  holder=
  sleep 1
  echo $(( (after - before) * 1024 / $4 ))
}

# Memory first, before any load has grown the heaps (freed memory stays with the process, so
# growth can only be seen once, on a fresh process).
idle_agent=$(rss $agent)
idle_echo=$(rss $echo_ws)
perconn_agent=$(held_rss $agent agent $port 256)
perconn_echo=$(held_rss $echo_ws echo $eport 256)
for r in $(seq "$rounds"); do
  measure submit p50_us agent_run rtt submit_text 3000 -- echo_run rtt submit_text 3000
  measure heartbeat p50_us agent_run rtt heartbeat 3000 -- echo_run rtt heartbeat 3000
  measure flood per_s agent_run flood 20000 64 -- echo_run flood 20000 64
  measure connects per_s agent_run connects 200 -- echo_run connects 200
  measure discovery per_s "$client" udp $dport $code discovery 20000 -- "$client" udp $uport $code discovery 20000
  measure image ms agent_run image "$work/noise.png" 144 3 -- echo_run image "$work/noise.png" 144 3
  A[decode]+="$("$client" decode "$work/noise.png" 3 | value ms) "
  measure imageload p99_us agent_run image-load "$work/noise.png" 144 5 -- echo_run image-load "$work/noise.png" 144 5
done

m() { echo "$1" | tr ' ' '\n' | grep . | median; }
row() {  # name, agent, baseline, ratio, goal
  printf '| %-58s | %10s | %10s | %7s | %-14s |\n' "$1" "$2" "$3" "$4" "$5"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }
echo
echo "medians of $rounds rounds, agent and baseline interleaved"
row "measure" "agent" "baseline" "ratio" "goal"
row "---" "---" "---" "---" "---"
for k in submit heartbeat; do
  a=$(m "${A[$k]}"); b=$(m "${B[$k]}")
  goal="<= 1.25x"; [ $k = heartbeat ] && goal="<= 1.15x"
  row "\`$( [ $k = submit ] && echo submit_text || echo heartbeat )\` round trip p50 (us)" "$a" "$b" "$(ratio "$a" "$b")" "$goal"
done
a=$(m "${A[flood]}"); b=$(m "${B[flood]}")
row "64 outstanding \`submit_text\`, messages/s" "$a" "$b" "$(ratio "$a" "$b")" ">= 0.9x"
a=$(m "${A[connects]}"); b=$(m "${B[connects]}")
row "connect + TLS + upgrade + pair, one at a time, per s" "$a" "$b" "$(ratio "$a" "$b")" ">= 0.8x"
row "idle memory at start, no connection (kB RSS)" "$idle_agent" "$idle_echo" "$(ratio "$idle_agent" "$idle_echo")" "<= 16 MB"
row "memory per idle paired connection, 256 open (bytes)" "$perconn_agent" "$perconn_echo" \
  "$(ratio "$perconn_agent" "$perconn_echo")" "<= 48 KiB"
a=$(m "${A[discovery]}"); b=$(m "${B[discovery]}")
row "discovery requests/s" "$a" "$b" "$(ratio "$a" "$b")" ">= 0.8x"
a=$(m "${A[image]}"); b=$(m "${B[image]}"); d=$(m "${A[decode]}")
sum=$(awk -v b="$b" -v d="$d" 'BEGIN { printf "%.1f", b + d }')
row "7 MB PNG in 144 chunks, first chunk -> result (ms)" "$a" "$b + $d" "$(ratio "$a" "$sum")" "<= 1.0x of sum"
a=$(m "${A[imageload]}"); b=$(m "${B[imageload]}")
row "another device's heartbeat p99 while images commit (us)" "$a" "$b" "-" "<= 2000 us"
