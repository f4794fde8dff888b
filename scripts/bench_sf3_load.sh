#!/usr/bin/env bash
# Load time and peak memory of an SF3 font (Ogg Vorbis samples, decoded at
# load) with kiv and with FluidSynth, each load in a fresh process, the runs
# interleaved. kiv decodes on one thread; FluidSynth runs once on one thread
# (OMP_NUM_THREADS=1) and once with its parallel decoding on THREADS cores.
#
# Usage: scripts/bench_sf3_load.sh [FONT] [ROUNDS]
#   FONT     default /usr/share/sounds/sf3/MuseScore_General_Lite.sf3
#   ROUNDS   default 5
#   CORE     (environment) first core to pin to, default 2; THREADS cores from it
#   THREADS  (environment) cores for FluidSynth's parallel run, default 4
#   BUILD_DIR (environment) the Release build to use, default build-release
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
font=${1:-/usr/share/sounds/sf3/MuseScore_General_Lite.sf3}
rounds=${2:-5}
core=${CORE:-2}
threads=${THREADS:-4}
build=${BUILD_DIR:-$root/build-release}

[ -f "$font" ] || { echo "bench_sf3_load: no font at $font" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCHMARKS=ON &&
       cmake --build "$build" --target load-one-font -j4; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "bench_sf3_load: the Release build failed (load-one-font needs FluidSynth's headers)" >&2
  exit 1
fi
tool="$build/benchmarks/load-one-font"
cat "$font" >/dev/null # into the page cache

# run NAME CORES THREADS ENGINE: one load; appends "ms peak_kB" to $work/NAME
run() {
  local name=$1 cores=$2 omp=$3 engine=$4
  OMP_NUM_THREADS=$omp /usr/bin/time -o "$work/time" -f "%M" taskset -c "$cores" "$tool" "$engine" "$font" >"$work/stdout"
  echo "$(awk '{print $2}' "$work/stdout") $(tail -n 1 "$work/time")" >>"$work/$name"
}
last=$((core + threads - 1))
for _ in $(seq "$rounds"); do
  run kiv "$core" 1 kiv
  run fluid1 "$core" 1 fluidsynth
  run fluidN "$core-$last" "$threads" fluidsynth
done
run kiv0 "$core" 1 kiv-none
run fluid0 "$core" 1 fluidsynth-none

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk '{print $1}' "$work/$1" | median; }
peak() { awk '{print $2}' "$work/$1" | median; }
k=$(ms kiv); f1=$(ms fluid1); fn=$(ms fluidN)
echo "font: $font ($(stat -Lc %s "$font") bytes), median of $rounds loads"
printf "%-34s %9s %14s %16s\n" "" "load ms" "peak RSS MB" "above idle MB"
for row in "kiv, one thread:kiv:kiv0" "FluidSynth, one thread:fluid1:fluid0" "FluidSynth, $threads threads:fluidN:fluid0"; do
  IFS=: read -r label name idle <<<"$row"
  awk -v l="$label" -v t="$(ms "$name")" -v p="$(peak "$name")" -v i="$(peak "$idle")" \
    'BEGIN { printf "%-34s %9.0f %14.1f %16.1f\n", l, t, p / 1024, (p - i) / 1024 }'
done
awk -v k="$k" -v f1="$f1" -v fn="$fn" 'BEGIN {
  printf "load time kiv / FluidSynth: %.2f (one thread), %.2f (against its parallel run)\n", k / f1, k / fn }'
