#!/usr/bin/env bash
# Builds and starts Norvanta Desktop. Without a display (or with --headless) it runs headless and
# serves the interface through the browser bridge on http://127.0.0.1:${NORVANTA_BRIDGE_PORT:-47811}.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target norvanta
exec ./build/norvanta "$@"
