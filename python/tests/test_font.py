"""Loading fonts: sources, presets, closing, and the errors of bad files and bad arguments."""
import pathlib

import numpy as np
import pytest

import kiv
from conftest import DEMO_SONG, EXAMPLE_FONT, midi_file

SHORT_SONG = midi_file([(0, [0x90, 60, 100]), (0, [0x99, 38, 110]), (240, [0x80, 60, 0]), (240, [0x89, 38, 0])])

EXPECTED_PRESETS = [
    (0, 0, "Velmora Piano"),
    (0, 16, "Velmora Organ"),
    (0, 33, "Velmora Bass"),
    (0, 80, "Velmora Lead"),
    (0, 88, "Velmora Pad \u00e9"),  # the name's byte 0xE9, one character
    (128, 0, "Velmora Kit"),
]


@pytest.mark.parametrize("make_source", [
    lambda b: EXAMPLE_FONT,
    lambda b: pathlib.Path(EXAMPLE_FONT),
    lambda b: b,
    lambda b: bytearray(b),
    lambda b: memoryview(b),
    lambda b: np.frombuffer(b, np.uint8),
], ids=["str", "pathlike", "bytes", "bytearray", "memoryview", "ndarray"])
def test_every_source_loads_the_same_font(make_source, font_bytes):
    with kiv.Font(make_source(font_bytes)) as f:
        assert f.presets == EXPECTED_PRESETS
        song = f.render_midi(SHORT_SONG)
    with kiv.Font(EXAMPLE_FONT) as reference:
        assert np.array_equal(song, reference.render_midi(SHORT_SONG))


def test_close_and_context_manager(font_bytes):
    f = kiv.Font(font_bytes)
    synth = f.synth()
    with f as entered:
        assert entered is f and not f.closed
    assert f.closed
    f.close()  # harmless twice
    assert "closed" in repr(f)
    with pytest.raises(kiv.Error, match="closed"):
        f.presets
    with pytest.raises(kiv.Error, match="closed"):
        f.render_midi(DEMO_SONG)
    with pytest.raises(kiv.Error, match="closed"):
        f.synth()
    # A synth made before keeps the samples it plays alive.
    synth.note_on(60)
    assert np.abs(synth.render(4410)).max() > 0.01


def test_font_errors_name_the_file(tmp_path, font_bytes):
    missing = tmp_path / "missing.sf2"
    cases = [
        (str(missing), "missing.sf2: cannot open"),
        (str(tmp_path), "not a regular file"),
        (b"", "<font bytes>: not a usable SoundFont 2 file"),
        (b"RIFF\x04\x00\x00\x00sfbk", "not a usable"),
        (font_bytes[:len(font_bytes) // 2], "not a usable"),   # truncated: no hydra
        (b"RIFF" + font_bytes[4:8] + b"WAVE" + font_bytes[12:], "not a usable"),
    ]
    for source, message in cases:
        with pytest.raises(kiv.Error, match=message.replace("<", ".").replace(">", ".")):
            kiv.Font(source)
    damaged = tmp_path / "damaged.sf2"
    damaged.write_bytes(font_bytes[:100])
    with pytest.raises(kiv.Error, match="damaged.sf2: not a usable SoundFont 2 file"):
        kiv.Font(damaged)


def test_font_argument_errors():
    with pytest.raises(TypeError):
        kiv.Font(42)
    with pytest.raises(TypeError):
        kiv.Font(None)
    with pytest.raises(ValueError, match="NUL"):
        kiv.Font("a\0b.sf2")
    with pytest.raises(ValueError, match="contiguous"):
        kiv.Font(memoryview(bytes(64))[::2])
    assert issubclass(kiv.Error, Exception)
