#!/usr/bin/env bash
# Builds tests/test_lanes.cpp for WebAssembly with SIMD (web/test/lanes) and
# runs it under Node: the WebAssembly lane kernels against the scalar loop.
#   bash web/test/lanes/run.sh [BUILD_DIR] [GTEST ARGS...]
# BUILD_DIR defaults to build-web/lanes.
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
out=${1:-$root/build-web/lanes}
[ $# -gt 0 ] && shift
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# Emscripten's cache, as scripts/build_web.sh finds it.
if [ -z "${EM_CACHE:-}" ] && [ ! -w /usr/share/emscripten/cache ]; then
  export EM_CACHE=$out/em-cache
  if [ ! -d "$EM_CACHE" ]; then
    mkdir -p "$out"
    cp -r /usr/share/emscripten/cache "$EM_CACHE"
  fi
fi
emcmake cmake -S web/test/lanes -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null 2>&1 ||
  emcmake cmake -S web/test/lanes -B "$out" -DCMAKE_BUILD_TYPE=Release
cmake --build "$out" -j"${KIV_JOBS:-4}" --target test_lanes_wasm >/dev/null
exec node "$out/test_lanes_wasm.js" "$@"
