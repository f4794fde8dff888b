#!/usr/bin/env bash
# Renders one dense song (16 channels, about 200 voices at once) with kiv-render
# and with FluidSynth through the same font and prints both realtime factors.
#
# Usage: scripts/bench_render.sh [FONT.sf2] [SECONDS]
#   FONT     default /usr/share/sounds/sf2/FluidR3_GM.sf2
#   SECONDS  song length, default 60
#   BUILD_DIR (environment) the Release build to use, default build-release
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
font=${1:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
seconds=${2:-60}
build=${BUILD_DIR:-$root/build-release}

[ -f "$font" ] || { echo "bench_render: no font at $font" >&2; exit 1; }
command -v fluidsynth >/dev/null || { echo "bench_render: fluidsynth is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF &&
       cmake --build "$build" --target kiv-render make-bench-song -j"$(nproc)"; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "bench_render: the Release build failed" >&2
  exit 1
fi
"$build/kiv-render/make-bench-song" "$work/dense.mid" "$seconds"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
duration() { # frames / rate of a WAV file, from its header
  python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print(w.getnframes() / w.getframerate())' "$1"
}

start=$(now)
"$build/kiv-render/kiv-render" "$font" "$work/dense.mid" "$work/kiv.wav" 2>"$work/kiv.log"
kiv_wall=$(calc "$(now) - $start")
summary=$(tail -n 1 "$work/kiv.log")

start=$(now)
fluidsynth -ni -q -F "$work/fluid.wav" -r 44100 -o synth.cpu-cores=1 -o synth.polyphony=1024 -R 0 -C 0 "$font" "$work/dense.mid" \
  >"$work/fluid.log" 2>&1
fluid_wall=$(calc "$(now) - $start")

kiv_audio=$(duration "$work/kiv.wav")
fluid_audio=$(duration "$work/fluid.wav")
kiv_rt=$(calc "$kiv_audio / $kiv_wall")
fluid_rt=$(calc "$fluid_audio / $fluid_wall")

echo "song:        $seconds s, 16 channels ($(basename "$font"))"
echo "kiv-render:  $summary"
printf 'kiv-render:  %.2f s of audio in %.2f s wall clock, font load included: %.1fx realtime\n' \
  "$kiv_audio" "$kiv_wall" "$kiv_rt"
printf 'fluidsynth:  %.2f s of audio in %.2f s wall clock, font load included: %.1fx realtime\n' \
  "$fluid_audio" "$fluid_wall" "$fluid_rt"
printf 'ratio:       kiv-render is %.2fx the speed of fluidsynth\n' "$(calc "$kiv_rt / $fluid_rt")"
