#!/usr/bin/env bash
# Session analysis benchmark: `analyze_session` over a capture session of 50,000 stored events,
# once with the proxy idle and once while wrk drives 32 keep-alive clients through the proxy to a
# local nginx origin (into another session). Prints both analysis times and the proxy's requests
# per second with and without an analysis running beside it, so that a stall of the I/O threads
# behind the analysis would show.
#
# Usage: bash bench/analyze_session_bench.sh
# Settings (environment):
#   NORVANTA_BIN     the program (default build/norvanta)
#   BENCH_EVENTS     events in the analysed session (default 50000)
#   BENCH_DURATION   seconds per wrk run (default 10)
#   BENCH_KEEP       1 keeps the temporary directory
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ROOT=$PWD
readonly HERE=$ROOT/bench/proxy
readonly BIN=${NORVANTA_BIN:-$ROOT/build/norvanta}
readonly EVENTS=${BENCH_EVENTS:-50000}
readonly DURATION=${BENCH_DURATION:-10}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

die() { printf 'analyze_session_bench: %s\n' "$*" >&2; exit 1; }
note() { printf '  .. %s\n' "$*" >&2; }
for tool in nginx wrk curl jq python3 openssl; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || die "$tool is not installed"
done
[ -x "$BIN" ] || die "no program at $BIN (bash scripts/build.sh --target norvanta)"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# shellcheck source=bench/harness.sh
source "$ROOT/bench/harness.sh" norvanta-analyze-bench

# Origin: nginx with the proxy benchmark's configuration.
mkdir -p "$WORK/www" "$WORK/nginx-temp"
head -c 128 /dev/zero | tr '\0' 'x' >"$WORK/www/small"
chmod 644 "$WORK/www/small"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$WORK/origin-key.pem" -out "$WORK/origin-cert.pem" 2>/dev/null || die "openssl failed"
ORIGIN_PORT=$(free_port)
TLS_PORT=$(free_port)
sed -e "s|@DIR@|$WORK|g" -e "s|@PORT@|$ORIGIN_PORT|g" -e "s|@TLS_PORT@|$TLS_PORT|g" "$HERE/nginx.conf.in" >"$WORK/nginx.conf"
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" >"$WORK/nginx.out" 2>&1 &
started_pids+=($!)
wait_until 10 fetch -o /dev/null -f "http://127.0.0.1:$ORIGIN_PORT/small" || die "nginx did not answer"

# The program, headless, with its bridge on a free port.
mkdir -p "$WORK/data"
NORVANTA_DATA_DIR="$WORK/data" NORVANTA_BRIDGE_PORT=0 "$BIN" --headless >"$WORK/norvanta.out" 2>"$WORK/norvanta.err" &
started_pids+=($!)
wait_until 15 grep -q 'http://127\.0\.0\.1:[0-9]*' "$WORK/norvanta.err" || die "no bridge address: $(cat "$WORK/norvanta.err")"
BRIDGE_PORT=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$WORK/norvanta.err" | head -n1 | sed 's/.*://')

bridge() {
  local answer status
  answer=$(curl -sS --noproxy '' --max-time 600 -X POST "http://127.0.0.1:$BRIDGE_PORT/api/$1" \
    -H 'Content-Type: application/json' -d "$2" -w '\n%{http_code}') || die "bridge call $1 failed"
  status=${answer##*$'\n'}
  [ "$status" = 200 ] || die "bridge call $1 answered HTTP $status: ${answer%$'\n'*}"
  printf '%s\n' "${answer%$'\n'*}"
}
# analyze_ms: the wall time of one analyze_session call on the analysed session, in milliseconds.
analyze_ms() {
  curl -sS --noproxy '' --max-time 600 -o "$WORK/findings.json" -w '%{time_total}' -X POST \
    "http://127.0.0.1:$BRIDGE_PORT/api/analyze_session" -H 'Content-Type: application/json' \
    -d "{\"sessionId\":\"$ANALYSED\"}" | awk '{ printf "%.0f", $1 * 1000 }'
}

ANALYSED=$(bridge create_session '{"name":"analysed"}' | jq -r .id)
LOAD=$(bridge create_session '{"name":"load"}' | jq -r .id)
bridge set_dev_test_data_enabled '{"enabled":true}' >/dev/null
note "storing $EVENTS events"
bridge generate_dev_test_data "{\"sessionId\":\"$ANALYSED\",\"count\":$EVENTS}" >/dev/null
status=$(bridge start_proxy "{\"port\":0,\"sessionId\":\"$LOAD\",\"enableHttpsInspection\":false}")
PROXY_PORT=$(jq -r .address <<<"$status" | sed 's/.*://')
fetch -o /dev/null -f -x "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$ORIGIN_PORT/small" || die "the proxy does not relay"

run_wrk() {  # prints requests per second through the proxy
  local out
  out=$(wrk -t2 -c32 -d"${DURATION}s" --latency -s "$HERE/load.lua" "http://127.0.0.1:$PROXY_PORT/" -- \
    "http://127.0.0.1:$ORIGIN_PORT/small" "127.0.0.1:$ORIGIN_PORT" 2>&1) || die "wrk failed: $out"
  grep '^RESULT ' <<<"$out" | sed -n 's/.* requests=\([0-9]*\) duration_us=\([0-9]*\).*/\1 \2/p' |
    awk '{ printf "%.0f", $1 / ($2 / 1e6) }'
}

analyze_ms >/dev/null  # warm the page cache once
idle_ms=$(analyze_ms)
findings=$(jq length "$WORK/findings.json")
idle_rps=$(run_wrk)

# Under load: wrk in the background, analyses back to back until it ends.
run_wrk >"$WORK/loaded_rps" &
wrk_pid=$!
started_pids+=("$wrk_pid")
sleep 1
loaded=()
while kill -0 "$wrk_pid" 2>/dev/null; do loaded+=("$(analyze_ms)"); done
wait "$wrk_pid" || true
loaded_rps=$(cat "$WORK/loaded_rps")
median=$(printf '%s\n' "${loaded[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

echo "analyze_session over $EVENTS stored events ($findings findings)"
echo "  idle proxy:              ${idle_ms} ms"
echo "  proxy under load:        ${median} ms (median of ${#loaded[@]} analyses)"
echo "  proxy rps, no analysis:  ${idle_rps}"
echo "  proxy rps, analysing:    ${loaded_rps}"
