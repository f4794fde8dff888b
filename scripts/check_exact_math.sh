#!/usr/bin/env bash
# Checks the library's single-precision math functions against GNU MPFR on
# every float argument whose result is finite and nonzero (the cube on every
# level from 0 to 1, sinpif and cospif on every float). Long: about half an
# hour per function on one core, so it is not part of scripts/test.sh.
#
#   bash scripts/check_exact_math.sh [THREADS] [FUNCTION...]
set -euo pipefail
cd "$(dirname "$0")/.."
threads="${1:-2}"
shift || true
functions=("$@")
[ ${#functions[@]} -gt 0 ] || functions=(exp2f expf exp10f logf log10f cube sinpif cospif)

build=build-sweep
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$threads" --target exact_math_sweep >/dev/null
status=0
for f in "${functions[@]}"; do
  "$build/tests/exact_math/exact_math_sweep" "$f" "$threads" || status=1
done
exit "$status"
