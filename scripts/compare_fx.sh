#!/usr/bin/env bash
# A listening aid for the effects: renders one song with kiv-render (reverb and
# chorus at their defaults) and with FluidSynth (its reverb and chorus on), and
# writes both WAVs, a spectrogram PNG of each and a dry kiv-render WAV for
# reference, then prints each file's peak and RMS level.
#
# Usage: scripts/compare_fx.sh [SONG.mid] [FONT.sf2] [OUTDIR]
#   SONG     default kiv/examples/demo.mid
#   FONT     default /usr/share/sounds/sf2/FluidR3_GM.sf2
#   OUTDIR   default compare_fx (in the current folder)
#   BUILD_DIR (environment) the Release build to use, default build-release
#   KIV_FX_ARGS (environment) effect options for kiv-render, e.g. "--reverb=room"
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
song=${1:-$root/kiv/examples/demo.mid}
font=${2:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
out=${3:-compare_fx}
build=${BUILD_DIR:-$root/build-release}

[ -f "$song" ] || { echo "compare_fx: no song at $song" >&2; exit 1; }
[ -f "$font" ] || { echo "compare_fx: no font at $font" >&2; exit 1; }
for tool in fluidsynth sox; do
  command -v "$tool" >/dev/null || { echo "compare_fx: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$out"

if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF &&
       cmake --build "$build" --target kiv-render -j4; } >"$out/build.log" 2>&1; then
  cat "$out/build.log" >&2
  echo "compare_fx: the Release build failed" >&2
  exit 1
fi
render=$build/kiv-render/kiv-render

# shellcheck disable=SC2086 # KIV_FX_ARGS is a list of options
"$render" -q ${KIV_FX_ARGS:-} "$font" "$song" "$out/kiv_fx.wav"
"$render" -q --dry "$font" "$song" "$out/kiv_dry.wav"
fluidsynth -ni -q -F "$out/fluidsynth_fx.wav" -r 44100 -R 1 -C 1 "$font" "$song" >"$out/fluidsynth.log" 2>&1

for name in kiv_fx kiv_dry fluidsynth_fx; do
  sox "$out/$name.wav" -n remix - spectrogram -x 1200 -y 513 -z 100 -t "$name: $(basename "$song")" \
    -o "$out/$name.png"
done

printf '%-16s %10s %10s %10s\n' file seconds "peak dBFS" "RMS dBFS"
for name in kiv_fx kiv_dry fluidsynth_fx; do
  stats=$(sox "$out/$name.wav" -n stats 2>&1)
  printf '%-16s %10s %10s %10s\n' "$name.wav" \
    "$(sox --i -D "$out/$name.wav")" \
    "$(awk '/^Pk lev dB/ { print $4 }' <<<"$stats")" \
    "$(awk '/^RMS lev dB/ { print $4 }' <<<"$stats")"
done
echo "compare_fx: WAVs and spectrograms are in $out/"
