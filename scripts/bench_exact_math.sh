#!/usr/bin/env bash
# What the library's own math functions cost against the C library's: the
# render time of the dense song (make-bench-song) through FluidR3_GM, with
# kiv/src/math/exact_math.cpp and with benchmarks/exact_math/libm_math.cpp (the C
# library's pow, powf, expf, logf, log10f and tan behind the same names),
# both pinned to one core and run alternately; CPU time of the render calls.
#
# Usage: scripts/bench_exact_math.sh [FONT.sf2] [SECONDS] [ROUNDS] [CPU]
set -euo pipefail
cd "$(dirname "$0")/.."
font=${1:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
seconds=${2:-30}
rounds=${3:-5}
cpu=${4:-2}
out=build-bench-math
mkdir -p "$out"

flags=(-std=c++17 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math -I. -Ikiv/src -Ikiv-midi/src -Ikiv-midi/include -Itests)
lanes=()
if g++ -mavx2 -E -x c++ /dev/null >/dev/null 2>&1; then lanes=(kiv/src/simd/voice_lanes_avx2.cpp); fi
fma=()
[ "${BENCH_NO_FMA:-}" ] || ! g++ -mfma -E -x c++ /dev/null >/dev/null 2>&1 || fma=(kiv/src/simd/exact_math_fma.cpp)
common=($(ls kiv/src/*/*.cpp | grep -v "^kiv/src/simd/" | grep -vx kiv/src/math/exact_math.cpp) kiv-midi/src/smf_reader.cpp benchmarks/exact_math/song_render.cpp)
build() { # NAME MATH_SOURCE...
  local name="$1"
  shift
  local objs=()
  for src in "${common[@]}" "${lanes[@]}" "$@"; do
    local obj="$out/$name.$(echo "$src" | tr '/' '_').o" extra=()
    case "$src" in *_avx2.cpp) extra=(-mavx2) ;; *_fma.cpp) extra=(-mfma) ;; esac
    g++ "${flags[@]}" ${lanes:+-DKIV_HAVE_AVX2_LANES} ${fma:+-DKIV_HAVE_FMA_MATH} "${extra[@]}" -c "$src" -o "$obj" &
    objs+=("$obj")
  done
  wait
  g++ "${objs[@]}" -o "$out/song-render-$name"
}
build exact kiv/src/math/exact_math.cpp "${fma[@]}"
fma=()
build libm benchmarks/exact_math/libm_math.cpp

[ "${BENCH_SKIP_SONG:-}" ] || cmake -S . -B "$out/cmake" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$out/cmake" --target make-bench-song -j4 >/dev/null
"$out/cmake/kiv-render/make-bench-song" "$out/dense.mid" "$seconds"

# Best of three inside each process, processes alternating.
: >"$out/times"
for i in $(seq "$rounds"); do
  e=$(taskset -c "$cpu" "$out/song-render-exact" "$font" "$out/dense.mid" 3)
  l=$(taskset -c "$cpu" "$out/song-render-libm" "$font" "$out/dense.mid" 3)
  echo "round $i: own math $e s, C library $l s"
  echo "$e $l" >>"$out/times"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
me=$(cut -d' ' -f1 "$out/times" | median)
ml=$(cut -d' ' -f2 "$out/times" | median)
awk -v e="$me" -v l="$ml" 'BEGIN { printf "median render CPU time: own math %.4f s, C library %.4f s: %+.2f%%\n", e, l, (e / l - 1) * 100 }'
