#!/usr/bin/env bash
# Runs log_beside_long_reads_bench.cpp as built from this tree and from an older commit, in turns on
# one kept store, so that old and new see the same machine. The older tree is exported (git archive)
# into a private directory and only the benchmark is built there.
#
# Usage: bench/log_beside_long_reads_bench.sh OLD_COMMIT [rounds, default 2] [the benchmark's arguments...]
# Needs this tree built with -DNORVANTA_BENCH=ON (build/bench/log_beside_long_reads_bench).
set -euo pipefail
note() { echo "== $*" >&2; }
cd "$(dirname "$0")/.."
ROOT=$PWD
old=${1:?an older commit to compare with}
rounds=${2:-2}
shift $(($# < 2 ? $# : 2))
source bench/harness.sh log-beside-long-reads

new_bin=$ROOT/build/bench/log_beside_long_reads_bench
[ -x "$new_bin" ] || { note "build this tree's benchmark first (cmake -DNORVANTA_BENCH=ON)"; exit 1; }

note "building the benchmark at $old"
mkdir "$WORK/old"
git archive "$old" | tar -x -C "$WORK/old"
# The build's configuration asks for the interface's assets, which the benchmark does not use.
cp -r ui/dist ui/dist-meta "$WORK/old/ui/"
export CCACHE_BASEDIR="$WORK/old" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=time_macros
cmake -S "$WORK/old" -B "$WORK/old/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANTA_BENCH=ON >/dev/null
cmake --build "$WORK/old/build" -j3 --target log_beside_long_reads_bench >/dev/null
old_bin=$WORK/old/build/bench/log_beside_long_reads_bench

export NORVANTA_BENCH_DB=${NORVANTA_BENCH_DB:-$WORK/store.sqlite3}
for round in $(seq "$rounds"); do
  for side in old new; do
    bin=old_bin
    [ "$side" = new ] && bin=new_bin
    echo "--- round $round, $side"
    "${!bin}" "$@"
  done
done
