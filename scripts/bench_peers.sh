#!/usr/bin/env bash
# Render speed of kiv, in its basic and its sf2 model, beside libfluidsynth (in
# the same process, same settings) and TiMidity++ with linear interpolation, on
# one core, per song, and the load speed of FluidR3_GM with its peak memory.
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
# the voices sounding in each block (each engine's own: the models start and
# end voices differently). "kiv" is the basic model, the model of a font just
# loaded; "kiv-sf2" the SoundFont 2 model, set right after the load; each in
# its own interpolation (linear, cubic) unless the name says another, with
# the best lanes the CPU has unless it says avx2 or scalar. The fluidsynth
# rows are its default (4-point), linear and 7-point interpolation. The last
# two columns are each engine's time over kiv's and over kiv-sf2's
# (scripts/bench_models.sh checks the sf2 model's speed targets). TiMidity++
# (-EFresamp=l, effects off, polyphony 1024 without reduction) runs as its own
# process writing raw audio to /dev/null; its figure is the process's CPU time
# over kiv's voice-frames for the same song, and it is compared with kiv's
# (and kiv-sf2's) load plus render. Each round runs every engine once; the
# fastest of the rounds counts. Times are CPU time (of the rendering thread,
# of TiMidity's whole process), so that other jobs on a shared machine matter
# less.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
font=${1:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
repeats=${2:-3}
core=${3:-2}
build=${BUILD_DIR:-$root/build-release}

[ -f "$font" ] || { echo "bench_peers: no font at $font" >&2; exit 1; }
command -v timidity >/dev/null || { echo "bench_peers: timidity is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench_peers: /usr/bin/time is not installed" >&2; exit 1; }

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
field() { # the value after a label in an engine's line of bench-peer-songs
  awk -v engine="$1" -v label="$2" '$1 == engine && $2 == "render" {
    for (i = 2; i < NF; ++i) if ($i == label) print $(i + 1) }' "$3"
}

printf '%-7s %-18s %10s %16s %14s %10s %10s\n' song engine seconds voice-frames ns/voice-frame "t/kiv" "t/kiv-sf2"
engines="kiv kiv-avx2 kiv-scalar kiv-cubic kiv-sinc kiv-sf2 kiv-sf2-avx2 kiv-sf2-linear kiv-sf2-sinc fluidsynth fluidsynth-linear fluidsynth-7point"
for song in stress song; do
  # Rounds of one run per engine, TiMidity++ included, so that a change in the
  # machine's load falls on all of them alike; the fastest run of each counts.
  : >"$work/$song.runs"
  for ((k = 0; k < repeats; ++k)); do
    pin "$build/benchmarks/bench-peer-songs" "$font" "$work/$song.mid" 1 "${engines// /,}" >"$work/$song.txt"
    for engine in $engines; do
      seconds=$(field "$engine" render "$work/$song.txt")
      [ -z "$seconds" ] || echo "$engine $seconds $(field "$engine" voice-frames "$work/$song.txt") \
        $(field "$engine" load "$work/$song.txt")" >>"$work/$song.runs"
    done
    /usr/bin/time -f '%U %S' -o "$work/time.txt" taskset -c "$core" timidity -c "$work/timidity.cfg" \
      -EFresamp=l -EFreverb=d -EFchorus=d -EFdelay=d -p 1024 --no-polyphony-reduction -s 44100 -Or \
      -o /dev/null "$work/$song.mid" >/dev/null 2>&1
    echo "timidity-linear $(awk '{ print $1 + $2 }' "$work/time.txt") 0 0" >>"$work/$song.runs"
  done
  awk -v s="$song" '
    { if (!($1 in best) || $2 < best[$1]) best[$1] = $2; frames[$1] = $3
      if (!($1 in load) || $4 < load[$1]) load[$1] = $4; if (!seen[$1]++) order[++n] = $1 }
    END {
      k = best["kiv"]; m = best["kiv-sf2"]
      for (i = 1; i <= n; ++i) {
        e = order[i]
        if (e == "timidity-linear")
          printf "%-7s %-18s %10.3f %16s %14.2f %9.2fx %9.2fx  (kiv load + render %.3f s, kiv-sf2 %.3f s)\n", s, e,
            best[e], "(kiv)", 1e9 * best[e] / frames["kiv"], best[e] / (k + load["kiv"]),
            best[e] / (m + load["kiv-sf2"]), k + load["kiv"], m + load["kiv-sf2"]
        else
          printf "%-7s %-18s %10.3f %16d %14.2f %9.2fx %9.2fx\n", s, e, best[e], frames[e], 1e9 * best[e] / frames[e],
            best[e] / k, best[e] / m
      }
    }' "$work/$song.runs"
done

echo
echo "load of $(basename "$font") from the page cache, one thread:"
pin "$build/benchmarks/bench_load" --benchmark_filter='LoadFileFluidR3/|LoadMemoryFluidR3/' \
  --benchmark_repetitions="$repeats" 2>/dev/null | awk '/_median/ { print "  " $0 }'

# Whole processes, load included: kiv-render loading only what the song plays
# (its default), in its default model (sf2) and in the basic one, and with
# --full-load, TiMidity++ and FluidSynth's command-line
# program, each on one core writing to a tmpfs file (or /dev/null), in the
# conditions TiMidity++ renders in above: 44100 Hz 16-bit, linear
# interpolation, reverb and chorus off. Seconds are user + system CPU time, MB
# the peak resident memory; the fastest of the rounds counts, and its memory.
# FluidSynth (-ni -F, its own defaults: reverb and chorus on, 4th-order
# interpolation) stands here for its peak memory, not its speed. Songs: the
# demo and a 160 s General MIDI song of make_gm_songs.py.
if ! cmake --build "$build" --target kiv-render -j4 >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "bench_peers: kiv-render did not build" >&2
  exit 1
fi
command -v fluidsynth >/dev/null || echo "bench_peers: fluidsynth is not installed; its rows stay empty" >&2
python3 "$root/python/bench/make_gm_songs.py" "$work" 1 160 >/dev/null
cp "$work/gm000.mid" "$work/gm160.mid"
out=/dev/shm
[ -d "$out" ] && [ -w "$out" ] || out=$work
echo
echo "whole process on core $core, load included (seconds of CPU, peak resident MB):"
printf '%-7s %-22s %9s %9s\n' song program seconds peak-MB
for song in song gm160; do
  : >"$work/$song.procs"
  for ((k = 0; k < repeats; ++k)); do
    for program in kiv-render kiv-render-basic kiv-render-full-load timidity fluidsynth; do
      kivrender=("$build/kiv-render/kiv-render" -q --dry --interpolation linear)
      case $program in
      kiv-render) cmd=("${kivrender[@]}" "$font" "$work/$song.mid" "$out/kiv-bench-$$.wav") ;;
      kiv-render-basic) cmd=("${kivrender[@]}" --model basic "$font" "$work/$song.mid" "$out/kiv-bench-$$.wav") ;;
      kiv-render-full-load) cmd=("${kivrender[@]}" --full-load "$font" "$work/$song.mid" "$out/kiv-bench-$$.wav") ;;
      timidity) cmd=(timidity -c "$work/timidity.cfg" -EFresamp=l -EFreverb=d -EFchorus=d -EFdelay=d -p 1024
                     --no-polyphony-reduction -s 44100 -Or -o /dev/null "$work/$song.mid") ;;
      fluidsynth) command -v fluidsynth >/dev/null || continue
                  cmd=(fluidsynth -ni -F "$out/kiv-bench-$$.wav" "$font" "$work/$song.mid") ;;
      esac
      /usr/bin/time -f '%U %S %M' -o "$work/time.txt" taskset -c "$core" "${cmd[@]}" >/dev/null 2>&1 || continue
      echo "$program $(awk '{ print $1 + $2, $3 }' "$work/time.txt")" >>"$work/$song.procs"
    done
  done
  rm -f "$out/kiv-bench-$$.wav"
  awk -v s="$song" '
    { if (!($1 in best) || $2 < best[$1]) { best[$1] = $2; peak[$1] = $3 }; if (!seen[$1]++) order[++n] = $1 }
    END { for (i = 1; i <= n; ++i) printf "%-7s %-22s %9.3f %9.1f\n", s, order[i], best[order[i]], peak[order[i]] / 1024 }
  ' "$work/$song.procs"
done
