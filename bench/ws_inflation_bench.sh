#!/usr/bin/env bash
# WebSocket inflation benchmark of the real program: compressed messages (permessage-deflate) that
# inflate to WS_GIB GiB of zeros each go through the plain proxy road to an origin that echoes
# every frame. For each program given it prints:
#   - inflation: the median time from one message sent to its connection's end being recorded
#     (both directions' copies inflated for the record), and the inflated GiB/s that makes;
#   - backlog: WS_BACKLOG such messages, then a 5-byte text frame: when its echo came back after
#     it was sent, how many of the messages were recorded inflated or by their size on the wire,
#     and the proxy's peak resident memory meanwhile.
# The programs take turns run by run, so that a busy machine weighs on each alike.
#
# Usage: bash bench/ws_inflation_bench.sh [PROGRAM...]   (default: build/norvanta)
# Settings (environment):
#   WS_GIB       GiB each message inflates to (default 2)
#   RUNS         inflation runs per program (default 3; 0 skips them)
#   WS_BACKLOG   messages before the small frame in the backlog run (default 6; 0 skips the run)
#   BENCH_KEEP   1 keeps the temporary directory afterwards
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
note() { echo "ws_inflation_bench: $*" >&2; }
source bench/harness.sh norvanta-ws-inflation
readonly WS_GIB=${WS_GIB:-2} RUNS=${RUNS:-3} WS_BACKLOG=${WS_BACKLOG:-6}
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$PWD/build/norvanta")
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
for tool in curl jq python3; do command -v "$tool" >/dev/null || { note "$tool is missing"; exit 1; }; done

# Frames both peers speak: reading one whole frame, and writing one unmasked or with a zero mask
# (which leaves the payload as it is).
cat >"$WORK/ws_frames.py" <<'EOF'
import struct
def read_exact(conn, n, buffered):
    while len(buffered) < n:
        more = conn.recv(1 << 20)
        if not more:
            raise EOFError
        buffered += more
    out = bytes(buffered[:n])
    del buffered[:n]
    return out
def read_frame(conn, buffered):
    first, second = read_exact(conn, 2, buffered)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exact(conn, 2, buffered))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(conn, 8, buffered))[0]
    mask = read_exact(conn, 4, buffered) if second & 0x80 else None
    payload = read_exact(conn, length, buffered)
    if mask and mask != b"\0\0\0\0":
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return first, payload
def frame(first, payload, masked):
    n = len(payload)
    bit = 0x80 if masked else 0
    if n < 126:
        head = struct.pack(">BB", first, bit | n)
    elif n < 65536:
        head = struct.pack(">BBH", first, bit | 126, n)
    else:
        head = struct.pack(">BBQ", first, bit | 127, n)
    return head + (b"\0\0\0\0" if masked else b"") + payload
EOF

# The echo origin: answers the handshake with permessage-deflate (each message compressed
# afresh) and sends every frame back as it came.
cat >"$WORK/echo.py" <<'EOF'
import base64, hashlib, socket, sys, threading
from http_head import read_head
from ws_frames import read_frame, frame
def serve(conn):
    with conn:
        data = read_head(conn)
        if data is None:
            return
        head, rest = data.split(b"\r\n\r\n", 1)
        key = next(l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\nSec-WebSocket-Extensions: permessage-deflate; "
                     b"server_no_context_takeover; client_no_context_takeover\r\n\r\n")
        buffered = bytearray(rest)
        try:
            while True:
                first, payload = read_frame(conn, buffered)
                conn.sendall(frame(first, payload, False))
                if first & 0x0F == 8:
                    return
        except (EOFError, OSError):
            return
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF

# The client: `inflation` sends one message and closes; `backlog` sends N of them, then a 5-byte
# text frame, and prints the seconds from that frame sent to its echo read. Every echo is read.
cat >"$WORK/client.py" <<'EOF'
import socket, sys, threading, time, zlib
from http_head import read_head
from ws_frames import read_frame, frame
mode, proxy_port, origin_port, gib, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
# A full flush makes each MiB's blocks stand alone, so they repeat into the whole message; the
# message leaves off the last flush's 00 00 ff ff.
piece = zlib.compressobj(9, zlib.DEFLATED, -15)
block = piece.compress(bytes(1 << 20)) + piece.flush(zlib.Z_FULL_FLUSH)
message = (block * (gib << 10))[:-4]
conn = socket.create_connection(("127.0.0.1", proxy_port))
conn.sendall(f"GET http://127.0.0.1:{origin_port}/ws HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n".encode())
data = read_head(conn)
assert data is not None, "the proxy closed before the handshake's answer"
head, rest = data.split(b"\r\n\r\n", 1)
assert head.startswith(b"HTTP/1.1 101"), head
buffered = bytearray(rest)
echoes = []
def read_echoes(n):
    for _ in range(n):
        echoes.append((read_frame(conn, buffered), time.monotonic()))
reader = threading.Thread(target=read_echoes, args=(count + 1 if mode == "backlog" else count,))
reader.start()
for _ in range(count):
    conn.sendall(frame(0xC2, message, True))
sent = time.monotonic()
if mode == "backlog":
    conn.sendall(frame(0x81, b"small", True))
    sent = time.monotonic()
reader.join(600)
if reader.is_alive():
    sys.exit("the echoes did not come back within 600 s")
assert echoes[-1][0][1] == (b"small" if mode == "backlog" else message)
conn.sendall(frame(0x88, b"\x03\xe8", True))
read_frame(conn, buffered)
conn.close()
print(f"{echoes[-1][1] - sent:.3f}")
EOF

ORIGIN_PORT=$(free_port)
PYTHONPATH="$PWD/bench/proxy" python3 "$WORK/echo.py" "$ORIGIN_PORT" >"$WORK/echo.log" 2>&1 &
started_pids+=($!)

proxy_ports=() bridges=() sessions=() pids=()
call() { curl -sf -X POST -H 'Content-Type: application/json' -d "$3" "$1/api/$2"; }
for i in "${!programs[@]}"; do
  [ -x "${programs[$i]}" ] || { note "${programs[$i]} is not built"; exit 1; }
  bridge_port=$(free_port)
  NORVANTA_DATA_DIR="$WORK/data$i" NORVANTA_BRIDGE_PORT=$bridge_port "${programs[$i]}" --headless >"$WORK/program$i.log" 2>&1 &
  started_pids+=($!)
  pids+=($!)
  bridges+=("http://127.0.0.1:$bridge_port")
  wait_until 10 call "${bridges[$i]}" get_proxy_status '{}' || { note "${programs[$i]} did not start"; exit 1; }
  sessions+=("$(call "${bridges[$i]}" create_session '{"name":"ws inflation"}' | jq -r .id)")
  proxy_ports+=("$(call "${bridges[$i]}" start_proxy "{\"port\":0,\"sessionId\":\"${sessions[$i]}\",\"enableHttpsInspection\":false}" |
    jq -r .address | sed 's/.*://')")
done

# Waits until a program has recorded COUNT ended connections in SESSION (at most 900 s). It asks
# over one kept-alive connection every 50 ms, so that waiting costs the pinned cores next to nothing
# (a curl and a jq every 50 ms took a fifth of two cores from the proxy it was waiting for).
cat >"$WORK/until_ended.py" <<'EOF2'
import http.client, json, sys, time
bridge, session, count = sys.argv[1].removeprefix("http://"), sys.argv[2], int(sys.argv[3])
conn = http.client.HTTPConnection(bridge, timeout=60)
body = json.dumps({"sessionId": session, "limit": 1000})
deadline = time.monotonic() + 900
while time.monotonic() < deadline:
    conn.request("POST", "/api/list_ws_connections", body, {"Content-Type": "application/json"})
    connections = json.loads(conn.getresponse().read())
    if sum(c["status"] in ("CLOSED", "FAILED") for c in connections) >= count:
        sys.exit(0)
    time.sleep(0.05)
sys.exit(f"connection {count} not ended after 900 s")
EOF2
until_ended() { python3 "$WORK/until_ended.py" "${bridges[$1]}" "${sessions[$1]}" "$2" || exit 1; }
peak_rss_kib() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }

for run in $(seq "$RUNS"); do
  for i in "${!programs[@]}"; do
    start=$(date +%s.%N)
    PYTHONPATH="$PWD/bench/proxy" python3 "$WORK/client.py" inflation "${proxy_ports[$i]}" "$ORIGIN_PORT" "$WS_GIB" 1 >/dev/null
    until_ended "$i" "$run"
    echo "$(date +%s.%N) - $start" | bc >>"$WORK/inflation$i"
  done
done
[ "$RUNS" -gt 0 ] && for i in "${!programs[@]}"; do
  sort -n "$WORK/inflation$i" | awk -v p="${programs[$i]}" -v gib="$WS_GIB" '{ t[NR] = $1 } END {
    m = t[int((NR + 1) / 2)]; printf "%-48s inflation: median %.2f s for 2 x %d GiB, %.2f GiB/s  (min %.2f, max %.2f, %d runs)\n",
      p, m, gib, 2 * gib / m, t[1], t[NR], NR }'
done

[ "$WS_BACKLOG" -gt 0 ] || exit 0
for i in "${!programs[@]}"; do
  echo_s=$(PYTHONPATH="$PWD/bench/proxy" python3 "$WORK/client.py" backlog "${proxy_ports[$i]}" "$ORIGIN_PORT" "$WS_GIB" "$WS_BACKLOG")
  until_ended "$i" $((RUNS + 1))
  connection=$(call "${bridges[$i]}" list_ws_connections "{\"sessionId\":\"${sessions[$i]}\",\"limit\":1000}" |
    jq -r 'max_by(.connected_at // "") | .id')
  messages=$(call "${bridges[$i]}" list_ws_messages "{\"connectionId\":\"$connection\",\"limit\":1000,\"offset\":0}")
  inflated=$(jq --argjson s $((WS_GIB << 30)) '[.[] | select(.size_bytes == $s)] | length' <<<"$messages")
  by_wire=$(jq --argjson s $((WS_GIB << 30)) '[.[] | select(.frame_type == "BINARY" and .size_bytes != $s)] | length' <<<"$messages")
  printf '%-48s backlog: echo of the small frame after %s s; %s copies inflated, %s by wire size; peak RSS %s MiB\n' \
    "${programs[$i]}" "$echo_s" "$inflated" "$by_wire" $(($(peak_rss_kib "${pids[$i]}") / 1024))
done
