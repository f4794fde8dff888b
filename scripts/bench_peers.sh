#!/usr/bin/env bash
# Render speed of kiv beside libfluidsynth (in the same process, same settings)
# and TiMidity++ with linear interpolation, on one core, per song, and the load
# speed of FluidR3_GM with its peak memory.
#
# Usage: scripts/bench_peers.sh [FONT.sf2] [REPEATS] [CORE]
#   FONT     default /usr/share/sounds/sf2/FluidR3_GM.sf2
#   REPEATS  timed runs per engine, interleaved; the fastest counts (default 3)
#   CORE     the CPU every run is pinned to (default 2)
#   BUILD_DIR (environment) the Release build to use, default build-release
#
# Songs: "stress" (make-bench-song: 60 s, 16 channels, chords of 6 notes, about
# 290 voices on average and 380 at the peak) and "song" (kiv/examples/demo.mid).
# kiv and libfluidsynth render in 64-frame blocks at 44100 Hz, polyphony 1024,
# reverb and chorus off; ns per voice-frame is the render time over the sum of
# the voices sounding in each block. TiMidity++ (-EFresamp=l, effects off,
# polyphony 1024 without reduction) runs as its own process writing raw audio
# to /dev/null; its figure is the process's wall time over kiv's voice-frames
# for the same song, and it is compared with kiv's load plus render.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
font=${1:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
repeats=${2:-3}
core=${3:-2}
build=${BUILD_DIR:-$root/build-release}

[ -f "$font" ] || { echo "bench_peers: no font at $font" >&2; exit 1; }
command -v timidity >/dev/null || { echo "bench_peers: timidity is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCHMARKS=ON &&
       cmake --build "$build" --target bench-peer-songs bench_load make-bench-song -j4; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "bench_peers: the Release build failed" >&2
  exit 1
fi
"$build/kiv-render/make-bench-song" "$work/stress.mid" 60 6
cp "$root/kiv/examples/demo.mid" "$work/song.mid"
printf 'soundfont %s\n' "$font" >"$work/timidity.cfg"

pin() { taskset -c "$core" "$@"; }
now() { date +%s.%N; }
field() { # the value after a label in a bench-peer-songs line
  awk -v engine="$1" -v label="$2" '$1 == engine { for (i = 2; i < NF; ++i) if ($i == label) print $(i + 1) }' "$3"
}

printf '%-7s %-18s %10s %16s %14s %10s\n' song engine seconds voice-frames ns/voice-frame "kiv is"
for song in stress song; do
  pin "$build/benchmarks/bench-peer-songs" "$font" "$work/$song.mid" "$repeats" >"$work/$song.txt"
  best=""
  for ((k = 0; k < repeats; ++k)); do
    start=$(now)
    pin timidity -c "$work/timidity.cfg" -EFresamp=l -EFreverb=d -EFchorus=d -EFdelay=d -p 1024 \
      --no-polyphony-reduction -s 44100 -Or -o /dev/null "$work/$song.mid" >/dev/null 2>&1
    wall=$(awk "BEGIN { print $(now) - $start }")
    best=$(awk -v a="$wall" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  frames=$(field kiv voice-frames "$work/$song.txt")
  kiv_render=$(field kiv render "$work/$song.txt")
  kiv_load=$(field kiv load "$work/$song.txt")
  for engine in kiv kiv-scalar fluidsynth fluidsynth-linear; do
    seconds=$(field "$engine" render "$work/$song.txt")
    [ -n "$seconds" ] || continue
    awk -v s="$song" -v e="$engine" -v t="$seconds" -v vf="$(field "$engine" voice-frames "$work/$song.txt")" \
      -v k="$kiv_render" 'BEGIN { printf "%-7s %-18s %10.3f %16d %14.2f %9.2fx\n", s, e, t, vf, 1e9 * t / vf, t / k }'
  done
  awk -v s="$song" -v t="$best" -v vf="$frames" -v k="$kiv_render" -v l="$kiv_load" \
    'BEGIN { printf "%-7s %-18s %10.3f %16s %14.2f %9.2fx  (kiv load + render %.3f s)\n", s, "timidity-linear", t, "(kiv)", 1e9 * t / vf, t / (k + l), k + l }'
done

echo
echo "load of $(basename "$font") from the page cache, one thread:"
pin "$build/benchmarks/bench_load" --benchmark_filter='LoadFileFluidR3/|LoadMemoryFluidR3/' \
  --benchmark_repetitions="$repeats" 2>/dev/null | awk '/_median/ { print "  " $0 }'
