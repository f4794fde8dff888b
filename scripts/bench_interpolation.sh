#!/usr/bin/env bash
# Render speed of kiv's interpolations beside libfluidsynth's, in the same
# process (bench-peer-songs), on the stress song: kiv's sf2 model with linear,
# cubic and sinc reads, libfluidsynth with its linear, 4-point (default) and
# 7-point ones. One pinned core, 64-frame blocks, 44100 Hz, polyphony 1024,
# reverb and chorus off; ns per voice-frame is the render's CPU time over the
# sum of the voices sounding in each block (each engine's own count). "kiv",
# the basic model with its linear read, shows what the sf2 model adds. Prints
# one line per engine and the two speed targets:
#   kiv cubic at least 3x the speed of FluidSynth's 4-point read
#   kiv sinc at least the speed of FluidSynth's 7-point read
#
# Usage: scripts/bench_interpolation.sh [FONT.sf2] [REPEATS] [CORE]
#   FONT     default /usr/share/sounds/sf2/FluidR3_GM.sf2
#   REPEATS  timed runs per engine, interleaved; the fastest counts (default 3)
#   CORE     the CPU every run is pinned to (default 2)
#   BUILD_DIR (environment) the Release build to use, default build-release
#   SONG_SECONDS (environment) the stress song's length, default 60
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
font=${1:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
repeats=${2:-3}
core=${3:-2}
build=${BUILD_DIR:-$root/build-release}
seconds=${SONG_SECONDS:-60}

[ -f "$font" ] || { echo "bench_interpolation: no font at $font (Debian: fluid-soundfont-gm)" >&2; exit 1; }
pkg-config --exists fluidsynth || { echo "bench_interpolation: libfluidsynth is not installed (Debian: libfluidsynth-dev)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCHMARKS=ON &&
       cmake --build "$build" --target bench-peer-songs make-bench-song -j8; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "bench_interpolation: the Release build failed" >&2
  exit 1
fi
"$build/kiv-render/make-bench-song" "$work/stress.mid" "$seconds" 6

engines=kiv,kiv-sf2-linear,kiv-sf2-cubic,kiv-sf2-sinc,fluidsynth-linear,fluidsynth,fluidsynth-7point
echo "stress song ($seconds s, chords of 6), $(basename "$font"), core $core, fastest of $repeats, $(date -u '+%Y-%m-%d %H:%M UTC')"
taskset -c "$core" "$build/benchmarks/bench-peer-songs" "$font" "$work/stress.mid" "$repeats" "$engines" >"$work/out.txt"
grep -q '^fluidsynth-7point ' "$work/out.txt" || {
  cat "$work/out.txt" >&2
  echo "bench_interpolation: bench-peer-songs was built without libfluidsynth" >&2
  exit 1
}
awk '
  $2 == "render" {
    for (i = 2; i < NF; ++i) if ($(i + 1) == "ns/voice-frame") ns[$1] = $i
    for (i = 2; i < NF; ++i) if ($i == "voice-frames") vf[$1] = $(i + 1)
    sec[$1] = $3; order[++n] = $1
  }
  END {
    printf "%-18s %10s %16s %15s\n", "engine", "seconds", "voice-frames", "ns/voice-frame"
    for (i = 1; i <= n; ++i) printf "%-18s %10.3f %16d %15.2f\n", order[i], sec[order[i]], vf[order[i]], ns[order[i]]
    c = ns["fluidsynth"] / ns["kiv-sf2-cubic"]; s = ns["fluidsynth-7point"] / ns["kiv-sf2-sinc"]
    printf "kiv cubic is %.2fx the speed of FluidSynth 4-point per voice-frame (target 3x): %s\n", c, (c >= 3 ? "pass" : "FAIL")
    printf "kiv sinc is %.2fx the speed of FluidSynth 7-point per voice-frame (target 1x): %s\n", s, (s >= 1 ? "pass" : "FAIL")
    printf "kiv linear is %.2fx the speed of FluidSynth linear per voice-frame\n", ns["fluidsynth-linear"] / ns["kiv-sf2-linear"]
  }' "$work/out.txt"
