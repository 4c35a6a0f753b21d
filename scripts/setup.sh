#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: packages already present are skipped, so a second run costs seconds.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libsqlite3-dev nlohmann-json3-dev
  libhowardhinnant-date-dev libfmt-dev libcurl4-openssl-dev libre2-dev libicu-dev libbrotli-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # desktop window
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # window tests: a virtual display and the X tools that inspect and drive it
  xvfb x11-utils xdotool xclip
  # tools the program runs and the tests drive
  sqlite3 curl openssl python3-requests python3-pytest python3-websockets ca-certificates libnss3-tools libglib2.0-bin gsettings-desktop-schemas chromium
  # fonts with the symbols the interface draws (pause sign, arrows, check marks, emoji)
  fonts-dejavu-core fonts-noto-core fonts-noto-color-emoji
  # benchmark references
  nginx-light wrk mitmproxy jq
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js 18+ and npm build the interface; Debian's nodejs is used only when none is present.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
