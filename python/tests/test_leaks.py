"""Nothing grows over 1,000 cycles of loading, rendering and failing."""
import os

import kiv
from conftest import midi_file


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_no_growth_over_1000_load_and_render_cycles(font_bytes):
    song = midi_file([(0, [0x90, 60, 100]), (0, [0x99, 38, 100]), (96, [0x80, 60, 0])])

    def cycle(i):
        with kiv.Font(font_bytes) as f:
            assert f.render_midi(song, tail=0.2, dtype="int16" if i % 2 else "float32").size > 0
            synth = f.synth(22050)
            synth.note_on(64)
            synth.midi(b"\x90\x40\x00")
            synth.render(512)
        if i % 10 == 0:
            for bad_font, bad_song in [(font_bytes[:3000], song), (font_bytes, song[:20])]:
                try:
                    kiv.Font(bad_font).render_midi(bad_song)
                except kiv.Error:
                    pass
                else:
                    raise AssertionError("a damaged input was accepted")
        if i % 100 == 0:
            assert len(kiv.render_many(font_bytes, [song] * 3, workers=3, progress=False, tail=0.1)) == 3

    for i in range(100):  # the allocator and the interpreter settle first
        cycle(i)
    before = rss_bytes()
    for i in range(1000):
        cycle(i)
    grown = rss_bytes() - before
    if os.environ.get("KIV_SANITIZED") == "1":
        return  # AddressSanitizer keeps freed blocks in quarantine: the cycles still ran under its checks
    # One font record left behind per cycle would be 1,000 x 180 KB of samples.
    assert grown < 4 * 1024 * 1024, f"resident memory grew by {grown / 1e6:.1f} MB"
