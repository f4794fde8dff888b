#!/usr/bin/env bash
# Configures and builds (nothing is run) a set of build-option combinations in
# which every pair of settings of the README's options and BUILD_SHARED_LIBS
# occurs at least once, plus the fuzzers with every other option at its
# default. Builds are unoptimized and without debug information, to be quick.
set -euo pipefail
cd "$(dirname "$0")/.."
parallel="${KIV_JOBS:-2}"
root=build-matrix
rm -rf "$root"
mkdir -p "$root"

# Columns: TESTS TOOLS EXAMPLES BENCHMARKS FUZZERS SANITIZE INSTALL SHARED WITH_SF3.
# Each column is on in three of the six pairwise rows, and every two columns
# share one of them, so each pair of columns takes all four value pairs.
# The last column, WITH_SF3, also takes all four value pairs with every other.
# A tenth value, BUILD_MIDI, is ON unless given: the second row builds the
# tests, tools, examples and benchmarks without kiv_midi.
rows=(
  "ON  ON  ON  ON  ON  ON  ON  ON  ON"
  "ON  ON  ON  ON  OFF OFF OFF OFF ON  OFF"
  "ON  OFF OFF OFF ON  ON  ON  OFF ON"
  "OFF ON  OFF OFF ON  OFF OFF ON  ON"
  "OFF OFF ON  OFF OFF ON  OFF ON  OFF"
  "OFF OFF OFF ON  OFF OFF ON  OFF OFF"
  "ON  ON  ON  OFF ON  OFF ON  OFF OFF"
)
names=(TESTS TOOLS EXAMPLES BENCHMARKS FUZZERS SANITIZE INSTALL)

failed=0
for i in "${!rows[@]}"; do
  read -r -a values <<<"${rows[$i]}"
  args=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O0 -g0" "-DCMAKE_CXX_FLAGS=-O0 -g0")
  for j in "${!names[@]}"; do args+=("-DKIV_${names[$j]}=${values[$j]}"); done
  args+=("-DBUILD_SHARED_LIBS=${values[7]}" "-DKIV_WITH_SF3=${values[8]}" "-DKIV_BUILD_MIDI=${values[9]:-ON}")
  compilers=()
  if [ "${values[4]}" = ON ]; then compilers=(CC=clang CXX=clang++); fi
  dir="$root/$i"
  start=$SECONDS
  if env "${compilers[@]}" cmake -S . -B "$dir" "${args[@]}" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j"$parallel" >>"$dir.log" 2>&1; then
    echo "matrix: ${rows[$i]}: built in $((SECONDS - start)) s"
  else
    echo "matrix: ${rows[$i]}: FAILED (see $dir.log)" >&2
    tail -20 "$dir.log" >&2
    failed=1
  fi
done

# The font compiler of an optimized, sanitized clang build exits 0: the leak
# checker finds nothing of the font left allocated.
dir="$root/font-compiler"
if CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=ON \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_EXAMPLES=OFF -DKIV_INSTALL=OFF >"$dir.log" 2>&1 &&
  cmake --build "$dir" -j"$parallel" --target font-compiler >>"$dir.log" 2>&1 &&
  (cd font-compiler && ASAN_OPTIONS=detect_leaks=1 "../$dir/font-compiler/font-compiler" >/dev/null 2>>"../$dir.log"); then
  echo "matrix: the font compiler of a sanitized RelWithDebInfo build exits 0"
else
  echo "matrix: the font compiler of a sanitized RelWithDebInfo build failed (see $dir.log)" >&2
  tail -20 "$dir.log" >&2
  failed=1
fi
exit "$failed"
