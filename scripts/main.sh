#!/usr/bin/env bash
# The main job: build kiv and its tools, then render the demo song through the
# example font into demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" >/dev/null
./build-release/kiv-render/kiv-render kiv/examples/velmora-subset.sf2 kiv/examples/demo.mid demo.wav
echo "main: the demo song is in $(pwd)/demo.wav"

