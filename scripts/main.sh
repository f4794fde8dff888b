#!/usr/bin/env bash
# The main job: build kiv and its tools, then run the font compiler on the
# example font.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" >/dev/null
(cd font-compiler && ../build-release/font-compiler/font-compiler)
