#!/usr/bin/env bash
# A storm of notes through a font whose every note asks for a million voices
# (1000 preset zones over an instrument of 1000 zones, about 21 KB): kiv-render
# at its defaults, in both models. Prints the render speed, the voices stolen
# and the peak resident memory, beside the same font with ten notes (what the
# font's own million regions take). Not part of the test command.
#
# Usage: scripts/storm.sh [NOTES (100000)] [SECONDS (100)]
#   BUILD_DIR (environment) the Release build to use, default build-rel
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-rel}
notes=${1:-100000}
seconds=${2:-100}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target make-storm kiv-render -j"$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/make-storm" "$work/storm.sf2" "$work/storm.mid" "$notes" "$seconds"
"$build/tools/make-storm" "$work/storm.sf2" "$work/ten.mid" 10 1
echo "storm: font $(stat -c %s "$work/storm.sf2") bytes, $notes notes over $seconds s"

run() {
  local label=$1
  shift
  /usr/bin/time -f "%M" -o "$work/rss" "$build/kiv-render/kiv-render" "$@" 2>"$work/log" >/dev/null || {
    cat "$work/log" >&2
    exit 1
  }
  echo "storm: $label: $(grep -o 'wrote.*' "$work/log" | sed 's/^wrote [^:]*: //'); peak RSS $(( $(cat "$work/rss") / 1024 )) MB"
}
for model in sf2 basic; do
  run "$model, ten notes" --model "$model" "$work/storm.sf2" "$work/ten.mid" "$work/out.wav"
  run "$model, the storm" --model "$model" "$work/storm.sf2" "$work/storm.mid" "$work/out.wav"
done
