#!/usr/bin/env bash
# Builds the Python module (Release) and any further targets named as
# arguments into $BUILD (default build-python) with $PYTHON (default Debian's
# /usr/bin/python3, which has NumPy). The package is then $BUILD/python/kiv.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD=${BUILD:-build-python}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_PYTHON=ON -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target kiv_python "$@"
