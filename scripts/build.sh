#!/usr/bin/env bash
# Builds the web interface (ui/dist, ui/dist-meta) and then the program (build/norvanta), which
# embeds the interface's asset table.
# Usage: scripts/build.sh [extra cmake targets...]
set -euo pipefail
cd "$(dirname "$0")/.."

# Let ccache reuse objects across clones in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=time_macros

if [ -f ui/package.json ]; then
  (cd ui && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm run build)
fi

if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build "$@"

