#!/usr/bin/env bash
# What hostile but well-formed bridge traffic costs the real program in memory:
#   - save_composer_request with 1,000,000 empty tags (a 3 MB body): its answer, the time to it and
#     the resident memory it adds;
#   - 32 readers that ask for the HAR export of a session of three gzip responses that decode to
#     10 MiB each and then read nothing: the resident memory added while they wait, and how long
#     list_sessions takes meanwhile;
#   - how long SIGTERM takes to end the program afterwards.
# Memory is the program's resident size (VmRSS) minus its size just before; the peak is VmHWM,
# reset through /proc/<pid>/clear_refs before each case.
#
# Usage: bash bench/bridge_memory_bench.sh
# Settings (environment):
#   NORVANTA_BIN   the program (default build/norvanta); point it at another build to compare
#   READERS        stalled export readers (default 32)
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly BIN=${NORVANTA_BIN:-$PWD/build/norvanta}
readonly READERS=${READERS:-32}

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
for tool in curl jq python3; do command -v "$tool" >/dev/null || { echo "bridge_memory_bench: $tool is missing" >&2; exit 1; }; done
[ -x "$BIN" ] || { echo "bridge_memory_bench: $BIN is not built" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-bridge-memory.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The origin: every GET answers 10 MiB of text, gzip-coded.
cat >"$WORK/origin.py" <<'PY'
import gzip, http.server, sys
text = b"".join(b"line %08d of a large decoded body, plain text\n" % i for i in range(220000))[: 10 * 1024 * 1024]
body = gzip.compress(text)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
# Readers that ask for the export and never read: a small receive window fills at once.
cat >"$WORK/stall.py" <<'PY'
import json, socket, sys, time
port, session, count, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
body = json.dumps({"sessionId": session, "sanitize": False}).encode()
head = (f"POST /api/export_session_har HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
readers = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(head + body)
    readers.append(s)
time.sleep(hold)
PY
python3 -c 'import json; print(json.dumps({"name":"many tags","description":None,"tags":[""]*1000000,"request":{
  "id":"00000000-0000-4000-8000-000000000001","method":"GET","url":"http://a.test/","query_params":[],"headers":[],
  "cookies":[],"body":{"mode":"NONE"},"auth":{"mode":"NONE"},"proxy_mode":"DIRECT","follow_redirects":True,
  "timeout_ms":1000,"environment_id":None}}))' >"$WORK/tags.json"

ORIGIN_PORT=$(free_port)
python3 "$WORK/origin.py" "$ORIGIN_PORT" >"$WORK/origin.log" 2>&1 &
PIDS+=($!)
BRIDGE_PORT=$(free_port)
NORVANTA_DATA_DIR="$WORK/data" NORVANTA_BRIDGE_PORT=$BRIDGE_PORT "$BIN" --headless >"$WORK/program.log" 2>&1 &
PROGRAM=$!
PIDS+=("$PROGRAM")
readonly BRIDGE=http://127.0.0.1:$BRIDGE_PORT
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$ORIGIN_PORT/" && break; sleep 0.2; done
for _ in $(seq 100); do
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' "$BRIDGE/api/get_proxy_status" && break
  sleep 0.1
done

call() { curl -s -X POST -H 'Content-Type: application/json' -d "$2" "$BRIDGE/api/$1"; }
rss_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$PROGRAM/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

echo "program: $BIN"
echo 5 >"/proc/$PROGRAM/clear_refs"
BEFORE=$(rss_kib VmRSS)
SECONDS_TAKEN=$(curl -s -o "$WORK/answer" -w '%{time_total}' -X POST -H 'Content-Type: application/json' \
  --data-binary @"$WORK/tags.json" "$BRIDGE/api/save_composer_request")
echo "save_composer_request, 1,000,000 tags ($(stat -c %s "$WORK/tags.json") bytes): ${SECONDS_TAKEN} s," \
  "peak added $(mib $(($(rss_kib VmHWM) - BEFORE))), kept $(mib $(($(rss_kib VmRSS) - BEFORE)))"
echo "  answer: $(head -c 300 "$WORK/answer")"

SESSION=$(call create_session '{"name":"coded"}' | jq -r .id)
PROXY_PORT=$(call start_proxy "{\"port\":0,\"sessionId\":\"$SESSION\",\"enableHttpsInspection\":false}" | jq -r .address | sed 's/.*://')
for i in 1 2 3; do curl -sf -o /dev/null --proxy "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$ORIGIN_PORT/body$i"; done
for _ in $(seq 100); do [ "$(call get_session "{\"id\":\"$SESSION\"}" | jq '.traffic_event_ids | length')" = 3 ] && break; sleep 0.1; done

echo 5 >"/proc/$PROGRAM/clear_refs"
BEFORE=$(rss_kib VmRSS)
python3 "$WORK/stall.py" "$BRIDGE_PORT" "$SESSION" "$READERS" 40 &
STALL=$!
PIDS+=("$STALL")
# list_sessions every half second while the exports start and then wait: the slowest answer.
SLOWEST=0
for _ in $(seq 40); do
  LISTED=$(curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Content-Type: application/json' -d '{}' "$BRIDGE/api/list_sessions")
  SLOWEST=$(awk -v a="$SLOWEST" -v b="$LISTED" 'BEGIN { print (b > a ? b : a) }')
  sleep 0.5
done
echo "$READERS stalled export readers: added $(mib $(($(rss_kib VmRSS) - BEFORE))) while they wait," \
  "list_sessions at most ${SLOWEST} s meanwhile"
echo "  peak added $(mib $(($(rss_kib VmHWM) - BEFORE)))"

START=$(date +%s.%N)
kill -TERM "$PROGRAM"
wait "$PROGRAM" 2>/dev/null || true
echo "SIGTERM with $READERS stalled exports: ended after $(awk -v s="$START" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }') s"
