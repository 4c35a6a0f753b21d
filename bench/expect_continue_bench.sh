#!/usr/bin/env bash
# Uploads with and without `Expect: 100-continue` through the real program's plain proxy road,
# beside the same uploads sent straight to the origin. curl sends the Expect by itself for bodies
# over 1 MiB and, told nothing, waits a second before it sends the body anyway; `-H 'Expect:'`
# leaves it out. Where `java`/`javac` and `go` are found, Java's HttpClient with
# expectContinue(true) (which, told nothing, never sends its body: it fails after 5 s) and Go's
# net/http with the Expect (which waits a second, as curl does) upload too; they time their own
# upload, after a warm-up one on the same connection, so that neither a JVM's start nor a first
# connection counts. The origin is a socket sink that tells a client that asks to go on at once, reads
# and discards the body and answers 200. Prints, for each case, the median of curl's total times
# straight to the origin and through each program given, and the median of the times the programs
# recorded for those exchanges. Programs take turns run by run, so that a busy machine weighs on
# each alike.
#
# Usage: bash bench/expect_continue_bench.sh [PROGRAM...]   (default: build/norvanta)
# Settings (environment):
#   RUNS         runs per case and program (default 7)
#   BENCH_KEEP   1 keeps the temporary directory afterwards
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
note() { echo "expect_continue_bench: $*" >&2; }
source bench/harness.sh norvanta-expect
readonly RUNS=${RUNS:-7}
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$PWD/build/norvanta")
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
for tool in curl jq python3; do command -v "$tool" >/dev/null || { note "$tool is missing"; exit 1; }; done
clients=(curl)
if command -v java >/dev/null && command -v javac >/dev/null && javac -d "$WORK" bench/proxy/ExpectUpload.java; then
  clients+=(java)
else
  note "no JDK: Java's client is left out"
fi
if command -v go >/dev/null && GOCACHE=${GOCACHE:-$WORK/gocache} go build -o "$WORK/expect_upload" bench/proxy/expect_upload.go; then
  clients+=(go)
else
  note "no Go: Go's client is left out"
fi

# The sink origin: answers an Expect at once with 100, reads the announced body, discards it and
# answers 200 with the number of bytes taken.
cat >"$WORK/sink.py" <<'EOF'
import socket, sys, threading
from http_head import read_head
def serve(conn):
    with conn:
        buffer = bytearray(1 << 20)
        while True:
            received = read_head(conn)
            if received is None:
                return
            head, rest = received.split(b"\r\n\r\n", 1)
            lines = [line.lower() for line in head.split(b"\r\n")]
            length = next((int(line.split(b":", 1)[1]) for line in lines if line.startswith(b"content-length:")), 0)
            if any(line.startswith(b"expect:") and b"100-continue" in line for line in lines) and len(rest) < length:
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            left = length - len(rest)
            while left > 0:
                n = conn.recv_into(buffer, min(len(buffer), left))
                if n == 0:
                    return
                left -= n
            text = b"taken %d\n" % length
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=64)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF

ORIGIN_PORT=$(free_port)
PYTHONPATH="$PWD/bench/proxy" python3 "$WORK/sink.py" "$ORIGIN_PORT" >"$WORK/sink.log" 2>&1 &
started_pids+=($!)
head -c 1024 /dev/urandom >"$WORK/1k"
head -c $((2 << 20)) /dev/urandom >"$WORK/2m"
head -c $((64 << 20)) /dev/urandom >"$WORK/64m"

# name, client, body file, curl's Expect option (empty: curl's own choice)
cases=("1 KiB, Expect|curl|1k|Expect: 100-continue" "2 MiB, Expect (curl's own)|curl|2m|"
       "2 MiB, no Expect|curl|2m|Expect:" "64 MiB, Expect (curl's own)|curl|64m|" "64 MiB, no Expect|curl|64m|Expect:")
for client in "${clients[@]:1}"; do
  cases+=("1 KiB, Expect ($client)|$client|1k|" "64 MiB, Expect ($client)|$client|64m|")
done

bridges=() proxy_ports=() sessions=()
for i in "${!programs[@]}"; do
  [ -x "${programs[$i]}" ] || { note "${programs[$i]} is not built"; exit 1; }
  bridge_port=$(free_port)
  NORVANTA_DATA_DIR="$WORK/data$i" NORVANTA_BRIDGE_PORT=$bridge_port "${programs[$i]}" --headless >"$WORK/program$i.log" 2>&1 &
  started_pids+=($!)
  bridges+=("http://127.0.0.1:$bridge_port")
  call() { curl -sf -X POST -H 'Content-Type: application/json' -d "$3" "$1/api/$2"; }
  wait_until 10 call "${bridges[$i]}" get_proxy_status '{}' || { note "${programs[$i]} did not start"; exit 1; }
  sessions+=("$(call "${bridges[$i]}" create_session '{"name":"expect"}' | jq -r .id)")
  proxy_ports+=("$(call "${bridges[$i]}" start_proxy "{\"port\":0,\"sessionId\":\"${sessions[$i]}\",\"enableHttpsInspection\":false}" |
    jq -r .address | sed 's/.*://')")
done

# upload CASE_INDEX TARGET_LABEL [PROXY_PORT]: appends the upload's seconds to
# $WORK/times.<case>.<target>, or counts a failed upload in $WORK/failed.<case>.<target>
upload() {
  local name client file expect proxy=() extra=() url="http://127.0.0.1:$ORIGIN_PORT/upload/$1/$2" seconds
  IFS='|' read -r name client file expect <<<"${cases[$1]}"
  [ -n "$expect" ] && extra=(-H "$expect")
  case $client in
    curl)
      [ -n "${3:-}" ] && proxy=(-x "http://127.0.0.1:$3")
      seconds=$(curl -sS -o /dev/null -w '%{time_total}' "${proxy[@]}" "${extra[@]}" --data-binary "@$WORK/$file" "$url") ;;
    java) seconds=$(java -cp "$WORK" ExpectUpload "$url" "$WORK/$file" ${3:+"$3"} 2>/dev/null) ;;
    go) seconds=$("$WORK/expect_upload" "$url" "$WORK/$file" ${3:+"$3"} 2>/dev/null) ;;
  esac && [ -n "$seconds" ] && echo "$seconds" >>"$WORK/times.$1.$2" || echo x >>"$WORK/failed.$1.$2"
}
for _ in $(seq "$RUNS"); do
  for c in "${!cases[@]}"; do
    upload "$c" direct
    for i in "${!programs[@]}"; do upload "$c" "p$i" "${proxy_ports[$i]}"; done
  done
done

median() { sort -n | awk '{ t[NR] = $1 } END { if (NR) printf "%.3f", t[int((NR + 1) / 2)]; else printf "-" }'; }
# The median seconds of case $1 at target $2, and how many of its uploads failed.
figure() {
  local failed=0
  [ -f "$WORK/failed.$1.$2" ] && failed=$(wc -l <"$WORK/failed.$1.$2")
  if [ -f "$WORK/times.$1.$2" ]; then median <"$WORK/times.$1.$2"; else printf -; fi
  [ "$failed" -eq 0 ] || printf ' (%s failed)' "$failed"
}
# The recorded total_ms of every exchange of case $2 in program $1's session, in seconds.
recorded() {
  local page
  page=$(curl -sf -X POST -H 'Content-Type: application/json' "${bridges[$1]}/api/list_traffic_events" \
    -d "{\"args\":{\"session_id\":\"${sessions[$1]}\",\"filter_text\":\"\",\"sort_field\":\"timestamp\",\"sort_direction\":\"desc\",\"offset\":0,\"limit\":1000}}")
  jq -r --arg path "/upload/$2/p$1" '.events[] | select(.request.url | endswith($path)) |
    (.response.timing.total_ms // empty) / 1000' <<<"$page"
}
printf '%-30s %10s' "case (median s, $RUNS runs)" direct
for i in "${!programs[@]}"; do printf '  %-27s' "$(basename "$(dirname "$(dirname "${programs[$i]}")")")/…/$(basename "${programs[$i]}")"; done
echo
for c in "${!cases[@]}"; do
  printf '%-30s %10s' "${cases[$c]%%|*}" "$(figure "$c" direct)"
  for i in "${!programs[@]}"; do
    printf '  %8s (recorded %5s)' "$(figure "$c" "p$i")" "$(recorded "$i" "$c" | median)"
  done
  echo
done
