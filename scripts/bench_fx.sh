#!/usr/bin/env bash
# What the reverb and chorus cost: renders the dense song of bench_render.sh
# with kiv-render dry and with its effects, and with FluidSynth without and
# with its reverb and chorus (-R 1 -C 1), each pinned to one core, the four
# interleaved for ROUNDS rounds; prints the best wall time of each and the
# ratios. A second song sets its own reverb and chorus sends on every channel,
# the effects' costliest case (16 groups of voices). Then, more precisely, the
# render time alone in one process: benchmarks/bench_effects' BM_SongRatio,
# dry and effects in turn on the same two songs.
#
# Usage: scripts/bench_fx.sh [FONT.sf2] [SECONDS] [ROUNDS]
#   FONT     default /usr/share/sounds/sf2/FluidR3_GM.sf2
#   SECONDS  song length, default 60
#   ROUNDS   default 3
#   CORE (environment) the core to pin to, default 3
#   BUILD_DIR (environment) the Release build to use, default build-release
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
font=${1:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
seconds=${2:-60}
rounds=${3:-3}
core=${CORE:-3}
build=${BUILD_DIR:-$root/build-release}

[ -f "$font" ] || { echo "bench_fx: no font at $font" >&2; exit 1; }
command -v fluidsynth >/dev/null || { echo "bench_fx: fluidsynth is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCHMARKS=ON &&
       cmake --build "$build" --target kiv-render make-bench-song bench_effects -j4; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "bench_fx: the Release build failed" >&2
  exit 1
fi
"$build/kiv-render/make-bench-song" "$work/dense.mid" "$seconds"
"$build/kiv-render/make-bench-song" "$work/sends.mid" "$seconds" 3 sends

now() { date +%s.%N; }
declare -A best render
keep_least() { # array-name key value
  local -n table=$1
  if [ -z "${table[$2]:-}" ] || awk "BEGIN { exit !($3 < ${table[$2]}) }"; then table[$2]=$3; fi
}
timed() { # name command...
  local name=$1 start wall inner
  shift
  start=$(now)
  taskset -c "$core" "$@" >"$work/$name.log" 2>&1
  wall=$(awk "BEGIN { printf \"%.3f\", $(now) - $start }")
  keep_least best "$name" "$wall"
  # kiv-render's summary gives the render time without the font's loading.
  inner=$(sed -n 's/.* s of audio in \([0-9.]*\) s.*/\1/p' "$work/$name.log" | tail -n 1)
  if [ -n "$inner" ]; then keep_least render "$name" "$inner"; fi
}
kiv=("$build/kiv-render/kiv-render")
fluid=(fluidsynth -ni -q -r 44100 -o synth.cpu-cores=1 -o synth.polyphony=1024)

for _ in $(seq "$rounds"); do
  timed kiv_dry "${kiv[@]}" --dry "$font" "$work/dense.mid" "$work/a.wav"
  timed kiv_fx "${kiv[@]}" "$font" "$work/dense.mid" "$work/b.wav"
  timed kiv_fx_sends "${kiv[@]}" "$font" "$work/sends.mid" "$work/c.wav"
  timed fluid_dry "${fluid[@]}" -R 0 -C 0 -F "$work/d.wav" "$font" "$work/dense.mid"
  timed fluid_fx "${fluid[@]}" -R 1 -C 1 -F "$work/e.wav" "$font" "$work/dense.mid"
  timed fluid_fx_sends "${fluid[@]}" -R 1 -C 1 -F "$work/f.wav" "$font" "$work/sends.mid"
done

ratio() { awk "BEGIN { printf \"%.3f\", $1 / $2 }"; }
echo "song: $seconds s, 16 channels ($(basename "$font")), best of $rounds, core $core"
echo "wall clock, font loading included (and kiv-render's own render time):"
for name in kiv_dry kiv_fx kiv_fx_sends fluid_dry fluid_fx fluid_fx_sends; do
  printf '  %-15s %8s s %s\n' "$name" "${best[$name]}" "${render[$name]:+(render ${render[$name]} s)}"
done
if [ -n "${render[kiv_dry]:-}" ] && [ -n "${render[kiv_fx]:-}" ] && [ -n "${render[kiv_fx_sends]:-}" ]; then
  printf 'kiv-render effects on / off, render:  %s (one group), %s (every channel its own sends)\n' \
    "$(ratio "${render[kiv_fx]}" "${render[kiv_dry]}")" "$(ratio "${render[kiv_fx_sends]}" "${render[kiv_dry]}")"
fi
printf 'kiv-render effects on / off, wall:    %s (one group), %s (every channel its own sends)\n' \
  "$(ratio "${best[kiv_fx]}" "${best[kiv_dry]}")" "$(ratio "${best[kiv_fx_sends]}" "${best[kiv_dry]}")"
printf 'fluidsynth effects on / off:          %s, %s with the sends song\n' \
  "$(ratio "${best[fluid_fx]}" "${best[fluid_dry]}")" "$(ratio "${best[fluid_fx_sends]}" "${best[fluid_dry]}")"
printf 'kiv-render / fluidsynth, effects on:  %s (time ratio; below 1 is faster), %s with the sends song\n' \
  "$(ratio "${best[kiv_fx]}" "${best[fluid_fx]}")" "$(ratio "${best[kiv_fx_sends]}" "${best[fluid_fx_sends]}")"

echo "render time alone, in one process, dry and effects in turn (BM_SongRatio, first 10 s, best of 10):"
KIV_BENCH_SONG=$work/dense.mid KIV_BENCH_SENDS_SONG=$work/sends.mid taskset -c "$core" \
  "$build/benchmarks/bench_effects" --benchmark_filter=BM_SongRatio 2>/dev/null |
  sed -n 's/^BM_SongRatio\/\([a-z]*\)\/.*dry_ms=\([0-9.]*\) fx_ms=\([0-9.]*\) fx_over_dry=\([0-9.]*\).*/  \1: dry \2 ms, effects \3 ms: \4/p'
