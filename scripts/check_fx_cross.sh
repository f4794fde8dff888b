#!/usr/bin/env bash
# Checks that the effects give the same bits on another processor: builds one
# small program that renders the example font through the reverb and chorus
# (six channels at different sends, notes starting and ending) and prints a
# hash of every float value, natively (x86-64 with the AVX2 lane kernels, on a
# processor that has AVX2) and for aarch64 (run under qemu-user), and compares
# the two hashes. Needs g++-aarch64-linux-gnu and qemu-user.
#
# Usage: scripts/check_fx_cross.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  command -v "$tool" >/dev/null || { echo "check_fx_cross: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/fingerprint.cpp" <<'PROGRAM'
#include "kiv/kiv_effects.h"
#include <cstdio>
#include <cstring>
#include <vector>
int main(int argc, char **argv) {
    kiv *f = argc > 1 ? kiv_load_filename(argv[1]) : nullptr;
    if (!f) return 1;
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, 44100, -6.0f);
    kiv_effects *fx = kiv_effects_create(44100);
    kiv_reverb_settings reverb;
    kiv_reverb_preset("hall", &reverb);
    kiv_effects_set_reverb(fx, &reverb);
    kiv_chorus_settings chorus;
    kiv_chorus_preset("wide", &chorus);
    kiv_effects_set_chorus(fx, &chorus);
    for (int ch = 0; ch < 6; ++ch) {
        kiv_channel_set_presetnumber(f, ch, ch % kiv_get_presetcount(f), 0);
        kiv_effects_midi_control(fx, ch, 91, 20 * ch);
        kiv_effects_midi_control(fx, ch, 93, 127 - 20 * ch);
    }
    std::vector<float> block(2 * 1000);
    unsigned long long hash = 1469598103934665603ull;
    for (int i = 0; i < 300; ++i) {
        if (i % 20 == 0)
            for (int ch = 0; ch < 6; ++ch) kiv_channel_note_on(f, ch, 48 + ch * 5 + (i / 20) % 7, 0.9f);
        if (i % 20 == 12)
            for (int ch = 0; ch < 6; ++ch) kiv_channel_note_off_all(f, ch);
        kiv_effects_render_float(fx, f, block.data(), 1000, 0);
        for (float x : block) {
            unsigned bits;
            std::memcpy(&bits, &x, sizeof bits);
            hash = (hash ^ bits) * 1099511628211ull;
        }
    }
    std::printf("%016llx\n", hash);
    kiv_effects_free(fx);
    kiv_close(f);
    return 0;
}
PROGRAM

sources=("$work/fingerprint.cpp")
for s in "$root"/kiv/src/*/*.cpp "$root"/kiv-midi/src/*.cpp; do
  case "$s" in */simd/*) continue ;; esac
  case "$s" in *smf_writer.cpp) continue ;; esac
  sources+=("$s")
done
flags=(-std=c++17 -O2 -ffp-contract=off -fno-fast-math -static -DKIV_WITH_SF3=0
       -I "$root" -I "$root/kiv-midi/include" -I "$root/kiv/src" -I "$root/kiv-midi/src")
# Natively with the AVX2 lane kernels, as the CMake build has them.
g++ "${flags[@]}" -mavx2 -c "$root/kiv/src/simd/voice_lanes_avx2.cpp" -o "$work/lanes.o"
g++ "${flags[@]}" -DKIV_HAVE_AVX2_LANES "${sources[@]}" "$work/lanes.o" -o "$work/native" &
aarch64-linux-gnu-g++ "${flags[@]}" "${sources[@]}" -o "$work/aarch64" &
wait %1 && wait %2
font=$root/kiv/examples/velmora-subset.sf2
native=$("$work/native" "$font")
arm=$(qemu-aarch64 "$work/aarch64" "$font")
echo "x86-64:  $native"
echo "aarch64: $arm"
if [ "$native" != "$arm" ]; then
  echo "check_fx_cross: the two renders differ" >&2
  exit 1
fi
echo "check_fx_cross: the same bits"
