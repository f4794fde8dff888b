"""SF3 fonts (SoundFont 2 with Ogg Vorbis samples), which kiv decodes at load
when it is built with SF3 support, as the test script's builds are."""
import os

import numpy as np
import pytest

import kiv
from conftest import midi_file

FLUID_MONO = "/usr/share/sounds/sf3/FluidR3Mono_GM.sf3"


@pytest.mark.skipif(not os.path.exists(FLUID_MONO), reason="FluidR3Mono_GM.sf3 is not installed")
def test_sf3_font_loads_from_a_file_and_from_bytes_and_plays():
    with open(FLUID_MONO, "rb") as f:
        data = f.read()
    song = midi_file([(0, [0x90, 60, 100]), (480, [0x80, 60, 0])])
    with kiv.Font(FLUID_MONO) as by_path, kiv.Font(data) as by_bytes:
        assert len(by_path.presets) > 100
        assert by_path.presets == by_bytes.presets
        audio = by_path.render_midi(song, tail=0.5)
        assert np.abs(audio).max() > 0.01
        assert np.array_equal(audio, by_bytes.render_midi(song, tail=0.5))
