#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (address and undefined-behaviour sanitizers)
# and runs each for a while. Usage: fuzz/run.sh [seconds per target, default 60]
# Crashes are written to fuzz/findings/; a fixed one becomes a test case in tests/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
packages=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev libboost1.81-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

out=build-fuzz
mkdir -p "$out" fuzz/findings
# libc++: the standard library of clang 16 that has std::expected.
flags=(-std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -Isrc -DBOOST_ASIO_NO_DEPRECATED)
# libFuzzer's own runtime is built against libstdc++: it is linked by hand, followed by libstdc++.
fuzzer_main=(-fsanitize=address,undefined "$(clang++-16 -print-file-name=libclang_rt.fuzzer-x86_64.a)" -l:libstdc++.so.6 -licuuc -licui18n)
common=(src/proxy/http_head.cpp src/proxy/body.cpp src/proxy/request_target.cpp src/proxy/forwarding_error.cpp
        src/core/utf8.cpp src/core/text.cpp src/core/hex.cpp src/core/url.cpp src/core/url_host.cpp src/storage/traffic_model.cpp)
for target in heads chunked; do
  clang++-16 "${flags[@]}" "fuzz/${target}_fuzz.cpp" "${common[@]}" "${fuzzer_main[@]}" -o "$out/${target}_fuzz"
  mkdir -p "$out/corpus-$target"
  "$out/${target}_fuzz" -max_total_time="$seconds" -artifact_prefix="fuzz/findings/${target}-" \
    -print_final_stats=1 "$out/corpus-$target" "fuzz/seeds/$target"
done
