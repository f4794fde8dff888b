"""Many songs on worker threads: the same arrays as one at a time, files, errors, progress."""
import numpy as np
import pytest

import kiv
from conftest import DEMO_SONG, EXAMPLE_FONT, midi_file, read_wav


def songs():
    """A few short songs of different lengths and presets, as bytes."""
    out = []
    for i in range(6):
        events = [(0, [0xC0 | (i % 3), [0, 33, 80][i % 3]])]
        for n in range(4 + i):
            events += [(n * 120, [0x90 | (i % 3), 48 + 5 * n, 100]), (n * 120 + 200, [0x80 | (i % 3), 48 + 5 * n, 0])]
        out.append(midi_file(events))
    return out


@pytest.mark.parametrize("workers, model", [(1, None), (3, None), (16, None), (3, "basic"), (3, "sf2")])
def test_render_many_equals_one_at_a_time(font, workers, model):
    inputs = songs() + [DEMO_SONG]
    options = {"tail": 2} if model is None else {"tail": 2, "model": model}
    shared = font._shared_checksum()
    expected = [font.render_midi(s, **options) for s in inputs]
    got = kiv.render_many(font, inputs, workers=workers, progress=False, **options)
    # The workers only read the font's presets, regions and samples.
    assert font._shared_checksum() == shared
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.shape == e.shape and np.array_equal(g.view(np.uint32), e.view(np.uint32))
    if model == "basic":
        assert not np.array_equal(got[-1], font.render_midi(DEMO_SONG, tail=2))


@pytest.mark.parametrize("options", [{"interpolation": "sinc"}, {"model": "basic", "interpolation": "cubic"}])
def test_render_many_takes_the_interpolation(font, options):
    inputs = songs()[:3]
    expected = [font.render_midi(s, tail=1, **options) for s in inputs]
    got = kiv.render_many(font, inputs, workers=2, progress=False, tail=1, **options)
    for g, e in zip(got, expected):
        assert g.shape == e.shape and np.array_equal(g.view(np.uint32), e.view(np.uint32))
    assert not np.array_equal(got[0], font.render_midi(inputs[0], tail=1, model=options.get("model", "sf2")))


def test_render_many_writes_files(tmp_path, font):
    paths = []
    for i, song in enumerate(songs()[:3]):
        p = tmp_path / f"song{i}.mid"
        p.write_bytes(song)
        paths.append(p)
    wav = kiv.render_many(EXAMPLE_FONT, paths, tmp_path / "wav", workers=2, progress=False)
    npy = kiv.render_many(EXAMPLE_FONT, paths, tmp_path / "npy", format="npy", dtype="int16", layout="mono",
                          workers=2, progress=False)
    assert wav == [str(tmp_path / "wav" / f"song{i}.wav") for i in range(3)]
    for i, p in enumerate(paths):
        assert np.array_equal(read_wav(wav[i]), font.render_midi(p))
        assert np.array_equal(np.load(npy[i]), font.render_midi(p, dtype="int16", layout="mono"))
    assert sorted(x.name for x in (tmp_path / "wav").iterdir()) == ["song0.wav", "song1.wav", "song2.wav"]
    named = kiv.render_many(font, songs()[:2], tmp_path / "bytes", progress=False)
    assert named == [str(tmp_path / "bytes" / "000000.wav"), str(tmp_path / "bytes" / "000001.wav")]


def test_render_many_errors(tmp_path, font):
    bad = tmp_path / "bad.mid"
    bad.write_bytes(b"MThd\x00")
    inputs = songs()[:2] + [bad] + songs()[2:4]
    with pytest.raises(kiv.Error, match="bad.mid: byte"):
        kiv.render_many(font, inputs, workers=2, progress=False)
    got = kiv.render_many(font, inputs, workers=2, progress=False, skip_errors=True)
    assert got[2] is None and all(isinstance(g, np.ndarray) for i, g in enumerate(got) if i != 2)
    written = kiv.render_many(font, inputs, tmp_path / "out", progress=False, skip_errors=True)
    assert written[2] is None
    assert sorted(x.name for x in (tmp_path / "out").iterdir()) == sorted(
        ["000000.wav", "000001.wav", "000003.wav", "000004.wav"])  # no partial file of the bad song
    with pytest.raises(kiv.Error, match="missing.sf2"):
        kiv.render_many(tmp_path / "missing.sf2", songs(), progress=False)
    with pytest.raises(ValueError, match="both be written"):
        kiv.render_many(font, [DEMO_SONG, DEMO_SONG], tmp_path / "twice", progress=False)
    for kwargs in [{"workers": 0}, {"format": "mp3"}, {"rate": 1}, {"model": "fluid"}, {"interpolation": "fluid"}]:
        with pytest.raises(ValueError):
            kiv.render_many(font, songs(), **kwargs, progress=False)
    with pytest.raises(TypeError):
        kiv.render_many(font, [42], progress=False)


def test_progress_reports_reach_the_total(font, capsys):
    seen = []
    kiv.render_many(font, songs(), workers=2, progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (6, 6) and all(t == 6 for _, t in seen)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    kiv.render_many(font, songs()[:2], workers=1, progress=True)
    err = capsys.readouterr().err
    try:
        import tqdm  # noqa: F401  (draws a bar of its own)
    except ImportError:
        assert err.endswith("2/2 songs\n") or "] 2/2 songs" in err


def test_an_exception_in_progress_stops_the_workers(tmp_path, font):
    calls = []

    def interrupt(done, total):
        calls.append(done)
        raise KeyboardInterrupt

    many = songs() * 8
    with pytest.raises(KeyboardInterrupt):
        kiv.render_many(font, many, tmp_path, workers=2, progress=interrupt)
    assert len(calls) == 1
    names = [p.name for p in tmp_path.iterdir()]
    assert len(names) < len(many) and not any(n.endswith(".part") for n in names)
