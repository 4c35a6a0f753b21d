#!/usr/bin/env bash
# Download-left benchmark: a client with a 64 KiB receive buffer reads 1 MB of an 8 MiB download
# through the proxy, stops reading for a second and leaves. Prints, per program and case, what the
# client read, what its socket still held when it left, and the response size the record keeps;
# the record should hold no more than the first two together (what still waited in the proxy's own
# send queue never reached the client). Cases: no rules (the body passes as it arrives) and one
# rule installed that never matches (a body within the capture limit is then held whole before it
# is relayed). Several programs run one after the other in the same run, old against new.
#
# Usage: bash bench/download_left_bench.sh [PROGRAM...]   (default: build/norvanta)
# Settings (environment):
#   BENCH_ROUNDS   leaves per case and program (default 3)
#   BENCH_KEEP     1 keeps the temporary directory afterwards
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ROUNDS=${BENCH_ROUNDS:-3}
readonly BODY_BYTES=$((8 * 1024 * 1024))
readonly READ_BYTES=1000000
readonly RECEIVE_BUFFER=65536
PROGRAMS=("$@")
[ ${#PROGRAMS[@]} -gt 0 ] || PROGRAMS=("$PWD/build/norvanta")

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
note() { printf '  .. %s\n' "$*" >&2; }
die() {
  printf 'download_left_bench: %s\n' "$*" >&2
  exit 1
}
for tool in curl jq python3; do command -v "$tool" >/dev/null || die "$tool is missing"; done
for program in "${PROGRAMS[@]}"; do [ -x "$program" ] || die "$program is not built"; done
source bench/harness.sh norvanta-download-left

# The origin: an 8 MiB file served by Python's static server (with its Content-Length).
mkdir -p "$WORK/files"
head -c "$BODY_BYTES" /dev/zero | tr '\0' 'd' >"$WORK/files/eight.bin"
ORIGIN_PORT=$(free_port)
(cd "$WORK/files" && exec python3 -m http.server "$ORIGIN_PORT" --bind 127.0.0.1 >"$WORK/origin.log" 2>&1) &
started_pids+=($!)
wait_until 10 fetch -o /dev/null -f "http://127.0.0.1:$ORIGIN_PORT/eight.bin" || die "the origin did not answer"

# leave PROXY_PORT URL: reads READ_BYTES of the answer with a small receive buffer, waits, leaves;
# prints "read held" (body bytes read, bytes its socket held unread when it left).
leave() {
  python3 - "$1" "$2" "$READ_BYTES" "$RECEIVE_BUFFER" <<'PY'
import fcntl, socket, struct, sys, termios, time
port, url, want, buffer = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
client = socket.socket()
client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
client.connect(("127.0.0.1", port))
client.sendall(f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n\r\n".encode())
received = b""
while len(received) < want:
    piece = client.recv(min(65536, want - len(received)))
    if not piece:
        break
    received += piece
time.sleep(1)  # the proxy fills its own queue meanwhile
held = struct.unpack("i", fcntl.ioctl(client, termios.FIONREAD, b"\0" * 4))[0]
client.close()
print(len(received) - (received.find(b"\r\n\r\n") + 4), held)
PY
}

# measure PROGRAM: one program's rows.
measure() {
  local program=$1 data=$WORK/data-$2
  mkdir -p "$data"
  NORVANTA_DATA_DIR="$data" NORVANTA_BRIDGE_PORT=0 "$program" --headless >"$data.out" 2>"$data.err" &
  local pid=$!
  started_pids+=("$pid")
  wait_until 15 grep -q 'http://127\.0\.0\.1:[0-9]*' "$data.err" || die "$program printed no bridge address"
  local bridge
  bridge=http://127.0.0.1:$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$data.err" | head -n1 | sed 's/.*://')
  call() { curl -sS --noproxy '' --max-time 30 -f -X POST -H 'Content-Type: application/json' -d "$2" "$bridge/api/$1"; }
  stored_count_is() { [ "$(call list_traffic_events "$1" | jq .total)" = "$2" ]; }
  local session proxy_port
  session=$(call create_session '{"name":"download left"}' | jq -r .id)
  proxy_port=$(call start_proxy "{\"port\":0,\"sessionId\":\"$session\",\"enableHttpsInspection\":false}" |
    jq -r .address | sed 's/.*://')
  local listing="{\"args\":{\"session_id\":\"$session\",\"filter_text\":\"\",\"sort_field\":\"timestamp\",\"sort_direction\":\"desc\",\"offset\":0,\"limit\":1}}"
  local stored=0
  for case in "no rules" "a rule"; do
    if [ "$case" = "a rule" ]; then
      call import_rules '{"export":{"version":1,"rules":[{"id":"00000000-0000-0000-0000-000000000000","name":"never",
        "enabled":true,"priority":0,"match_scope":"BOTH","condition_group":{"logic":"MATCH_ALL","conditions":[{"field":
        {"field":"PATH"},"operator":"CONTAINS","value":"/never/"}]},"actions":[{"type":"BLOCK"}],
        "created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"}]}}' >/dev/null
    fi
    for round in $(seq "$ROUNDS"); do
      local read held id recorded
      read -r read held < <(leave "$proxy_port" "http://127.0.0.1:$ORIGIN_PORT/eight.bin")
      stored=$((stored + 1))
      wait_until 30 stored_count_is "$listing" "$stored" || die "the exchange was not stored"
      id=$(call list_traffic_events "$listing" | jq -r '.events[0].id')
      recorded=$(call get_traffic_event "{\"id\":\"$id\"}" | jq '.response.size_bytes // 0')
      awk -v p="$(basename "$program")" -v c="$case" -v r="$read" -v h="$held" -v s="$recorded" 'BEGIN {
        printf "%-24s %-9s read %9d  socket held %7d  recorded %9d  (%.2f x read + held)\n", p, c, r, h, s, s / (r + h) }'
    done
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

index=0
for program in "${PROGRAMS[@]}"; do
  index=$((index + 1))
  measure "$program" "$index"
done
