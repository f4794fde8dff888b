#!/usr/bin/env bash
# Measures the peak level of General MIDI songs rendered by kiv-render at a
# gain of 0 dB without effects, with the standard velocity curve and with the
# linear one, side by side with FluidSynth at its defaults, through FluidR3_GM
# and TimGM6mb.
# kiv-render's default gain comes from this table (see the README).
#   bash scripts/measure_headroom.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
if [ ! -x "$build/kiv-render/kiv-render" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 >/dev/null
fi
render="$build/kiv-render/kiv-render"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 scripts/gm_songs.py "$work"
"$build/kiv-render/make-bench-song" "$work/bench.mid" 60
cp kiv/examples/demo.mid "$work/demo.mid"

peak_of() { # the peak of a sound file in dBFS, by sox
  sox "$1" -n stat 2>&1 | awk '/Maximum amplitude/{m=$3} /Minimum amplitude/{n=-$3}
    END{if(n>m)m=n; if(m>0) printf "%+.1f", 20*log(m)/log(10); else printf "-inf"}'
}
kiv_peak() { "$render" "$@" 2>&1 | grep -o 'peak [-+0-9.inf]* dBFS' | head -1 | awk '{print $2}'; }

printf '%-12s %-10s %14s %14s %12s\n' font song "kiv (curve)" "kiv (linear)" fluidsynth
for font in /usr/share/sounds/sf2/FluidR3_GM.sf2 /usr/share/sounds/sf2/TimGM6mb.sf2; do
  [ -f "$font" ] || continue
  for song in pop piano orchestra dense bench demo; do
    curve=$(kiv_peak -g 0 --dry --float "$font" "$work/$song.mid" "$work/k.wav")
    linear=$(kiv_peak -g 0 --dry --float --linear-velocity "$font" "$work/$song.mid" "$work/k.wav")
    fluid=-
    if command -v fluidsynth >/dev/null; then
      fluidsynth -ni -q -F "$work/f.wav" -r 44100 -o synth.cpu-cores=1 "$font" "$work/$song.mid" >/dev/null 2>&1
      fluid=$(peak_of "$work/f.wav")
    fi
    printf '%-12s %-10s %14s %14s %12s\n' "$(basename "$font" .sf2)" "$song" "$curve" "$linear" "$fluid"
  done
done
