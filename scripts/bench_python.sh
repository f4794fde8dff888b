#!/usr/bin/env bash
# kiv.render_many against `fluidsynth -F` once per song, on 1, 4 and all cores:
# builds the Python module (Release) into build-python and runs
# python/bench/bench_render_many.py with any arguments given here
# (--songs, --seconds, --cores, --first-core, --repeats, --font).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD=${BUILD:-build-python}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_PYTHON=ON -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$BUILD" -j"${JOBS:-4}" --target kiv_python >/dev/null
PYTHONPATH="$PWD/$BUILD/python" "$PYTHON" python/bench/bench_render_many.py "$@"
