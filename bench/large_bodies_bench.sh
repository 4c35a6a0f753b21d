#!/usr/bin/env bash
# Large-body benchmark of the real program through its browser bridge: the wall time of each
# command and the peak resident memory it adds to the program, beside the size of its result text.
#   - get_traffic_event and load_traffic_body of a captured 10 MiB response;
#   - send_composer_request of a 32 MiB download, beside curl fetching the same file directly;
#   - export_session_har of a session holding ten 10 MiB responses;
#   - the page case (bench/large_bodies_page_bench.mjs): a 10 MiB JSON and a 10 MiB binary body opened
#     in Chromium, row click to first rows and the tab switch back.
# Peak memory is the program's resident high-water mark (VmHWM, reset through
# /proc/<pid>/clear_refs before each call) minus its resident size just before the call.
#
# Usage: bash bench/large_bodies_bench.sh
# Settings (environment):
#   NORVANTA_BIN   the program (default build/norvanta); point it at another build to compare
#   BENCH_KEEP     1 keeps the temporary directory afterwards
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly BIN=${NORVANTA_BIN:-$PWD/build/norvanta}
readonly MIB=$((1024 * 1024))

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
for tool in curl jq python3; do command -v "$tool" >/dev/null || { echo "large_bodies_bench: $tool is missing" >&2; exit 1; }; done
[ -x "$BIN" ] || { echo "large_bodies_bench: $BIN is not built" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-large-bodies.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${BENCH_KEEP:-0}" = 1 ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The origin: the files of $WORK/files, served by Python's static server.
mkdir -p "$WORK/files"
head -c $((10 * MIB)) /dev/urandom >"$WORK/files/ten.bin"
head -c $((32 * MIB)) /dev/urandom >"$WORK/files/thirty-two.bin"
ORIGIN_PORT=$(free_port)
(cd "$WORK/files" && exec python3 -m http.server "$ORIGIN_PORT" --bind 127.0.0.1 >"$WORK/origin.log" 2>&1) &
PIDS+=($!)

BRIDGE_PORT=$(free_port)
NORVANTA_DATA_DIR="$WORK/data" NORVANTA_BRIDGE_PORT=$BRIDGE_PORT "$BIN" --headless >"$WORK/program.log" 2>&1 &
PROGRAM=$!
PIDS+=("$PROGRAM")
readonly BRIDGE=http://127.0.0.1:$BRIDGE_PORT
for _ in $(seq 100); do
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' "$BRIDGE/api/get_proxy_status" && break
  sleep 0.1
done
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$ORIGIN_PORT/ten.bin" && break; sleep 0.1; done

call() { curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "$BRIDGE/api/$1"; }
rss_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$PROGRAM/status"; }

# One timed call: prints its line and leaves the result text in $WORK/result.
measure() {
  local label=$1 command=$2 args=$3
  echo 5 >"/proc/$PROGRAM/clear_refs"
  local before seconds peak size
  before=$(rss_kib VmRSS)
  seconds=$(curl -sf -o "$WORK/result" -w '%{time_total}' -X POST -H 'Content-Type: application/json' -d "$args" \
    "$BRIDGE/api/$command")
  peak=$(($(rss_kib VmHWM) - before))
  size=$(stat -c %s "$WORK/result")
  awk -v l="$label" -v s="$seconds" -v p="$peak" -v t="$size" 'BEGIN {
    printf "%-44s %7.3f s  result %7.1f MiB  peak added %7.1f MiB (%.2f x the result)\n", l, s, t / 1048576, p / 1024, p * 1024 / t }'
}

SESSION=$(call create_session '{"name":"large bodies"}' | jq -r .id)
PROXY_PORT=$(call start_proxy "{\"port\":0,\"sessionId\":\"$SESSION\",\"enableHttpsInspection\":false}" | jq -r .address | sed 's/.*://')
via_proxy() { curl -sf -o /dev/null --proxy "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$ORIGIN_PORT/$1"; }
stored() { call list_traffic_events "{\"args\":{\"session_id\":\"$SESSION\",\"filter_text\":\"\",\"sort_field\":\"timestamp\",\"sort_direction\":\"desc\",\"offset\":0,\"limit\":1}}" | jq .total; }

via_proxy ten.bin
for _ in $(seq 100); do [ "$(stored)" = 1 ] && break; sleep 0.1; done
EVENT=$(call list_traffic_events "{\"args\":{\"session_id\":\"$SESSION\",\"filter_text\":\"\",\"sort_field\":\"timestamp\",\"sort_direction\":\"desc\",\"offset\":0,\"limit\":1}}" | jq -r '.events[0].id')

echo "program: $BIN"
measure "get_traffic_event (10 MiB response)" get_traffic_event "{\"id\":\"$EVENT\"}"
measure "load_traffic_body (10 MiB response)" load_traffic_body "{\"id\":\"$EVENT\",\"part\":\"response\"}"

DIRECT=$(curl -sf -o /dev/null -w '%{time_total}' "http://127.0.0.1:$ORIGIN_PORT/thirty-two.bin")
REQUEST=$(jq -n --arg url "http://127.0.0.1:$ORIGIN_PORT/thirty-two.bin" '{request: {id: "00000000-0000-4000-8000-000000000032",
  method: "GET", url: $url, query_params: [], headers: [], cookies: [], auth: {mode: "NONE"},
  body: {mode: "NONE"}, timeout_ms: 60000, follow_redirects: true, proxy_mode: "DIRECT", environment_id: null}}')
measure "send_composer_request (32 MiB download)" send_composer_request "$REQUEST"
printf '%-44s %7.3f s  (the same file straight with curl)\n' "curl" "$DIRECT"

for _ in $(seq 9); do via_proxy ten.bin; done
for _ in $(seq 200); do [ "$(stored)" = 10 ] && break; sleep 0.1; done
measure "export_session_har (ten 10 MiB responses)" export_session_har "{\"sessionId\":\"$SESSION\",\"sanitize\":false}"

# The page case: the same sizes opened in Chromium through the bridge (a program of its own).
if [ -x /usr/bin/chromium ] && [ -d ui/node_modules/playwright-core ]; then
  echo
  NORVANTA_BIN="$BIN" node bench/large_bodies_page_bench.mjs
else
  echo "page case skipped: it needs /usr/bin/chromium and ui/node_modules (npm ci in ui/)" >&2
fi
