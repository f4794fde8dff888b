#!/usr/bin/env bash
# Builds kiv for the browser with Emscripten and lays out a static site in
# build-web/site: the page, the JavaScript module, kiv.wasm, the example font
# and the demo song. Any static file server can serve that folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-web

# Emscripten's optimizer runs on Node and needs Debian's acorn module.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# Emscripten keeps its prebuilt system libraries in its cache. A user who
# cannot write there gets a copy of it (an empty cache does not work: it is
# frozen in Debian's build).
if [ -z "${EM_CACHE:-}" ] && [ ! -w /usr/share/emscripten/cache ]; then
  export EM_CACHE=$out/em-cache
  if [ ! -d "$EM_CACHE" ]; then
    mkdir -p "$out"
    cp -r /usr/share/emscripten/cache "$EM_CACHE"
  fi
fi

# Two builds of the same sources, with and without WebAssembly SIMD; they
# give the same samples, and kiv.js takes the SIMD one where the browser runs it.
for flavour in simd scalar; do
  simd=ON
  [ $flavour = scalar ] && simd=OFF
  emcmake cmake -S web -B "$out/wasm-$flavour" -DCMAKE_BUILD_TYPE=Release -DKIV_WEB_SIMD=$simd >/dev/null 2>&1 ||
    emcmake cmake -S web -B "$out/wasm-$flavour" -DCMAKE_BUILD_TYPE=Release -DKIV_WEB_SIMD=$simd
  cmake --build "$out/wasm-$flavour" -j4 --target kiv_wasm >/dev/null
done

site=$out/site
rm -rf "$site"
mkdir -p "$site"
cp web/index.html web/app.js web/style.css web/kiv.js web/kiv-core.js web/kiv-worklet.js web/kiv.d.ts \
   web/package.json "$site"/
cp "$out/wasm-simd/kiv.wasm" "$site"/kiv.wasm
cp "$out/wasm-scalar/kiv.wasm" "$site"/kiv-scalar.wasm
cp kiv/examples/velmora-subset.sf2 kiv/examples/demo.mid "$site"/
echo "build_web: $site"
