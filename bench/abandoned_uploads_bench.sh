#!/usr/bin/env bash
# Benchmark of the real program's plain proxy road with its room for set-aside uploads used up:
# STAY uploads of 64 MiB to an origin that reads nothing (its sockets take 64 KiB) take the room,
# then LEAVE more such uploads wait for room, and their clients close, each behind the bytes its
# own socket still holds to send. Prints, for each program given, how long after the closes the
# program still held the leavers' connections to the origin and their set-aside files (the
# stayers' stay), and how many were left at the end of the wait (90 s at most).
#
# Usage: bash bench/abandoned_uploads_bench.sh [PROGRAM...]   (default: build/norvanta)
# Settings (environment):
#   STAY    uploads that take the room and stay (default 24: 24 x 50 MiB set aside pass 1 GiB)
#   LEAVE   uploads whose clients close (default 10)
#   BENCH_KEEP   1 keeps the temporary directory afterwards
# Loopback only; every process it starts is stopped on exit. Writes about 1 GiB to the temporary
# directory while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
note() { echo "abandoned_uploads_bench: $*" >&2; }
source bench/harness.sh norvanta-abandoned
readonly STAY=${STAY:-24} LEAVE=${LEAVE:-10}
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$PWD/build/norvanta")
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
for tool in curl jq python3; do command -v "$tool" >/dev/null || { note "$tool is missing"; exit 1; }; done

# The origin, the uploads and the watch on the program's descriptors: prints seconds and what is left.
cat >"$WORK/abandon.py" <<'EOF'
import os, socket, sys, threading, time
pid, proxy_port, stay, leave, data_dir = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
origin = socket.socket()
origin.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
origin.bind(("127.0.0.1", 0))
origin.listen(512)
origin_port = origin.getsockname()[1]
held = []
def accept():
    while True:
        held.append(origin.accept())
threading.Thread(target=accept, daemon=True).start()

def held_by_program():
    """The program's established connections to the origin, and its set-aside files (unnamed)."""
    files = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(data_dir) and "(deleted)" in target or target.startswith(data_dir + "/#"):
            files += 1
    connections = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == origin_port and fields[3] == "01":
                connections += 1
    return connections, files

body = b"u" * (64 << 20)
def upload(i, conn):
    head = (f"POST http://127.0.0.1:{origin_port}/u{i} HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    try:
        conn.sendall(head)
        conn.sendall(body)
    except OSError:
        pass
clients = []
for i in range(stay + leave):
    conn = socket.create_connection(("127.0.0.1", proxy_port))
    clients.append(conn)
    threading.Thread(target=upload, args=(i, conn), daemon=True).start()
    if i == stay - 1:
        time.sleep(10)  # the stayers take the room first
time.sleep(8)
before = held_by_program()
start = time.monotonic()
for conn in clients[stay:]:
    conn.shutdown(socket.SHUT_WR)
    conn.close()
left = before
while time.monotonic() - start < 90:
    left = held_by_program()
    if left[0] <= stay and left[1] <= stay:
        break
    time.sleep(0.05)
print(f"{time.monotonic() - start:.2f} {max(0, left[0] - stay)} {max(0, left[1] - stay)} {before[0]} {before[1]}")
EOF

for i in "${!programs[@]}"; do
  [ -x "${programs[$i]}" ] || { note "${programs[$i]} is not built"; exit 1; }
  bridge_port=$(free_port)
  proxy_port=$(free_port)
  data="$WORK/data$i"
  mkdir -p "$data"
  NORVANTA_DATA_DIR="$data" NORVANTA_BRIDGE_PORT=$bridge_port "${programs[$i]}" --headless >"$WORK/program$i.log" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  bridge=http://127.0.0.1:$bridge_port
  call() { curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "$bridge/api/$1"; }
  wait_until 10 call get_proxy_status '{}' || { note "${programs[$i]} did not start"; exit 1; }
  session=$(call create_session '{"name":"abandoned uploads"}' | jq -r .id)
  call start_proxy "{\"port\":$proxy_port,\"sessionId\":\"$session\",\"enableHttpsInspection\":false}" >/dev/null
  read -r seconds connections files before_connections before_files < <(python3 "$WORK/abandon.py" "$pid" "$proxy_port" "$STAY" "$LEAVE" "$data")
  printf "%-48s leavers held %6.2f s after their close; left then: %d connections, %d files (before: %d, %d)\n" \
    "${programs[$i]}" "$seconds" "$connections" "$files" "$before_connections" "$before_files"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
