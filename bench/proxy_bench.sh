#!/usr/bin/env bash
# Proxy benchmark: the same load against a local nginx origin directly and through Norvanta's
# recording proxy in one run, with Debian's mitmdump (a widely used recording proxy) beside them
# when it is installed. Prints requests per second, median and p99 latency and the proxy/direct
# ratios for keep-alive clients on a small response, over plain HTTP (wrk) and over HTTPS with
# interception on reused connections (bench/proxy/https_load.cpp: wrk cannot open CONNECT tunnels); throughput
# for a 10 MiB download; the proxy's peak resident memory during the 10 MiB and the 100 MiB downloads;
# and the number of stored events.
#
# Usage: bash bench/proxy_bench.sh
# Settings (environment):
#   NORVANTA_BIN     the program (default build/norvanta; built with scripts/build.sh when missing)
#   BENCH_DURATION   seconds per wrk run (default 10)
#   BENCH_ONE_DURATION  seconds of the one-client run that measures the latency the proxy adds
#                    (default 5). With 32 clients that keep it saturated, a request's median time is
#                    mostly its wait behind the others (32 clients / requests per second), so what the
#                    proxy adds to a request shows with one client.
#   BENCH_DOWNLOADS  10 MiB downloads per side (default 10)
#   BENCH_LARGE_DOWNLOADS  100 MiB downloads per side (default 3: one alone swung 0.68–0.88)
#   BENCH_HTTPS_DURATION  seconds per HTTPS run (default 5; 0 skips the HTTPS case)
#   BENCH_MITMDUMP   0 skips the mitmdump reference (default: run it when mitmdump is installed)
#   BENCH_MANY_DURATION  seconds of the 1,000-client keep-alive load (wrk -t4 -c1000) through the
#                    proxy, with the proxy's resident memory and open descriptors before and after
#                    (default 30; 0 skips it)
#   BENCH_RULES      0 skips the small-response run with 100 enabled rules that never match (half
#                    of them REGEX), measured beside the run without rules (default 1)
#   BENCH_KEEP       1 keeps the temporary directory (database, logs) for a look afterwards
#   TMPDIR           where that directory goes (default /tmp; /dev/shm takes the disk out of the store)
# Loopback only; every process it starts is stopped on exit; the whole run takes about three minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ROOT=$PWD
readonly HERE=$ROOT/bench/proxy

readonly DURATION=${BENCH_DURATION:-10}
readonly ONE_DURATION=${BENCH_ONE_DURATION:-5}
readonly HTTPS_DURATION=${BENCH_HTTPS_DURATION:-5}
readonly MANY_DURATION=${BENCH_MANY_DURATION:-30}
readonly MANY_CONNECTIONS=1000
readonly THREADS=2
readonly CONNECTIONS=32
readonly DOWNLOADS=${BENCH_DOWNLOADS:-10}
readonly MITM_DOWNLOADS=3
readonly LARGE_DOWNLOADS=${BENCH_LARGE_DOWNLOADS:-3}
readonly BIN=${NORVANTA_BIN:-$ROOT/build/norvanta}
readonly SMALL_BYTES=128
readonly BIG_BYTES=$((10 * 1024 * 1024))
readonly LARGE_BYTES=$((100 * 1024 * 1024))

# Proxy settings from the environment would reroute the direct runs or bypass the proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

die() {
  printf 'proxy_bench: %s\n' "$*" >&2
  exit 1
}
note() { printf '  .. %s\n' "$*" >&2; }

for tool in nginx wrk curl jq python3 openssl; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    die "$tool is not installed (bash scripts/setup.sh installs the benchmark tools)"
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
readonly NGINX

use_mitm=0
if [ "${BENCH_MITMDUMP:-1}" != 0 ]; then
  if command -v mitmdump >/dev/null 2>&1; then use_mitm=1; else note "mitmdump not installed: reference column skipped"; fi
fi
readonly use_mitm
use_https=1
[ "$HTTPS_DURATION" != 0 ] || use_https=0
use_rules=1
[ "${BENCH_RULES:-1}" != 0 ] || use_rules=0
readonly use_rules RULE_COUNT=100

if [ ! -x "$BIN" ]; then
  note "building build/norvanta"
  bash scripts/build.sh --target norvanta >&2 || die "the build failed"
  [ -x "$BIN" ] || die "no program at $BIN after the build"
fi
if [ -n "$(find "$ROOT/src" -newer "$BIN" -name '*.[ch]pp' -print -quit 2>/dev/null)" ]; then
  note "sources are newer than $BIN; run 'bash scripts/build.sh --target norvanta' to measure the current code"
fi

# ---------------------------------------------------------------------------------------------
# Processes and clean-up

WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-proxy-bench.XXXXXX")
readonly WORK
chmod 755 "$WORK"  # nginx workers run as another user when started by root
started_pids=()

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then note "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

fetch() { curl -sS --noproxy '' --max-time 5 "$@"; }
origin_answers() { fetch -o /dev/null -f "http://127.0.0.1:$ORIGIN_PORT/small"; }
proxy_answers() { fetch -o /dev/null -f -x "http://127.0.0.1:$1" "http://127.0.0.1:$ORIGIN_PORT/small"; }

# ---------------------------------------------------------------------------------------------
# Origin: nginx serving a small file, a 10 MiB file and a 100 MiB file

start_origin() {
  mkdir -p "$WORK/www" "$WORK/nginx-temp"
  head -c "$SMALL_BYTES" /dev/zero | tr '\0' 'x' >"$WORK/www/small"
  head -c "$BIG_BYTES" /dev/urandom >"$WORK/www/big"
  head -c "$LARGE_BYTES" /dev/urandom >"$WORK/www/large"
  chmod 755 "$WORK/www"
  chmod 644 "$WORK/www"/*
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$WORK/origin-key.pem" -out "$WORK/origin-cert.pem" 2>"$WORK/openssl.out" ||
    die "openssl could not make the origin certificate: $(cat "$WORK/openssl.out")"
  ORIGIN_PORT=$(free_port)
  ORIGIN_TLS_PORT=$(free_port)
  while [ "$ORIGIN_TLS_PORT" = "$ORIGIN_PORT" ]; do ORIGIN_TLS_PORT=$(free_port); done
  sed -e "s|@DIR@|$WORK|g" -e "s|@PORT@|$ORIGIN_PORT|g" -e "s|@TLS_PORT@|$ORIGIN_TLS_PORT|g" \
    "$HERE/nginx.conf.in" >"$WORK/nginx.conf"
  "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" >"$WORK/nginx.out" 2>&1 &
  started_pids+=($!)
  wait_until 10 origin_answers || die "nginx did not answer on 127.0.0.1:$ORIGIN_PORT: $(cat "$WORK/nginx.out" "$WORK/nginx-error.log" 2>/dev/null)"
  fetch -o /dev/null -f --cacert "$WORK/origin-cert.pem" "https://127.0.0.1:$ORIGIN_TLS_PORT/small" ||
    die "nginx did not answer over TLS on 127.0.0.1:$ORIGIN_TLS_PORT"
}

# ---------------------------------------------------------------------------------------------
# Norvanta: headless program, one session, proxy started through the bridge

# bridge COMMAND JSON: prints the result; fails with the bridge's error text.
bridge() {
  local answer status body
  answer=$(curl -sS --noproxy '' --max-time 30 -X POST "http://127.0.0.1:$BRIDGE_PORT/api/$1" \
    -H 'Content-Type: application/json' -d "$2" -w '\n%{http_code}') || die "bridge call $1 failed"
  status=${answer##*$'\n'}
  body=${answer%$'\n'*}
  if [ "$status" != 200 ]; then
    if [ "$status" = 404 ] && [[ $body == *"Unknown command"* ]]; then
      die "the program at $BIN has no '$1' command yet ($body); rebuild with 'bash scripts/build.sh --target norvanta' once it exists"
    fi
    die "bridge call $1 answered HTTP $status: $body"
  fi
  printf '%s\n' "$body"
}

bridge_line_seen() { grep -q 'http://127\.0\.0\.1:[0-9]*' "$WORK/norvanta.err" 2>/dev/null; }

start_norvanta() {
  mkdir -p "$WORK/data"
  NORVANTA_DATA_DIR="$WORK/data" NORVANTA_BRIDGE_PORT=0 NORVANTA_EXTRA_CA_FILE="$WORK/origin-cert.pem" \
    "$BIN" --headless >"$WORK/norvanta.out" 2>"$WORK/norvanta.err" &
  NORVANTA_PID=$!
  started_pids+=("$NORVANTA_PID")
  local deadline=$((SECONDS + 15))
  until bridge_line_seen; do
    if ! kill -0 "$NORVANTA_PID" 2>/dev/null; then
      local code=0
      wait "$NORVANTA_PID" || code=$?
      die "norvanta exited at start-up with status $code: $(cat "$WORK/norvanta.err")"
    fi
    ((SECONDS < deadline)) || die "norvanta printed no bridge address within 15 s: $(cat "$WORK/norvanta.err")"
    sleep 0.1
  done
  BRIDGE_PORT=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$WORK/norvanta.err" | head -n1 | sed 's/.*://')

  SESSION_ID=$(bridge create_session '{"name":"bench"}' | jq -r '.id // empty')
  [ -n "$SESSION_ID" ] || die "create_session gave no session id"

  # Interception needs the program's certificate authority; clients trust it next to the origin's
  # own certificate, so an HTTPS run also completes when the proxy only tunnels.
  inspect=false
  if ((use_https)); then
    if bridge generate_certificate '{}' >/dev/null && bridge export_certificate '{}' | jq -er . >"$WORK/norvanta-ca.pem"; then
      cat "$WORK/norvanta-ca.pem" "$WORK/origin-cert.pem" >"$WORK/norvanta-client-ca.pem"
      inspect=true
    else
      note "no certificate authority: HTTPS case skipped"
      use_https=0
    fi
  fi
  local status address
  status=$(bridge start_proxy "{\"port\":0,\"sessionId\":\"$SESSION_ID\",\"enableHttpsInspection\":$inspect}")
  [ "$(jq -r '.state // empty' <<<"$status")" = RUNNING ] || die "start_proxy did not report RUNNING: $status"
  address=$(jq -r '.address // .listen_address // empty' <<<"$status")
  [[ $address =~ ^127\.0\.0\.1:[0-9]+$ ]] || die "start_proxy gave no usable address: $status"
  PROXY_PORT=${address##*:}

  local body
  body=$(fetch -x "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$ORIGIN_PORT/small") ||
    die "a request through the proxy failed"
  [ "$body" = "$(cat "$WORK/www/small")" ] || die "the proxy relayed a different body: ${body:0:200}"
}

# Request count, error count of the bench session.
session_counts() {
  bridge list_sessions '{}' |
    jq -r --arg id "$SESSION_ID" '.[] | select(.id == $id) | "\(.metadata.request_count) \(.metadata.error_count)"'
}

# Waits until the stored count stops moving (the store may trail the last responses).
settled_session_counts() {
  local last="" now deadline=$((SECONDS + 20))
  while :; do
    now=$(session_counts)
    [ "$now" = "$last" ] && break
    ((SECONDS < deadline)) || break
    last=$now
    sleep 1
  done
  printf '%s\n' "$now"
}

# Resident memory of the proxy process: reset_peak_memory, run a case, then memory_kib VmHWM gives
# the case's peak (VmRSS: the current figure).
reset_peak_memory() { echo 5 >"/proc/$NORVANTA_PID/clear_refs" 2>/dev/null || note "cannot reset the peak RSS mark"; }
memory_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$NORVANTA_PID/status"; }
open_descriptors() { find "/proc/$NORVANTA_PID/fd" -mindepth 1 -maxdepth 1 | wc -l; }
# Waits (up to 30 s) until the proxy holds no more descriptors than $1: closed connections linger
# a moment while their last bytes drain.
descriptors_back_to() {
  local deadline=$((SECONDS + 30))
  while (($(open_descriptors) > $1)) && ((SECONDS < deadline)); do sleep 0.2; done
  open_descriptors
}

# Waits (up to 10 s) until the proxy's resident memory is back to $1 KiB: the connections' buffers
# go back to the allocator and the store's indexes catch up a moment after the load ends. Prints
# the last figure.
memory_back_to_kib() {
  local deadline=$((SECONDS + 10))
  while (($(memory_kib VmRSS) > $1)) && ((SECONDS < deadline)); do sleep 0.5; done
  memory_kib VmRSS
}

# Installs RULE_COUNT enabled rules, scope BOTH, whose conditions never hold for the benchmark's
# requests: even ones a PATH CONTAINS, odd ones a PATH REGEX. One import, one engine reload.
install_never_matching_rules() {
  local file=$WORK/rules.json
  python3 - "$RULE_COUNT" >"$file" <<'PY'
import json, sys
rules = []
for i in range(int(sys.argv[1])):
    regex = i % 2 == 1
    rules.append({
        "id": "00000000-0000-0000-0000-000000000000", "name": f"never {i}", "enabled": True,
        "priority": i, "match_scope": "BOTH",
        "condition_group": {"logic": "MATCH_ALL", "conditions": [{
            "field": {"field": "PATH"}, "operator": "REGEX" if regex else "CONTAINS",
            "value": f"^/never-[0-9]+/{i}(/.*)?$" if regex else f"/never-{i}/"}]},
        "actions": [{"type": "BLOCK"}],
        "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"})
print(json.dumps({"export": {"version": 1, "rules": rules}}))
PY
  local imported
  imported=$(bridge import_rules "$(cat "$file")")
  [ "$imported" = "$RULE_COUNT" ] || die "import_rules stored $imported rules, not $RULE_COUNT"
}

# ---------------------------------------------------------------------------------------------
# Reference: mitmdump writing every flow to a file

start_mitmdump() {
  MITM_PORT=$(free_port)
  mitmdump --listen-host 127.0.0.1 -p "$MITM_PORT" -q --set confdir="$WORK/mitmproxy" \
    --set ssl_verify_upstream_trusted_ca="$WORK/origin-cert.pem" \
    -w "$WORK/mitm.flows" >"$WORK/mitmdump.out" 2>&1 &
  started_pids+=($!)
  wait_until 30 proxy_answers "$MITM_PORT" || die "mitmdump did not answer: $(cat "$WORK/mitmdump.out")"
}

# ---------------------------------------------------------------------------------------------
# Measurements

# run_wrk NAME CONNECT_PORT TARGET [HOST]: stores the RESULT line of load.lua in RESULT_<NAME>.
run_wrk() {
  local name=$1 port=$2 out
  shift 2
  out=$(wrk -t"${WRK_THREADS:-$THREADS}" -c"${WRK_CONNECTIONS:-$CONNECTIONS}" -d"${WRK_DURATION:-$DURATION}s" \
    --latency -s "$HERE/load.lua" "http://127.0.0.1:$port/" -- "$@" 2>&1) || die "wrk failed: $out"
  local line
  line=$(grep '^RESULT ' <<<"$out") || die "wrk printed no result: $out"
  printf -v "RESULT_$name" '%s' "$line"
}

# field NAME LINE: the value of NAME=... in LINE.
field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<" $2"; }

rps() { awk -v n="$(field requests "$1")" -v us="$(field duration_us "$1")" 'BEGIN { printf "%.0f", n / (us / 1e6) }'; }
ms() { awk -v us="$(field "$1" "$2")" 'BEGIN { printf "%.2f", us / 1000 }'; }
errors() {
  local line=$1 sum=0 key
  for key in connect_errors read_errors write_errors status_errors timeouts; do
    sum=$((sum + $(field "$key" "$line")))
  done
  echo "$sum"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# download PROXY_PORT|"" PATH [MAX_SECONDS]: one download's speed in bytes per second.
download() {
  local via=() result
  [ -n "$1" ] && via=(-x "http://127.0.0.1:$1")
  result=$(curl -sS --noproxy '' --max-time "${3:-60}" "${via[@]}" -o /dev/null \
    -w '%{http_code} %{size_download} %{speed_download}' "http://127.0.0.1:$ORIGIN_PORT/$2") ||
    die "download of /$2 ${1:+through port $1 }failed"
  read -r code size speed <<<"$result"
  [ "$code" = 200 ] || die "download of /$2 answered HTTP $code"
  [ "$size" = "$(stat -c %s "$WORK/www/$2")" ] || die "download of /$2 was cut short at $size bytes"
  echo "${speed%.*}"
}

# The HTTPS load client (bench/proxy/https_load.cpp), compiled on first use: curl --parallel could
# not drive even the origin directly at its own speed.
https_client() {
  local source=$HERE/https_load.cpp binary=$ROOT/build/bench-tools/https_load
  if [ ! -x "$binary" ] || [ "$source" -nt "$binary" ]; then
    note "compiling $binary"
    mkdir -p "$(dirname "$binary")"
    g++ -std=c++2b -O2 -o "$binary" "$source" -lssl -lcrypto -lpthread >&2 || die "could not compile $source"
  fi
  HTTPS_CLIENT=$binary
}

# https_run NAME PROXY_PORT|"" CA_FILE: HTTPS_CONNECTIONS keep-alive connections (through the
# proxy: as many reused CONNECT tunnels) asking for the small file for HTTPS_DURATION seconds.
# Sets HTTPS_<NAME> to "requests=.. duration_us=.. p50_us=.. p99_us=.. errors=.. connects=..",
# the same field names as the wrk lines.
https_run() {
  local name=$1 via=() line
  [ -n "$2" ] && via=(--proxy "127.0.0.1:$2")
  line=$("$HTTPS_CLIENT" --target "127.0.0.1:$ORIGIN_TLS_PORT" --path /small --cafile "$3" "${via[@]}" \
    --connections "$CONNECTIONS" --threads "$THREADS" --duration "$HTTPS_DURATION") || die "https_load failed"
  printf -v "HTTPS_$name" '%s' "$line"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mib_per_s() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }

# ---------------------------------------------------------------------------------------------

note "work directory $WORK"
start_origin
note "origin nginx on 127.0.0.1:$ORIGIN_PORT"
start_norvanta
note "norvanta bridge on 127.0.0.1:$BRIDGE_PORT, proxy on 127.0.0.1:$PROXY_PORT, session $SESSION_ID"
if ((use_mitm)); then
  start_mitmdump
  note "mitmdump on 127.0.0.1:$MITM_PORT"
fi

readonly ORIGIN="127.0.0.1:$ORIGIN_PORT"
note "small responses, keep-alive: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, $SMALL_BYTES-byte body"
run_wrk direct "$ORIGIN_PORT" /small
reset_peak_memory
run_wrk proxy "$PROXY_PORT" "http://$ORIGIN/small" "$ORIGIN"
small_peak_kib=$(memory_kib VmHWM)
if ((use_rules)); then
  note "the same load through the proxy with $RULE_COUNT enabled rules that never match (half REGEX)"
  install_never_matching_rules
  run_wrk rules "$PROXY_PORT" "http://$ORIGIN/small" "$ORIGIN"
  bridge set_all_rules_enabled '{"enabled":false}' >/dev/null  # the later cases run without rules
fi
if ((use_mitm)); then run_wrk mitm "$MITM_PORT" "http://$ORIGIN/small" "$ORIGIN"; fi

# After the 32-client runs, so that they start on an empty store as before (a store's writes slow
# down as it grows), and once the store has caught up with them.
note "waiting for the store to settle"
settled_session_counts >/dev/null
sleep 3  # the search indexes catch up once the traffic pauses
note "added latency: one keep-alive client, wrk -t1 -c1 -d${ONE_DURATION}s, $SMALL_BYTES-byte body"
WRK_THREADS=1 WRK_CONNECTIONS=1 WRK_DURATION=$ONE_DURATION run_wrk one_direct "$ORIGIN_PORT" /small
WRK_THREADS=1 WRK_CONNECTIONS=1 WRK_DURATION=$ONE_DURATION run_wrk one_proxy "$PROXY_PORT" "http://$ORIGIN/small" "$ORIGIN"

note "10 MiB downloads: $DOWNLOADS each, direct and through the proxy, alternating"
rss_before_kib=$(memory_kib VmRSS)
reset_peak_memory
direct_speeds=() proxy_speeds=()
case_start=$SECONDS
for _ in $(seq "$DOWNLOADS"); do
  ((SECONDS - case_start < 30)) || { note "stopping the 10 MiB case after 30 s"; break; }
  direct_speeds+=("$(download "" big)")
  proxy_speeds+=("$(download "$PROXY_PORT" big)")
done
big_peak_kib=$(memory_kib VmHWM)
mitm_speeds=()
if ((use_mitm)); then
  for _ in $(seq "$MITM_DOWNLOADS"); do mitm_speeds+=("$(download "$MITM_PORT" big)"); done
fi

# The store may still be writing the 10 MiB bodies; the 100 MiB case measures its own download.
note "waiting for the store to settle"
settled_session_counts >/dev/null
note "100 MiB downloads: $LARGE_DOWNLOADS each, direct and through the proxy"
reset_peak_memory
large_direct=() large_proxy=()
for _ in $(seq "$LARGE_DOWNLOADS"); do
  large_direct+=("$(download "" large)")
  # Only here for the memory figure: a slow proxy must not stretch the run, so 0 marks a timeout.
  if speed=$(download "$PROXY_PORT" large 30); then large_proxy+=("$speed"); else large_proxy+=(0) && note "counted as a timeout"; fi
done
large_peak_kib=$(memory_kib VmHWM)

note "waiting for the store to settle"
read -r stored_count stored_errors <<<"$(settled_session_counts)"

if ((use_https)); then
  https_client
  note "small responses over HTTPS, reused connections: bench/proxy/https_load, $CONNECTIONS connections, ${HTTPS_DURATION}s per run"
  https_run direct "" "$WORK/origin-cert.pem"
  https_run proxy "$PROXY_PORT" "$WORK/norvanta-client-ca.pem"
  if ((use_mitm)); then https_run mitm "$MITM_PORT" "$WORK/mitmproxy/mitmproxy-ca-cert.pem"; fi
  note "waiting for the store to settle"
  read -r https_stored_count _ <<<"$(settled_session_counts)"
fi

if ((MANY_DURATION > 0)); then
  note "$MANY_CONNECTIONS keep-alive clients for ${MANY_DURATION}s through the proxy: wrk -t4 -c$MANY_CONNECTIONS"
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true  # wrk holds one descriptor per client
  read -r many_stored_before _ <<<"$(settled_session_counts)"
  many_rss_before_kib=$(memory_kib VmRSS) many_fds_before=$(open_descriptors)
  WRK_THREADS=4 WRK_CONNECTIONS=$MANY_CONNECTIONS WRK_DURATION=$MANY_DURATION \
    run_wrk many "$PROXY_PORT" "http://$ORIGIN/small" "$ORIGIN"
  many_fds_after=$(descriptors_back_to "$many_fds_before")
  read -r many_stored_after _ <<<"$(settled_session_counts)"
  many_rss_after_kib=$(memory_back_to_kib "$many_rss_before_kib")
fi

# ---------------------------------------------------------------------------------------------
# Report

d=$RESULT_direct p=$RESULT_proxy
direct_rps=$(rps "$d") proxy_rps=$(rps "$p")
echo
echo "Small responses, keep-alive clients (wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, $SMALL_BYTES-byte body, every exchange stored)"
printf '%-10s %10s %10s %10s %10s %10s %10s %8s\n' run rps p50_ms p99_ms requests errors vs_direct vs_mitm
mitm_rps=""
if ((use_mitm)); then mitm_rps=$(rps "$RESULT_mitm"); fi
row() {  # row LABEL RESULT_LINE
  local r
  r=$(rps "$2")
  printf '%-10s %10s %10s %10s %10s %10s %10s %8s\n' "$1" "$r" "$(ms p50_us "$2")" "$(ms p99_us "$2")" \
    "$(field requests "$2")" "$(errors "$2")" "$(ratio "$r" "$direct_rps")" \
    "$([ -n "$mitm_rps" ] && ratio "$r" "$mitm_rps" || echo n/a)"
}
row direct "$d"
row norvanta "$p"
if ((use_mitm)); then row mitmdump "$RESULT_mitm"; fi
# added_ms PROXY_RESULT DIRECT_RESULT: the proxy's median less the direct one, in ms.
added_ms() { awk -v a="$(field p50_us "$1")" -v b="$(field p50_us "$2")" 'BEGIN { printf "%.2f", (a - b) / 1000 }'; }
added_p50=$(added_ms "$p" "$d")
added_one_p50=$(added_ms "$RESULT_one_proxy" "$RESULT_one_direct")
echo
case_row() {  # case_row LABEL DIRECT_RESULT PROXY_RESULT
  local direct proxy
  direct=$(rps "$2") proxy=$(rps "$3")
  printf '%-16s %10s %10s %6s %10s %10s %10s %10s\n' "$1" "$direct" "$proxy" "$(ratio "$proxy" "$direct")" \
    "$(ms p50_us "$2")ms" "$(ms p50_us "$3")ms" "$(ms p99_us "$2")ms" "$(ms p99_us "$3")ms"
}
printf '%-16s %10s %10s %6s %10s %10s %10s %10s\n' case direct_rps proxy_rps ratio direct_p50 proxy_p50 direct_p99 proxy_p99
case_row small-keepalive "$d" "$p"
case_row one-client "$RESULT_one_direct" "$RESULT_one_proxy"
if ((use_rules)); then
  rules_rps=$(rps "$RESULT_rules")
  case_row "$RULE_COUNT-rules" "$d" "$RESULT_rules"
  echo "with $RULE_COUNT never-matching rules (half REGEX) / without rules: $(ratio "$rules_rps" "$proxy_rps") of the rps" \
    "($(errors "$RESULT_rules") errors)"
fi

if ((use_https)); then
  hd=$HTTPS_direct hp=$HTTPS_proxy
  https_direct_rps=$(rps "$hd") https_proxy_rps=$(rps "$hp") https_mitm_rps=""
  if ((use_mitm)); then https_mitm_rps=$(rps "$HTTPS_mitm"); fi
  https_stored=$((https_stored_count - stored_count))
  # A tunnelling proxy stores one event per CONNECT; an intercepting one every request as well.
  https_intercepted=0
  ((https_stored >= $(field requests "$hp"))) && https_intercepted=1
  echo
  echo "Small responses over HTTPS, reused connections (bench/proxy/https_load, $THREADS threads, $CONNECTIONS connections, every exchange stored)"
  printf '%-10s %10s %10s %10s %10s %10s %10s %10s %8s\n' run rps p50_ms p99_ms requests errors connects vs_direct vs_mitm
  https_row() {  # https_row LABEL LINE
    local r
    r=$(rps "$2")
    printf '%-10s %10s %10s %10s %10s %10s %10s %10s %8s\n' "$1" "$r" "$(ms p50_us "$2")" "$(ms p99_us "$2")" \
      "$(field requests "$2")" "$(field errors "$2")" "$(field connects "$2")" "$(ratio "$r" "$https_direct_rps")" \
      "$([ -n "$https_mitm_rps" ] && ratio "$r" "$https_mitm_rps" || echo n/a)"
  }
  https_row direct "$hd"
  https_row norvanta "$hp"
  if ((use_mitm)); then https_row mitmdump "$HTTPS_mitm"; fi
  echo "events stored by norvanta during its HTTPS run: $https_stored;" \
    "$( ((https_intercepted)) && echo "every request was intercepted" || echo "NOT INTERCEPTED: the proxy only tunnelled")"
fi

big_direct=$(printf '%s\n' "${direct_speeds[@]}" | median)
big_proxy=$(printf '%s\n' "${proxy_speeds[@]}" | median)
l_direct=$(printf '%s\n' "${large_direct[@]}" | median)
l_proxy=$(printf '%s\n' "${large_proxy[@]}" | median)
echo
echo "Downloads (curl, one at a time, median MiB/s; peak RSS = the proxy process's VmHWM during the case)"
printf '%-16s %12s %12s %6s %12s %12s\n' case direct_MiB/s proxy_MiB/s ratio mitm_MiB/s proxy_peak
printf '%-16s %12s %12s %6s %12s %12s\n' "10MiB x${#proxy_speeds[@]}" "$(mib_per_s "$big_direct")" "$(mib_per_s "$big_proxy")" \
  "$(ratio "$big_proxy" "$big_direct")" \
  "$( ((use_mitm)) && mib_per_s "$(printf '%s\n' "${mitm_speeds[@]}" | median)" || echo n/a)" "$((big_peak_kib / 1024)) MiB"
printf '%-16s %12s %12s %6s %12s %12s\n' "100MiB x$LARGE_DOWNLOADS" "$(mib_per_s "$l_direct")" \
  "$([ "$l_proxy" != 0 ] && mib_per_s "$l_proxy" || echo timeout)" \
  "$(ratio "$l_proxy" "$l_direct")" n/a "$((large_peak_kib / 1024)) MiB"
echo "proxy RSS before the downloads: $((rss_before_kib / 1024)) MiB; peak during the small-response run: $((small_peak_kib / 1024)) MiB"

rules_requests=0
if ((use_rules)); then rules_requests=$(field requests "$RESULT_rules"); fi
expected=$((1 + $(field requests "$RESULT_one_proxy") + $(field requests "$p") + rules_requests + ${#proxy_speeds[@]} +
  ${#large_proxy[@]}))
echo
# Each wrk run (one client, 32 without rules and with them) can stop with one exchange in flight per
# connection.
in_flight=$((1 + CONNECTIONS * (use_rules ? 2 : 1)))
echo "Stored: session request_count $stored_count (error_count $stored_errors); exchanges the clients completed" \
  "through the proxy: $expected (up to $in_flight more were in flight when the wrk runs stopped)"

if ((MANY_DURATION > 0)); then
  many_stored=$((many_stored_after - many_stored_before))
  echo
  echo "$MANY_CONNECTIONS keep-alive clients, ${MANY_DURATION}s (wrk -t4 -c$MANY_CONNECTIONS, $SMALL_BYTES-byte body, through the proxy)"
  printf '%10s %10s %10s %10s %10s %12s %16s %16s\n' rps p50_ms p99_ms requests errors stored rss_before/after fds_before/after
  printf '%10s %10s %10s %10s %10s %12s %16s %16s\n' "$(rps "$RESULT_many")" "$(ms p50_us "$RESULT_many")" \
    "$(ms p99_us "$RESULT_many")" "$(field requests "$RESULT_many")" "$(errors "$RESULT_many")" "$many_stored" \
    "$((many_rss_before_kib / 1024))/$((many_rss_after_kib / 1024)) MiB" "$many_fds_before/$many_fds_after"
  echo "wrk's own counts: $(sed -e 's/^RESULT //' <<<"$RESULT_many")"
  echo "stored events counted from the session's request_count; up to $MANY_CONNECTIONS more than the completed" \
    "requests were in flight when wrk stopped"
fi

echo
echo "Budget"
verdict() { if awk -v a="$1" -v b="$2" "BEGIN { exit !(a $3 b) }"; then echo met; else echo MISSED; fi; }
pr=$(ratio "$proxy_rps" "$direct_rps")
echo "  small rps proxy/direct      $pr  (>= 0.12: $(verdict "$pr" 0.12 '>='))"
if ((use_mitm)); then
  pm=$(ratio "$proxy_rps" "$mitm_rps")
  echo "  small rps proxy/mitmdump    $pm  (>= 20: $(verdict "$pm" 20 '>='))"
fi
echo "  median added latency        ${added_one_p50} ms at one client  (< 1 ms: $(verdict "$added_one_p50" 1 '<'));" \
  "${added_p50} ms at $CONNECTIONS saturating clients (their wait behind each other)"
p99=$(ms p99_us "$p") p50=$(ms p50_us "$p")
tail_ok=$(awk -v t="$p99" -v m="$p50" 'BEGIN { print (t < 10 && t <= 10 * m) ? "met" : "MISSED" }')
echo "  small p99 through the proxy $p99 ms, median $p50 ms  (< 10 ms and <= 10x the median: $tail_ok)"
if ((use_https && use_mitm)); then
  hm=$(ratio "$https_proxy_rps" "$https_mitm_rps")
  if ((https_intercepted)); then https_verdict=$(verdict "$hm" 20 '>='); else https_verdict="n/a, the proxy only tunnelled"; fi
  echo "  HTTPS rps proxy/mitmdump    $hm  (>= 20: $https_verdict)"
fi
br=$(ratio "$big_proxy" "$big_direct")
echo "  10 MiB throughput ratio     $br  (>= 0.60: $(verdict "$br" 0.6 '>='))"
lr=$(ratio "$l_proxy" "$l_direct")
echo "  100 MiB throughput ratio    $lr  (>= 0.80: $(verdict "$lr" 0.8 '>='))"
# The 100 MiB body is ten times the capture limit: its peak may not rise over the 10 MiB one by more
# than one capture's worth.
grown=$(((large_peak_kib - big_peak_kib) / 1024))
echo "  peak RSS 10 MiB / 100 MiB   $((big_peak_kib / 1024)) MiB / $((large_peak_kib / 1024)) MiB" \
  "(no growth with body size: $(verdict "$grown" 10 '<='))"
if ((MANY_DURATION > 0)); then
  many_ok=$( (($(errors "$RESULT_many") == 0)) && echo met || echo MISSED)
  echo "  $MANY_CONNECTIONS clients: errors $(errors "$RESULT_many") ($many_ok), stored $many_stored for" \
    "$(field requests "$RESULT_many") completed," \
    "descriptors $many_fds_before -> $many_fds_after, RSS $((many_rss_before_kib / 1024)) -> $((many_rss_after_kib / 1024)) MiB"
fi
