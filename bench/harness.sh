# Sourced by the shell benchmarks: a private work directory ($WORK, kept with BENCH_KEEP=1), the
# processes they start (append their pids to started_pids) stopped on exit, and small helpers.
# Expects `note` to be defined; takes the work directory's name as its argument.

WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
readonly WORK
chmod 755 "$WORK"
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

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false when SECONDS pass first.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
fetch() { curl -sS --noproxy '' --max-time 5 "$@"; }
