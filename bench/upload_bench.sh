#!/usr/bin/env bash
# Upload benchmark of the real program's plain proxy road: a 200 MiB request body sent from a
# socket through the proxy to an origin that takes it as fast as it comes (it reads and discards,
# then answers 200). Prints, for each program given, the median of the runs' times from the first
# byte sent to the answer received, the throughput that makes, and the median of the resident memory
# each upload added at its peak (the resident high-water mark, reset through /proc/<pid>/clear_refs
# before the upload, minus the resident size just before it). The programs take turns run by run,
# so that a busy machine weighs on each alike.
#
# Usage: bash bench/upload_bench.sh [PROGRAM...]   (default: build/norvanta)
# Settings (environment):
#   UPLOAD_MIB   the body's size in MiB (default 200)
#   RUNS         runs per program (default 9)
#   BENCH_KEEP   1 keeps the temporary directory afterwards
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
note() { echo "upload_bench: $*" >&2; }
source bench/harness.sh norvanta-upload
readonly UPLOAD_MIB=${UPLOAD_MIB:-200} RUNS=${RUNS:-9}
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$PWD/build/norvanta")
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
for tool in curl jq python3; do command -v "$tool" >/dev/null || { note "$tool is missing"; exit 1; }; done

# The sink origin: reads each request's announced body, discards it and answers 200.
cat >"$WORK/sink.py" <<'EOF'
import socket, sys, threading
from http_head import read_head
def serve(conn):
    with conn:
        buffer = bytearray(1 << 20)
        received = read_head(conn)
        if received is None:
            return
        head, rest = received.split(b"\r\n\r\n", 1)
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        left = length - len(rest)
        while left > 0:
            n = conn.recv_into(buffer, min(len(buffer), left))
            if n == 0:
                return
            left -= n
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF

# One upload through the proxy at $1: prints its seconds.
cat >"$WORK/upload.py" <<'EOF'
import socket, sys, time
from http_head import read_head
proxy_port, origin_port, mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = memoryview(bytes(range(256)) * (mib * 4096))
with socket.create_connection(("127.0.0.1", proxy_port)) as conn:
    head = (f"POST http://127.0.0.1:{origin_port}/upload HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    start = time.monotonic()
    conn.sendall(head)
    conn.sendall(body)
    reply = read_head(conn) or b""
    seconds = time.monotonic() - start
if not reply.startswith(b"HTTP/1.1 200"):
    sys.exit(f"upload failed: {reply[:80]!r}")
print(f"{seconds:.4f}")
EOF

ORIGIN_PORT=$(free_port)
PYTHONPATH="$PWD/bench/proxy" python3 "$WORK/sink.py" "$ORIGIN_PORT" >"$WORK/sink.log" 2>&1 &
started_pids+=($!)

proxy_ports=() program_pids=()
for i in "${!programs[@]}"; do
  [ -x "${programs[$i]}" ] || { note "${programs[$i]} is not built"; exit 1; }
  bridge_port=$(free_port)
  NORVANTA_DATA_DIR="$WORK/data$i" NORVANTA_BRIDGE_PORT=$bridge_port "${programs[$i]}" --headless >"$WORK/program$i.log" 2>&1 &
  started_pids+=($!)
  program_pids+=($!)
  bridge=http://127.0.0.1:$bridge_port
  call() { curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "$bridge/api/$1"; }
  wait_until 10 call get_proxy_status '{}' || { note "${programs[$i]} did not start"; exit 1; }
  session=$(call create_session '{"name":"uploads"}' | jq -r .id)
  proxy_ports+=("$(call start_proxy "{\"port\":0,\"sessionId\":\"$session\",\"enableHttpsInspection\":false}" |
    jq -r .address | sed 's/.*://')")
done

# The program's resident figure $2 (VmRSS, VmHWM) in KiB.
resident_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
for _ in $(seq "$RUNS"); do
  for i in "${!programs[@]}"; do
    pid=${program_pids[$i]}
    echo 5 >"/proc/$pid/clear_refs"
    before=$(resident_kib "$pid" VmRSS)
    PYTHONPATH="$PWD/bench/proxy" python3 "$WORK/upload.py" "${proxy_ports[$i]}" "$ORIGIN_PORT" "$UPLOAD_MIB" >>"$WORK/times$i"
    echo $(($(resident_kib "$pid" VmHWM) - before)) >>"$WORK/peak$i"
  done
done
for i in "${!programs[@]}"; do
  peak=$(sort -n "$WORK/peak$i" | awk '{ k[NR] = $1 } END { printf "%.1f", k[int((NR + 1) / 2)] / 1024 }')
  sort -n "$WORK/times$i" | awk -v p="${programs[$i]}" -v mib="$UPLOAD_MIB" -v peak="$peak" '{ t[NR] = $1 } END {
    m = t[int((NR + 1) / 2)]
    printf "%-48s median %.3f s  %6.0f MiB/s  peak +%s MiB resident  (min %.3f, max %.3f, %d runs)\n", p, m, mib / m, peak, t[1], t[NR], NR }'
done
