#!/usr/bin/env bash
# Work on a whole session beside a busy proxy: with 32 keep-alive clients (wrk, absolute-form
# targets) storing small exchanges from a local nginx through the proxy, Duplicate and then delete
# a session of BENCH_EVENTS development events (default 100,000), made through the capture sink
# beforehand (the time that took, G, is printed beside the Duplicate's: a copy takes no longer than
# storing the same events afresh), then how long after it, under the same load, the listing table
# and the search indexes cover the copy's rows ("copy indexed"). For each command it prints how long it took to answer, the
# longest a client waited for one request and the 99th percentile while it ran (one wrk run covering
# exactly the command), and the capture rate meanwhile (exchanges stored in the recording session
# per second); the delete answers once the copy is unseen, and its rows then go in the background,
# measured the same way until none is left. Then the same Duplicate and delete with 100 keep-alive
# clients (the Duplicate must answer 200); and a source of BENCH_SMALL events (default 10,000) deleted 0.05, 0.5 and
# 2 s into its Duplicate, which must give either a whole copy or the error with no copy listed.
# It checks that the copy carries the original's counts, and that the delete leaves nothing.
# Beside wrk, sparse clients send one small request every 50 ms each, one on a new connection each
# time and one kept alive, a pair of them started 2.5, 1 and 0.5 s before each command; their
# longest waits ("new ms", "kept ms") are those of their requests that waited while it ran ("!"
# marks a request that failed). A line after the table gives the longest wait of any client during
# the deletes and their rows against the bound: no client waits a second. First, before any load, the
# same session is copied alone ("duplicate alone") and the copy's first page listed ("first
# listing"; a build that leaves a copy's listing to its first reader does that work there); "indexed
# after" is how long after the Duplicate answered the listing table and the search indexes covered
# every row (a build that leaves them to the capture writer's pauses catches up then); the copy is
# then deleted. With BENCH_BASE_BIN (one build, or several separated by spaces) the whole run is
# made with each of those builds first, then with NORVANTA_BIN, and each row is printed for every
# build, named by the directory above its build directory ("this" for NORVANTA_BIN).
#
# Usage: bash bench/session_work_bench.sh
# Settings (environment):
#   NORVANTA_BIN   the program (default build/norvanta)
#   BENCH_BASE_BIN other builds to measure before it (separated by spaces), printed row by row beside it
#   BENCH_EVENTS   events in the session copied and deleted (default 100000)
#   BENCH_SMALL    events in the sources deleted during their copy (default 10000)
#   BENCH_BEFORE   seconds of load measured before the commands (default 5)
#   BENCH_KEEP     1 keeps the temporary directory
# Loopback only; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly ROOT=$PWD
readonly BIN=${NORVANTA_BIN:-$ROOT/build/norvanta}
readonly EVENTS=${BENCH_EVENTS:-100000}
readonly SMALL=${BENCH_SMALL:-10000}
readonly BEFORE=${BENCH_BEFORE:-5}
readonly THREADS=2 DEV_BATCH=50000
readonly SPARSE_MOMENTS="2.5 1 0.5"

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

die() {
  printf 'session_work_bench: %s\n' "$*" >&2
  exit 1
}
note() { printf '  .. %s\n' "$*" >&2; }

for tool in nginx wrk curl jq python3 openssl sqlite3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || die "$tool is not installed"
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$BIN" ] || die "no program at $BIN (bash scripts/build.sh)"

if [ -n "${BENCH_BASE_BIN:-}" ]; then
  tables=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-session-work-tables.XXXXXX")
  trap 'rm -rf "$tables"' EXIT
  names=()
  for base in $BENCH_BASE_BIN; do
    [ -x "$base" ] || die "no program at $base"
    name=$(basename "$(dirname "$(dirname "$base")")")
    BENCH_BASE_BIN="" NORVANTA_BIN=$base bash "$0" >"$tables/${#names[@]}" || die "the run with $base failed"
    names+=("$name")
  done
  BENCH_BASE_BIN="" bash "$0" >"$tables/${#names[@]}" || die "the run with $BIN failed"
  names+=(this)
  files=()
  for ((i = 0; i < ${#names[@]}; i++)); do files+=("$tables/$i"); done
  # Row by row: the header once, then the row of each build.
  awk -v names="${names[*]}" 'BEGIN { n = split(names, name, " ") }
    FNR == 1 { file++ }
    { line[FNR, file] = $0; if (FNR > rows) rows = FNR }
    END {
      printf "%-8s %s\n", "build", line[1, 1]
      for (r = 2; r <= rows; r++) for (b = 1; b <= n; b++) printf "%-8s %s\n", name[b], line[r, b]
    }' "${files[@]}"
  exit 0
fi

# shellcheck source=bench/harness.sh
source "$ROOT/bench/harness.sh" norvanta-session-work-bench
now_ms() { date +%s%3N; }

# bridge COMMAND JSON [TIMEOUT]: prints the result; fails with the bridge's error text.
bridge() {
  local answer status
  answer=$(curl -sS --noproxy '' --max-time "${3:-30}" -X POST "http://127.0.0.1:$BRIDGE_PORT/api/$1" \
    -H 'Content-Type: application/json' -d "$2" -w '\n%{http_code}') || die "bridge call $1 failed"
  status=${answer##*$'\n'}
  [ "$status" = 200 ] || die "bridge call $1 answered HTTP $status: ${answer%$'\n'*}"
  printf '%s\n' "${answer%$'\n'*}"
}
session_field() { bridge get_session "{\"id\":\"$1\"}" | jq -r ".metadata.$2"; }

# --- origin: nginx with a small file (the proxy benchmark's configuration)
mkdir -p "$WORK/www" "$WORK/nginx-temp"
head -c 128 /dev/zero | tr '\0' 'x' >"$WORK/www/small"
: >"$WORK/www/big"
: >"$WORK/www/large"
chmod 755 "$WORK/www"
chmod 644 "$WORK/www"/*
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$WORK/origin-key.pem" -out "$WORK/origin-cert.pem" 2>/dev/null || die "openssl failed"
ORIGIN_PORT=$(free_port)
ORIGIN_TLS_PORT=$(free_port)
sed -e "s|@DIR@|$WORK|g" -e "s|@PORT@|$ORIGIN_PORT|g" -e "s|@TLS_PORT@|$ORIGIN_TLS_PORT|g" \
  bench/proxy/nginx.conf.in >"$WORK/nginx.conf"
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" >"$WORK/nginx.out" 2>&1 &
started_pids+=($!)
wait_until 10 fetch -o /dev/null -f "http://127.0.0.1:$ORIGIN_PORT/small" || die "nginx did not answer"

# --- the program, a large session and a recording one
mkdir -p "$WORK/data"
NORVANTA_DATA_DIR="$WORK/data" NORVANTA_BRIDGE_PORT=0 "$BIN" --headless >"$WORK/norvanta.out" 2>"$WORK/norvanta.err" &
started_pids+=($!)
wait_until 15 grep -q 'http://127\.0\.0\.1:[0-9]*' "$WORK/norvanta.err" || die "no bridge line: $(cat "$WORK/norvanta.err")"
BRIDGE_PORT=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$WORK/norvanta.err" | head -n1 | sed 's/.*://')

bridge set_dev_test_data_enabled '{"enabled":true}' >/dev/null
# generate SESSION EVENTS: the events through the capture sink, stored once the commands answer.
generate() {
  local made count
  for ((made = 0; made < $2; made += DEV_BATCH)); do
    count=$(($2 - made < DEV_BATCH ? $2 - made : DEV_BATCH))
    bridge generate_dev_test_data "{\"sessionId\":\"$1\",\"count\":$count}" 600 >/dev/null
  done
  [ "$(session_field "$1" request_count)" -ge "$2" ] || die "the session $1 did not reach $2 events"
}
LARGE=$(bridge create_session '{"name":"large"}' | jq -r .id)
note "generating $EVENTS development events"
generated_at=$(now_ms)
generate "$LARGE" "$EVENTS"
GENERATE_MS=$(($(now_ms) - generated_at))
# The listing's indexes catch up in the pause before the load begins.
sleep 3

RECORDING=$(bridge create_session '{"name":"recording"}' | jq -r .id)
PROXY_PORT=$(bridge start_proxy "{\"port\":0,\"sessionId\":\"$RECORDING\",\"enableHttpsInspection\":false}" |
  jq -r '.address // .listen_address' | sed 's/.*://')
fetch -o /dev/null -f -x "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$ORIGIN_PORT/small" || die "the proxy did not relay"

field() { grep -o "$1=[0-9]*" <<<"$2" | cut -d= -f2; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
stored_rows() { sqlite3 "$WORK/data/norvanta.sqlite3" "$1"; }

# sparse_longest FILE KIND STARTED ENDED: the longest wait of the sparse clients' KIND (new, kept)
# among their requests that were waiting at some moment between STARTED and ENDED (ms).
sparse_longest() {
  awk -v kind="$2" -v s="$3" -v e="$4" '$2 == kind && $3 < e && $3 + $4 > s && $4 > m { m = $4 }
    $2 == kind && $5 == "failed" { failed = 1 } END { printf "%.1f%s", m, failed ? "!" : "" }' "$1"
}

# measure LABEL CLIENTS COMMAND JSON: runs wrk with CLIENTS connections, and the sparse clients,
# for exactly the command's time (a command "wait:SQL" waits until the query gives 0); prints one
# row.
measure() {
  local label=$1 clients=$2 command=$3 args=$4 before_count after_count started ended wrk_pid sparse_pid result answer=""
  before_count=$(session_field "$RECORDING" request_count)
  wrk -t"$THREADS" -c"$clients" -d900s --timeout 30s -s bench/proxy/load.lua \
    "http://127.0.0.1:$PROXY_PORT" -- "http://127.0.0.1:$ORIGIN_PORT/small" >"$WORK/wrk-$label.out" 2>&1 &
  wrk_pid=$!
  started_pids+=("$wrk_pid")
  sleep 1  # connected and busy
  rm -rf "$WORK/sparse" && mkdir "$WORK/sparse"
  # shellcheck disable=SC2086
  python3 bench/proxy/sparse_clients.py "$PROXY_PORT" "http://127.0.0.1:$ORIGIN_PORT/small" "$WORK/sparse" \
    $SPARSE_MOMENTS >"$WORK/sparse-$label.out" &
  sparse_pid=$!
  started_pids+=("$sparse_pid")
  wait_until 60 test -e "$WORK/sparse/go" || die "the sparse clients did not start"
  started=$(now_ms)
  case $command in
    "") sleep "$BEFORE" ;;
    wait:*) until [ "$(stored_rows "${command#wait:}")" = 0 ]; do sleep 0.05; done ;;
    *) answer=$(bridge "$command" "$args" 900) ;;
  esac
  ended=$(now_ms)
  # wrk counts only the requests it saw answered: it goes on for a moment after the command, so that
  # one still held back when the command ends is counted with its wait.
  sleep 1
  kill -INT "$wrk_pid"
  : >"$WORK/sparse/stop"
  wait "$wrk_pid" || true
  wait "$sparse_pid" || true
  after_count=$(session_field "$RECORDING" request_count)
  result=$(grep '^RESULT ' "$WORK/wrk-$label.out") || die "wrk printed no result: $(cat "$WORK/wrk-$label.out")"
  local took=$((ended - started)) errors
  errors=$(($(field connect_errors "$result") + $(field read_errors "$result") + $(field write_errors "$result") +
    $(field status_errors "$result") + $(field timeouts "$result")))
  local longest sparse_new sparse_kept
  longest=$(ms "$(field max_us "$result")")
  sparse_new=$(sparse_longest "$WORK/sparse-$label.out" new "$started" "$ended")
  sparse_kept=$(sparse_longest "$WORK/sparse-$label.out" kept "$started" "$ended")
  row "$label" "$clients" "$(awk -v t="$took" 'BEGIN { print t / 1000 }')" \
    "$longest" "$(ms "$(field p99_us "$result")")" "$(ms "$(field p50_us "$result")")" \
    "$(awk -v n=$((after_count - before_count)) -v t="$took" 'BEGIN { printf "%.0f", n * 1000 / (t + 1000) }')" "$errors" \
    "$sparse_new" "$sparse_kept"
  case $label in
    delete*) DELETE_LONGEST=$(printf '%s\n' "$DELETE_LONGEST" "$longest" "${sparse_new%!}" "${sparse_kept%!}" | sort -g | tail -n1) ;;
  esac
  LAST_ANSWER=$answer
  LAST_MS=$took
}

# check_copy COPY_JSON SOURCE EVENTS: the copy carries the source's counts and lists its events.
check_copy() {
  local copy key original copied listed
  copy=$(jq -r .id <<<"$1")
  for key in request_count size_bytes error_count error_state; do
    original=$(session_field "$2" "$key")
    copied=$(jq -r ".metadata.$key" <<<"$1")
    [ "$original" = "$copied" ] || die "the copy's $key is $copied, the original's $original"
  done
  listed=$(bridge list_traffic_events "{\"args\":{\"session_id\":\"$copy\",\"filter_text\":\"\",\"sort_field\":\"timestamp\",\"sort_direction\":\"asc\",\"offset\":0,\"limit\":1}}" | jq -r .total)
  [ "$listed" = "$3" ] || die "the copy lists $listed events, not $3"
}

# row LABEL CLIENTS TOOK LONGEST P99 P50 STORED ERRORS SPARSE_NEW SPARSE_KEPT: one line of the table.
row() {
  printf '%-14s %7s %9.2f s %12s %10s %10s %10s %7s %10s %10s\n' "$@"
}
printf '%-14s %7s %11s %12s %10s %10s %10s %7s %10s %10s\n' command clients took "longest ms" "p99 ms" "p50 ms" \
  "stored/s" errors "new ms" "kept ms"
DELETE_LONGEST=0
# The Duplicate alone, and the first listing of the copy's first page.
started=$(now_ms)
answer=$(bridge duplicate_session "{\"id\":\"$LARGE\",\"name\":\"copy alone\"}" 900)
ALONE_MS=$(($(now_ms) - started))
answered=$(now_ms)
row "duplicate alone" 0 "$(awk -v t="$ALONE_MS" 'BEGIN { print t / 1000 }')" - - - - 0 - -
COPY=$(jq -r .id <<<"$answer")
started=$(now_ms)
bridge list_traffic_events "{\"args\":{\"session_id\":\"$COPY\",\"filter_text\":\"\",\"sort_field\":\"timestamp\",\"sort_direction\":\"desc\",\"offset\":0,\"limit\":100}}" 900 >/dev/null
FIRST_LISTING_MS=$(($(now_ms) - started))
row "first listing" 0 "$(awk -v t="$FIRST_LISTING_MS" 'BEGIN { print t / 1000 }')" - - - - 0 - -
# Until the listing table and the search indexes cover every row (their marks at the newest rows),
# counted from the Duplicate's answer: a build that leaves that to the capture writer's pauses
# does it here.
until [ "$(stored_rows "SELECT (SELECT last_row FROM traffic_list_mark) >= (SELECT COALESCE(MAX(rowid), 0) FROM requests)
    AND (SELECT last_rowid FROM request_url_search_mark) >= (SELECT COALESCE(MAX(rowid), 0) FROM requests)
    AND (SELECT last_rowid FROM request_body_search_mark) >= (SELECT COALESCE(MAX(rowid), 0) FROM requests)
    AND (SELECT last_rowid FROM response_body_search_mark) >= (SELECT COALESCE(MAX(rowid), 0) FROM responses)")" = 1 ]; do
  [ $(($(now_ms) - answered)) -lt 600000 ] || die "the copy's rows were not indexed within 600 s"
  sleep 0.05
done
INDEXED_MS=$(($(now_ms) - answered))
row "indexed after" 0 "$(awk -v t="$INDEXED_MS" 'BEGIN { print t / 1000 }')" - - - - 0 - -
check_copy "$answer" "$LARGE" "$EVENTS"
bridge delete_session "{\"id\":\"$COPY\"}" >/dev/null
until [ "$(stored_rows "SELECT (SELECT COUNT(*) FROM sessions WHERE id = '$COPY') + (SELECT COUNT(*) FROM traffic_events WHERE session_id = '$COPY')")" = 0 ]; do
  sleep 0.2
done
sleep 3
measure load 32 "" ""
measure duplicate 32 duplicate_session "{\"id\":\"$LARGE\",\"name\":\"copy\"}"
DUPLICATE_MS=$LAST_MS
DUPLICATE_ANSWER=$LAST_ANSWER
COPY=$(jq -r .id <<<"$LAST_ANSWER")
# Until the listing table and the search indexes cover the copy's rows, under the same load (a build
# that leaves them to the capture writer's pauses catches up here; the rows capture stores meanwhile
# are not waited for). The load starts again first: what is indexed in the second or two before the
# wait begins is not counted.
COPY_REQUEST=$(stored_rows "SELECT MAX(r.rowid) FROM requests r JOIN traffic_events e ON e.id = r.traffic_event_id WHERE e.session_id = '$COPY'")
COPY_RESPONSE=$(stored_rows "SELECT COALESCE(MAX(r.rowid), 0) FROM responses r JOIN traffic_events e ON e.id = r.traffic_event_id WHERE e.session_id = '$COPY'")
measure "copy indexed" 32 "wait:SELECT (SELECT last_row FROM traffic_list_mark) < $COPY_REQUEST
    OR (SELECT last_rowid FROM request_url_search_mark) < $COPY_REQUEST
    OR (SELECT last_rowid FROM request_body_search_mark) < $COPY_REQUEST
    OR (SELECT last_rowid FROM response_body_search_mark) < $COPY_RESPONSE" ""
COPY_INDEXED_MS=$LAST_MS
check_copy "$DUPLICATE_ANSWER" "$LARGE" "$EVENTS"
measure delete 32 delete_session "{\"id\":\"$COPY\"}"
bridge list_sessions '{}' | jq -e --arg id "$COPY" 'all(.[]; .id != $id)' >/dev/null || die "the deleted copy is still listed"
measure "delete rows" 32 "wait:SELECT (SELECT COUNT(*) FROM sessions WHERE id = '$COPY') + (SELECT COUNT(*) FROM traffic_events WHERE session_id = '$COPY')" ""
measure duplicate 100 duplicate_session "{\"id\":\"$LARGE\",\"name\":\"copy 100\"}"
COPY=$(jq -r .id <<<"$LAST_ANSWER")
check_copy "$LAST_ANSWER" "$LARGE" "$EVENTS"
measure delete 100 delete_session "{\"id\":\"$COPY\"}"
measure "delete rows" 100 "wait:SELECT (SELECT COUNT(*) FROM sessions WHERE id = '$COPY') + (SELECT COUNT(*) FROM traffic_events WHERE session_id = '$COPY')" ""
note "the copies had the original's counts and $EVENTS listed events; the deletes left nothing"
note "(stored/s: exchanges stored in the recording session per second over the command and the second before it)"
printf 'deletes and their rows, 32 and 100 clients: the longest any client waited %s ms (%s)\n' "$DELETE_LONGEST" \
  "$(awk -v m="$DELETE_LONGEST" 'BEGIN { print m < 1000 ? "within the bound: no client waits a second" : "PAST the bound of a second" }')"
printf 'Duplicate alone %.1f s, then its first listing %.1f s: %.1f s; every row listed and indexed %.1f s after it answered: %.1f s\n' \
  "$(awk -v t="$ALONE_MS" 'BEGIN { print t / 1000 }')" "$(awk -v t="$FIRST_LISTING_MS" 'BEGIN { print t / 1000 }')" \
  "$(awk -v t=$((ALONE_MS + FIRST_LISTING_MS)) 'BEGIN { print t / 1000 }')" "$(awk -v t="$INDEXED_MS" 'BEGIN { print t / 1000 }')" \
  "$(awk -v t=$((ALONE_MS + INDEXED_MS)) 'BEGIN { print t / 1000 }')"
printf 'generate %d events: %.1f s; Duplicate with 32 clients: %.1f s (%.2f of the generate time), its rows indexed %.1f s after (%.2f)\n' "$EVENTS" \
  "$(awk -v t="$GENERATE_MS" 'BEGIN { print t / 1000 }')" "$(awk -v t="$DUPLICATE_MS" 'BEGIN { print t / 1000 }')" \
  "$(awk -v d="$DUPLICATE_MS" -v g="$GENERATE_MS" 'BEGIN { print d / g }')" \
  "$(awk -v t="$COPY_INDEXED_MS" 'BEGIN { print t / 1000 }')" \
  "$(awk -v d="$DUPLICATE_MS" -v i="$COPY_INDEXED_MS" -v g="$GENERATE_MS" 'BEGIN { print (d + i) / g }')"

bridge stop_proxy '{}' >/dev/null
# A source deleted DELAY seconds into its Duplicate: a whole copy, or the error and no copy listed.
for delay in 0.05 0.5 2; do
  SOURCE=$(bridge create_session "{\"name\":\"source $delay\"}" | jq -r .id)
  generate "$SOURCE" "$SMALL"
  curl -sS --noproxy '' --max-time 600 -X POST "http://127.0.0.1:$BRIDGE_PORT/api/duplicate_session" \
    -H 'Content-Type: application/json' -d "{\"id\":\"$SOURCE\",\"name\":\"copy $delay\"}" \
    -w '\n%{http_code}' >"$WORK/copy-$delay.out" &
  copying=$!
  sleep "$delay"
  bridge delete_session "{\"id\":\"$SOURCE\"}" >/dev/null
  wait "$copying" || die "the Duplicate's call failed"
  status=$(tail -n1 "$WORK/copy-$delay.out")
  answer=$(head -n -1 "$WORK/copy-$delay.out")
  if [ "$status" = 200 ]; then
    copy=$(jq -r .id <<<"$answer")
    [ "$(jq -r .metadata.request_count <<<"$answer")" = "$SMALL" ] || die "the copy counts $(jq -r .metadata.request_count <<<"$answer") events"
    listed=$(bridge list_traffic_events "{\"args\":{\"session_id\":\"$copy\",\"filter_text\":\"\",\"sort_field\":\"timestamp\",\"sort_direction\":\"asc\",\"offset\":0,\"limit\":1}}" | jq -r .total)
    [ "$listed" = "$SMALL" ] || die "the copy lists $listed events, not $SMALL"
    printf 'source deleted %4s s into its Duplicate: a whole copy of %d events\n' "$delay" "$SMALL"
  else
    bridge list_sessions '{}' | jq -e --arg name "copy $delay" 'all(.[]; .metadata.name != $name)' >/dev/null ||
      die "a copy is listed after the error"
    printf 'source deleted %4s s into its Duplicate: HTTP %s "%s", no copy listed\n' "$delay" "$status" "$(jq -r .message <<<"$answer")"
  fi
done
