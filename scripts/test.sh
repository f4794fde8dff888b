#!/usr/bin/env bash
# Runs every test: the whole suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, a build of the documented option combinations,
# the same songs rendered bit for bit alike on six platforms, the sf2 model
# measured beside FluidSynth on Debian's General MIDI fonts, the same suite
# under valgrind memcheck in a plain Release build, the browser build's tests
# in headless Chromium, the Python module's tests, and every fuzz target for a
# minute on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BUILD_TESTS=ON >/dev/null
cmake --build build-test -j"$(nproc)"
(cd build-test && ctest --output-on-failure --no-tests=error -j"$(nproc)")

echo "== build matrix =="
bash scripts/build_matrix.sh

echo "== determinism =="
bash scripts/check_determinism.sh

echo "== the sf2 model beside FluidSynth =="
bash scripts/compare_fluidsynth.sh --gate --threads "$(nproc)"

echo "== valgrind memcheck =="
bash scripts/test_valgrind.sh

echo "== browser =="
bash scripts/test_web.sh

echo "== python =="
bash scripts/test_python.sh

echo "== fuzzing =="
bash scripts/fuzz_ci.sh
