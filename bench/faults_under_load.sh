#!/usr/bin/env bash
# Faults under load: 1,000 keep-alive clients (wrk) drive the proxy against a local nginx, and the
# program is ended mid-run, once with SIGTERM and once with kill -9. After each end the program is
# started again on the same data directory and the stored exchanges are compared with the requests
# the clients completed: after SIGTERM none may be missing; after kill -9 the script reports how
# many were lost (only what the writer had not committed yet), what they are in time at the rate
# stored just before the kill (the second that ended 1 s before it, which nothing lost belongs to)
# and as a share of one second's exchanges, and SQLite's integrity check.
#
# Usage: bash bench/faults_under_load.sh
# Settings (environment):
#   NORVANTA_BIN     the program (default build/norvanta)
#   BENCH_DURATION   seconds of load per run (default 10); the end comes half-way
#   BENCH_KEEP       1 keeps the temporary directory
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ROOT=$PWD
readonly HERE=$ROOT/bench/proxy
readonly BIN=${NORVANTA_BIN:-$ROOT/build/norvanta}
readonly DURATION=${BENCH_DURATION:-10}
readonly CONNECTIONS=1000

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

die() {
  printf 'faults_under_load: %s\n' "$*" >&2
  exit 1
}
for tool in nginx wrk curl jq python3 sqlite3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || die "$tool is not installed (bash scripts/setup.sh)"
done
[ -x "$BIN" ] || die "no program at $BIN (bash scripts/build.sh --target norvanta)"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-faults.XXXXXX")
chmod 755 "$WORK"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Origin: nginx with a small file (the proxy benchmark's configuration).
mkdir -p "$WORK/www" "$WORK/nginx-temp"
printf 'fault-bench' >"$WORK/www/small"
chmod -R a+rX "$WORK/www"
ORIGIN_PORT=$(free_port)
# The configuration without its TLS server block (plain HTTP is all this load needs).
python3 - "$HERE/nginx.conf.in" "$WORK" "$ORIGIN_PORT" >"$WORK/nginx.conf" <<'PY'
import re, sys
text = open(sys.argv[1]).read().replace("@DIR@", sys.argv[2]).replace("@PORT@", sys.argv[3])
print(re.sub(r"\n  server \{\n    listen [^\n]*@TLS_PORT@[^}]*\}\n", "\n", text), end="")
PY
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" >"$WORK/nginx.out" 2>&1 &
pids+=($!)
wait_until 10 curl -sf --noproxy '' -o /dev/null "http://127.0.0.1:$ORIGIN_PORT/small" || die "nginx did not start"

bridge() {
  curl -sSf --noproxy '' --max-time 30 -X POST "http://127.0.0.1:$BRIDGE_PORT/api/$1" -H 'Content-Type: application/json' -d "$2"
}

# start_program DATA_DIR: sets PROGRAM_PID and BRIDGE_PORT.
start_program() {
  BRIDGE_PORT=$(free_port)
  NORVANTA_DATA_DIR="$1" NORVANTA_BRIDGE_PORT=$BRIDGE_PORT "$BIN" --headless >>"$1.log" 2>&1 &
  PROGRAM_PID=$!
  pids+=("$PROGRAM_PID")
  wait_until 15 bridge list_sessions '{}' || die "the program did not start: $(tail -n 5 "$1.log")"
}


# run_case SIGNAL: load, the signal half-way, restart, compare.
run_case() {
  local signal=$1 data="$WORK/data-$1"
  mkdir -p "$data"
  start_program "$data"
  local session proxy_port
  session=$(bridge create_session '{"name":"faults"}' | jq -r .id)
  proxy_port=$(bridge start_proxy "{\"port\":0,\"sessionId\":\"$session\",\"enableHttpsInspection\":false}" |
    jq -r .address | sed 's/.*://')
  wrk -t4 -c"$CONNECTIONS" -d"${DURATION}s" -s "$HERE/load.lua" "http://127.0.0.1:$proxy_port/" -- \
    "http://127.0.0.1:$ORIGIN_PORT/small" >"$WORK/wrk-$signal.out" 2>&1 &
  local wrk_pid=$!
  sleep $((DURATION / 2))
  local ended_at_s
  ended_at_s=$(date +%s.%N)
  kill "-$signal" "$PROGRAM_PID"
  local ended_at=$SECONDS
  wait "$PROGRAM_PID" 2>/dev/null || true
  local took=$((SECONDS - ended_at))
  wait "$wrk_pid" || true
  local result completed
  result=$(grep '^RESULT ' "$WORK/wrk-$signal.out") || die "wrk printed no result: $(cat "$WORK/wrk-$signal.out")"
  # Completed exchanges: responses the clients read whole (non-2xx would count as status errors).
  completed=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<" $result")
  local status_errors
  status_errors=$(sed -n 's/.* status_errors=\([0-9]*\).*/\1/p' <<<" $result")

  start_program "$data"
  local stored integrity rate
  stored=$(sqlite3 "$data/norvanta.sqlite3" \
    "SELECT count(*) FROM traffic_events e JOIN responses r ON r.traffic_event_id = e.id
     WHERE e.session_id = '$session' AND r.status_code = 200")
  # Exchanges stored per second just before the end: those begun in the second that ended 1 s
  # before it (the stored times are UTC text; julianday reads them to the millisecond).
  rate=$(sqlite3 "$data/norvanta.sqlite3" \
    "SELECT count(*) FROM traffic_events e JOIN responses r ON r.traffic_event_id = e.id
     WHERE e.session_id = '$session' AND r.status_code = 200
       AND (julianday(e.created_at) - 2440587.5) * 86400.0 BETWEEN $ended_at_s - 2 AND $ended_at_s - 1")
  integrity=$(sqlite3 "$data/norvanta.sqlite3" 'pragma integrity_check')
  kill -TERM "$PROGRAM_PID"
  wait "$PROGRAM_PID" 2>/dev/null || true
  local lost=$((completed - status_errors - stored))
  ((lost < 0)) && lost=0
  local lost_time=""
  if [ "$signal" = KILL ] && ((rate > 0)); then
    lost_time=$(awk -v lost="$lost" -v rate="$rate" \
      'BEGIN { printf " = %.0f ms at %d exchanges/s (%.1f %% of one second'"'"'s)", 1000 * lost / rate, rate, 100 * lost / rate }')
  fi
  printf '%-8s clients completed %7d, stored %7d, lost %5d%s, ended in %ds, integrity %s\n' \
    "SIG$signal" "$((completed - status_errors))" "$stored" "$lost" "$lost_time" "$took" "$integrity"
  [ "$integrity" = ok ] || die "integrity check failed after SIG$signal"
  if [ "$signal" = TERM ] && ((lost > 0)); then die "SIGTERM lost $lost exchanges"; fi
}

echo "faults under load: $CONNECTIONS keep-alive clients, ${DURATION}s, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
run_case TERM
run_case KILL
