#!/usr/bin/env bash
# Runs every C++ test program the way a loaded CI machine does: COPIES copies of each program at
# the same time, each repeating its whole suite REPEATS times (--gtest_repeat), so that a race in
# a test or in the code under test shows up as a failure instead of a rare red build.
#
# Usage: bash scripts/stress-tests.sh [test_name ...]   (default: every test program of the build)
# Settings (environment):
#   BUILD_DIR  the build to run (default build; a copy keeps a long run apart from new builds)
#   COPIES     copies of one program started together (default 8)
#   REPEATS    --gtest_repeat of each copy (default 40)
#   AT_ONCE    most copies running at one time (default COPIES); lower it on a shared machine
#   FILTER     a --gtest_filter for every program (default: all tests)
# Prints one line per program (copies passed / failed) and the log of every failed copy; exits
# non-zero when any copy failed. Logs stay in a temporary directory named on the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
copies="${COPIES:-8}"
repeats="${REPEATS:-40}"
at_once="${AT_ONCE:-$copies}"
filter="${FILTER:-*}"
build="$(cd "${BUILD_DIR:-build}" && pwd)"

programs=()
if [ "$#" -gt 0 ]; then
  for name in "$@"; do programs+=("$(find "$build/tests" -mindepth 2 -maxdepth 2 -type f -perm -u+x -name "$name")"); done
else
  mapfile -t programs < <(find "$build/tests" -mindepth 2 -maxdepth 2 -type f -perm -u+x -name 'test_*' | sort)
fi
if [ "${#programs[@]}" -eq 0 ]; then
  echo "no test programs under $build/tests: build first (bash scripts/build.sh)" >&2
  exit 1
fi

logs="$(mktemp -d "${TMPDIR:-/tmp}/norvanta-stress-XXXXXX")"
# The environment CTest gives every test: GNOME settings in memory and a home of the build's own,
# so that no copy touches the user's proxy settings or certificate store.
mkdir -p "$build/test-home"
export NORVANTA_SOURCE_DIR="$root" NORVANTA_BINARY_DIR="$build" GSETTINGS_BACKEND=memory HOME="$build/test-home"
failed_programs=0
for program in "${programs[@]}"; do
  name="$(basename "$program")"
  started=$(date +%s)
  pids=()
  for copy in $(seq 1 "$copies"); do
    while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
    (cd "$(dirname "$program")" &&
      "$program" --gtest_repeat="$repeats" --gtest_filter="$filter" --gtest_brief=1 \
        >"$logs/$name.$copy.log" 2>&1; echo $? >"$logs/$name.$copy.rc") &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  passed=0
  failed=0
  for copy in $(seq 1 "$copies"); do
    if [ "$(cat "$logs/$name.$copy.rc" 2>/dev/null || echo 1)" = 0 ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "--- $name copy $copy failed; its failures:"
      grep -E '^\[  FAILED  \]|Failure|error:' "$logs/$name.$copy.log" | sort | uniq -c | head -40 || true
    fi
  done
  printf '%-22s %d x %d repeats: %d copies passed, %d failed (%ds)\n' \
    "$name" "$copies" "$repeats" "$passed" "$failed" "$(($(date +%s) - started))"
  [ "$failed" -eq 0 ] || failed_programs=$((failed_programs + 1))
done
echo "logs: $logs"
if [ "$failed_programs" -ne 0 ]; then
  echo "$failed_programs program(s) failed under stress"
  exit 1
fi
echo "every program passed $copies parallel copies x $repeats repeats"
