#!/usr/bin/env bash
# Render speed of kiv's two synthesis models beside libfluidsynth, in one
# process with the same settings (bench-peer-songs), on one core, per song,
# and the speed targets of the sf2 model:
#   - the sf2 model takes at most 1.15x the render time of the basic model on
#     the stress song;
#   - libfluidsynth with linear interpolation takes at least 2.5x the render
#     time of the sf2 model on the stress song.
#
# Usage: scripts/bench_models.sh [FONT.sf2] [ROUNDS] [CORE]
#   FONT     default /usr/share/sounds/sf2/FluidR3_GM.sf2
#   ROUNDS   timed runs per engine, interleaved; the fastest counts (default 3)
#   CORE     the CPU every run is pinned to (default 2)
#   BUILD_DIR (environment) the Release build to use, default build-release
#   SONGS     (environment) the songs, default "stress song"
#
# Songs: "stress" (make-bench-song: 60 s, 16 channels, chords of 6 notes) and
# "song" (kiv/examples/demo.mid). Engines: kiv (the basic model), kiv-sf2 (the
# sf2 model, set right after the load), fluidsynth (its default 4-point
# interpolation) and fluidsynth-linear. Each round runs every engine once, in
# that order, after one untimed run of each that counts the voices; times are
# the rendering thread's CPU time. Voice-frames are each engine's own (the
# models start and end voices differently), so ns per voice-frame is the cost
# of a sounding voice and the render time the cost of the song.
#
# Exit status: 0, or 3 when a target is missed on the stress song.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
font=${1:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
rounds=${2:-3}
core=${3:-2}
build=${BUILD_DIR:-$root/build-release}
songs=${SONGS:-stress song}

[ -f "$font" ] || { echo "bench_models: no font at $font" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCHMARKS=ON &&
       cmake --build "$build" --target bench-peer-songs make-bench-song -j4; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "bench_models: the Release build failed" >&2
  exit 1
fi
"$build/kiv-render/make-bench-song" "$work/stress.mid" 60 6
cp "$root/kiv/examples/demo.mid" "$work/song.mid"

engines=kiv,kiv-sf2,fluidsynth,fluidsynth-linear
missed=0
printf '%-7s %-18s %9s %14s %7s %6s %14s %9s\n' song engine seconds voice-frames voices peak ns/voice-frame "t/kiv-sf2"
for song in $songs; do
  taskset -c "$core" "$build/benchmarks/bench-peer-songs" "$font" "$work/$song.mid" "$rounds" "$engines" \
    >"$work/$song.txt"
  grep -q '^fluidsynth-linear ' "$work/$song.txt" ||
    { echo "bench_models: bench-peer-songs was built without libfluidsynth" >&2; exit 1; }
  awk -v s="$song" '
    function value(label,   i) { for (i = 2; i < NF; ++i) if ($i == label) return $(i + 1); return "" }
    /^song / { frames = substr($4, 2) + 0; next }
    $2 == "render" && $4 == "s" {
      e = $1; order[++n] = e; t[e] = value("render"); vf[e] = value("voice-frames"); peak[e] = value("peak-voices")
    }
    END {
      for (i = 1; i <= n; ++i) {
        e = order[i]
        printf "%-7s %-18s %9.3f %14d %7.1f %6s %14.2f %8.2fx\n", s, e, t[e], vf[e], vf[e] / frames, peak[e],
          1e9 * t[e] / vf[e], t[e] / t["kiv-sf2"]
      }
      sb = t["kiv-sf2"] / t["kiv"]; sbv = (t["kiv-sf2"] / vf["kiv-sf2"]) / (t["kiv"] / vf["kiv"])
      fl = t["fluidsynth-linear"] / t["kiv-sf2"]; fd = t["fluidsynth"] / t["kiv-sf2"]
      target = s == "stress"
      printf "%-7s sf2/basic %.3f (per voice-frame %.3f)%s; fluidsynth-linear/kiv-sf2 %.2f%s; fluidsynth/kiv-sf2 %.2f\n",
        s, sb, sbv, target ? (sb <= 1.15 ? " <= 1.15 ok" : " > 1.15 MISSED") : "",
        fl, target ? (fl >= 2.5 ? " >= 2.5 ok" : " < 2.5 MISSED") : "", fd
      if (target && (sb > 1.15 || fl < 2.5)) exit 3
    }' "$work/$song.txt" || { rc=$?; [ "$rc" -eq 3 ] && missed=1 || exit "$rc"; }
done
[ "$missed" -eq 0 ] || exit 3
