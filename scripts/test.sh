#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through CTest, then the interface's unit
# tests and its browser tests against the real program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

# The window tests need a display: a private Xvfb on a free display number unless one is set. On CI
# (CI=true) a display that cannot be had is an error here, before anything runs, and the window
# tests fail instead of skipping.
if [ -z "${DISPLAY:-}" ]; then
  if command -v Xvfb >/dev/null 2>&1; then
    xvfb_display=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$xvfb_display" 2>/dev/null &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$xvfb_display"' EXIT
    for _ in $(seq 100); do [ -s "$xvfb_display" ] && break; sleep 0.1; done
    if [ -s "$xvfb_display" ]; then export DISPLAY=":$(head -n1 "$xvfb_display")"; fi
  fi
  if [ -z "${DISPLAY:-}" ]; then
    echo "scripts/test.sh: no display and no Xvfb could be started: the window tests cannot run" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
  fi
fi

status=0
# A directory without tests is an error, not a pass; a test that hangs fails after its time limit
# (seconds, NORVANTA_TEST_TIMEOUT) instead of at the CI job's. With CI=true, tests that need the
# shared test data beside the checkout fail when it is missing instead of skipping. A browser stage
# that ran no test fails too.
ctest --test-dir build --output-on-failure --no-tests=error --timeout "${NORVANTA_TEST_TIMEOUT:-300}" \
  -j "$(nproc)" || status=1

if [ -f ui/package.json ]; then
  (cd ui && npm test) || status=1
  root="$PWD"
  (cd ui && NORVANTA_BIN="$root/build/norvanta" npm run test:e2e) || status=1
fi
exit $status
