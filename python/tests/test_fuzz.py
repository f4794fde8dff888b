"""Hundreds of damaged fonts and songs through the Python API: each gives
kiv.Error or a valid result, never a crash."""
import os
import random
import subprocess

import numpy as np
import pytest

import kiv
from conftest import DEMO_SONG, midi_file, tool

# More cases and other seeds for a long soak run: KIV_FUZZ_CASES=20000 KIV_FUZZ_SEED=7.
CASES = int(os.environ.get("KIV_FUZZ_CASES", "300"))
SEED = int(os.environ.get("KIV_FUZZ_SEED", "0"))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """The fuzzers' seed corpus: damaged fonts and songs, made by the project's own tool."""
    where = tmp_path_factory.mktemp("corpus")
    subprocess.run([tool("KIV_FUZZ_CORPUS_TOOL"), str(where)], check=True, capture_output=True)

    def files(name):
        folder = where / name
        return [p.read_bytes() for p in sorted(folder.iterdir())]

    return files("fuzz_load_memory"), files("fuzz_midi")


def mutants(intact, seeds, count, seed):
    """Byte flips, truncations, repeats and splices of an intact file (half of
    them) and of the seeds, the same every run."""
    rng = random.Random(seed)
    seeds = seeds + [intact]
    out = []
    while len(out) < count:
        data = bytearray(intact if rng.randrange(2) else rng.choice(seeds))
        kind = rng.randrange(4)
        if kind == 0 and data:
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind == 1:
            data = data[:rng.randrange(len(data) + 1)]
        elif kind == 2 and data:
            at = rng.randrange(len(data))
            data[at:at] = data[at:at + rng.randint(1, 64)] * rng.randint(1, 4)
        else:
            other = rng.choice(seeds)
            data = data[:rng.randrange(len(data) + 1)] + other[rng.randrange(len(other) + 1):]
        out.append(bytes(data))
    return out


def check_audio(audio, channels=2):
    assert isinstance(audio, np.ndarray) and audio.dtype == np.float32
    assert audio.ndim == (2 if channels == 2 else 1)
    assert np.all(np.isfinite(audio))


def test_damaged_fonts(corpus, font_bytes):
    fonts, _ = corpus
    song = midi_file([(0, [0xC0, 0]), (0, [0x90, 60, 100]), (0, [0x99, 38, 100]), (60, [0x80, 60, 0])])
    cases = fonts + mutants(font_bytes, fonts, CASES, seed=14 + SEED)
    loaded = 0
    for data in cases:
        try:
            f = kiv.Font(data)
        except kiv.Error:
            continue
        loaded += 1
        with f:
            check_audio(f.render_midi(song, tail=0.5, rate=8000))
            synth = f.synth(8000, "mono")
            synth.midi(b"\x90\x40\x7f\xb0\x07\x40")
            check_audio(synth.render(256), channels=1)
    assert loaded > 20  # the corpus holds intact fonts and fonts that play safely


def test_damaged_songs(corpus, font):
    _, midis = corpus
    with open(DEMO_SONG, "rb") as f:
        demo = f.read()
    cases = midis + mutants(demo, midis, CASES, seed=41 + SEED)
    # Through render_many, with the workers the test machine has, and errors kept.
    results = kiv.render_many(font, cases, workers=4, rate=8000, layout="mono", tail=0.5,
                              max_voices=64, progress=False, skip_errors=True)
    played = 0
    for data, audio in zip(cases, results):
        if audio is None:
            with pytest.raises(kiv.Error):
                font.render_midi(data, rate=8000, layout="mono", tail=0.5, max_voices=64)
        else:
            check_audio(audio, channels=1)
            played += 1
    assert played > 20
    # Raw bytes into a live synth: anything goes.
    synth = font.synth(8000)
    for data in cases[:200]:
        synth.midi(data)
        check_audio(synth.render(64))
