#!/usr/bin/env bash
# kiv.render_many against `fluidsynth -F` once per song, on 1, 4 and all cores:
# builds the Python module (Release) into build-python and runs
# python/bench/bench_render_many.py with any arguments given here
# (--songs, --seconds, --cores, --first-core, --repeats, --font).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD=${BUILD:-build-python}
PYTHON="$PYTHON" BUILD="$BUILD" JOBS=${JOBS:-4} bash scripts/build_python.sh >/dev/null
PYTHONPATH="$PWD/$BUILD/python" "$PYTHON" python/bench/bench_render_many.py "$@"
