#!/usr/bin/env bash
# kiv's WebAssembly build against spessasynth_core in the same headless
# Chromium, and against native kiv, rendering the same song through the same
# font offline on one core.
#   bash scripts/bench_web.sh [FONT.sf2 SONG.mid]
# Without arguments: the example font with the demo song, then FluidR3_GM
# with a dense 30-second song (16 channels, about 200 voices).
# BENCH_CPU (environment) is the core to pin to (default 3); ROUNDS default 3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/build_web.sh >/dev/null
cmake -S web -B build-web/native -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-web/native -j4 --target kiv-web-render >/dev/null
(cd web/test && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
cpu=${BENCH_CPU:-3}
rounds=${ROUNDS:-3}
run() { (cd web/test && taskset -c "$cpu" node bench.mjs "$1" "$2" "$rounds"); }

if [ $# -ge 2 ]; then
  run "$1" "$2"
  exit
fi
run "$root/kiv/examples/velmora-subset.sf2" "$root/kiv/examples/demo.mid"
gm=/usr/share/sounds/sf2/FluidR3_GM.sf2
if [ -f "$gm" ]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
  cmake --build build-release -j4 --target make-bench-song >/dev/null
  mkdir -p build-web/bench
  "$(find build-release -name make-bench-song -type f -perm -u+x | head -n 1)" build-web/bench/dense.mid 30
  echo
  run "$gm" "$root/build-web/bench/dense.mid"
fi
