#!/usr/bin/env bash
# kiv in both synthesis models (basic and sf2) side by side with libfluidsynth,
# in one process, on the installed General MIDI fonts: every preset, the
# volume, expression and pan controllers, vibrato, the filter, envelope slopes,
# effect sends and three songs. Prints a table per measure and a summary line
# per measure, font and model ("measure font model value target pass|FAIL").
#
# Usage: scripts/compare_fluidsynth.sh [--gate | --check] [more compare_fluidsynth options]
#   --gate       what the test command checks: every measure of the sf2 model
#                (every preset, the controllers, vibrato, the filter, envelope
#                slopes, the effect sends, and the songs demo.mid and pop.mid),
#                exit 1 when one fails
#   --check      exit 1 when a target of the sf2 model fails (else the report exits 0)
#   --threads N  worker threads (default: up to 4)
#   --measures   a subset of presets,controllers,vibrato,filter,envelope,sends,songs
#   BUILD_DIR (environment) the Release build to use, default build-peer
#
# Songs: kiv/examples/demo.mid and scripts/gm_songs.py's pop.mid and dense.mid
# (30 s of each). dense.mid strikes keys again while their last note still
# sounds, where FluidSynth's note-off ends every note of the key and kiv's the
# oldest one: its levels measure that difference as much as the models.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-peer}

if ! pkg-config --exists fluidsynth; then
  echo "compare_fluidsynth: libfluidsynth is not installed (Debian: libfluidsynth-dev)" >&2
  exit 1
fi

fonts=()
for font in /usr/share/sounds/sf2/FluidR3_GM.sf2 /usr/share/sounds/sf2/TimGM6mb.sf2 \
            /usr/share/sounds/sf3/MuseScore_General_Lite.sf3; do
  if [ -f "$font" ]; then
    fonts+=(--font "$font")
  else
    echo "compare_fluidsynth: skipping $font: not installed" >&2
  fi
done
if [ ${#fonts[@]} -eq 0 ]; then
  echo "compare_fluidsynth: no General MIDI font is installed (fluid-soundfont-gm, timgm6mb-soundfont," \
       "musescore-general-soundfont-small); only the test-font measures run" >&2
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=ON &&
       cmake --build "$build" --target compare_fluidsynth -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "compare_fluidsynth: the Release build failed" >&2
  exit 1
fi
program=$build/tests/peer/compare_fluidsynth
if [ ! -x "$program" ]; then
  grep -i "compare_fluidsynth" "$log" >&2 || true
  echo "compare_fluidsynth: the program was not built (it needs libfluidsynth, kiv_midi and CLI11)" >&2
  exit 1
fi

songs=(--song "$root/kiv/examples/demo.mid")
extra=(pop dense)
if [ "${1:-}" = "--gate" ]; then
  shift
  extra=(pop)
  set -- --check --measures presets,controllers,vibrato,filter,envelope,sends,songs "$@"
fi
for song in "${extra[@]}"; do
  [ -f "$build/tests/peer/songs/$song.mid" ] && songs+=(--song "$build/tests/peer/songs/$song.mid")
done

"$program" "${fonts[@]}" "${songs[@]}" "$@"
