#!/usr/bin/env bash
# kiv's interpolations (linear, cubic, sinc) beside libfluidsynth's (linear,
# 4-point, 7-point) on looped test signals: sines at fs/8 and fs/32, a saw
# below 0.25 of the source rate and a full-band saw, one note at pitch ratios
# 0.749 and 1.498. Prints the error energy away from the note's harmonics in
# dB of the output, one row per signal and ratio (the full-band saw at 1.498
# is the aliasing of a raised pitch). The CTest test test_interpolation_quality
# holds kiv's figures to their targets.
#
# Usage: scripts/measure_interpolation.sh [--model basic|sf2] [--scalar]
#   --model   kiv's synthesis model (default sf2)
#   --scalar  kiv's scalar frame loop in place of its vector lanes
#   BUILD_DIR (environment) the Release build to use, default build-peer
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-peer}

if ! pkg-config --exists fluidsynth; then
  echo "measure_interpolation: libfluidsynth is not installed (Debian: libfluidsynth-dev)" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=ON &&
       cmake --build "$build" --target interpolation_fluidsynth -j8; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "measure_interpolation: the Release build failed" >&2
  exit 1
fi
program=$build/tests/peer/interpolation_fluidsynth
if [ ! -x "$program" ]; then
  grep -i "interpolation_fluidsynth\|fluidsynth" "$log" >&2 || true
  echo "measure_interpolation: the program was not built (it needs libfluidsynth)" >&2
  exit 1
fi
"$program" "$@"
