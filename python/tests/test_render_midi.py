"""Whole songs into arrays: exactly kiv-render's samples, the options, and bad songs."""
import os
import threading

import numpy as np
import pytest

import kiv
from conftest import DEMO_SONG, EXAMPLE_FONT, midi_file, read_wav, run_kiv_render


@pytest.mark.parametrize("options, args", [
    ({}, ["--float"]),
    ({"dtype": "int16"}, []),
    ({"layout": "mono", "rate": 22050, "gain_db": -3.5, "tail": 1.5, "max_voices": 8}, [
        "--float", "--mono", "-r", "22050", "-g", "-3.5", "--tail", "1.5", "--max-voices", "8"]),
    ({"reverb": "cathedral", "chorus": "wide", "velocity_curve": "linear"}, [
        "--float", "--reverb=cathedral", "--chorus=wide", "--linear-velocity"]),
    ({"reverb": None, "chorus": "off", "normalize": True}, ["--float", "--dry", "--normalize"]),
    ({"reverb": "off", "dtype": "int16", "normalize": True}, ["--reverb=off", "--normalize"]),
    ({"model": "basic"}, ["--float", "--model", "basic"]),
    ({"model": "sf2", "reverb": None, "chorus": None}, ["--float", "--model", "sf2", "--dry"]),
    ({"model": "basic", "velocity_curve": "linear", "layout": "mono", "dtype": "int16"}, [
        "--model", "basic", "--linear-velocity", "--mono"]),
    ({"polyphony": 6, "reverb": None, "chorus": None}, ["--float", "--polyphony", "6", "--dry"]),
    ({"interpolation": "sinc"}, ["--float", "--interpolation", "sinc"]),
    ({"model": "basic", "interpolation": "cubic", "dtype": "int16"}, ["--model", "basic", "--interpolation", "cubic"]),
    ({"interpolation": "linear", "reverb": None, "chorus": None}, ["--float", "--interpolation=linear", "--dry"]),
], ids=["float", "int16", "mono-options", "effects", "dry-normalized", "chorus-only-int16", "basic", "sf2-dry",
        "basic-linear-mono-int16", "polyphony", "sinc", "basic-cubic-int16", "linear-dry"])
def test_demo_song_equals_kiv_render_bit_for_bit(font, tmp_path, options, args):
    out = tmp_path / "demo.wav"
    run_kiv_render(*args, EXAMPLE_FONT, DEMO_SONG, str(out))
    expected = read_wav(out)
    got = font.render_midi(DEMO_SONG, **options)
    if options.get("layout") == "mono":
        expected = expected[:, 0]
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype.newbyteorder("=")
    # Compared as bit patterns: equal floats are not enough, -0.0 must stay -0.0.
    assert np.array_equal(got.view(np.uint8), np.ascontiguousarray(expected).view(np.uint8))


def test_bytes_and_path_and_threads_give_the_same_samples(font, demo_bytes):
    reference = font.render_midi(DEMO_SONG, tail=1)
    assert reference.shape[1] == 2 and reference.dtype == np.float32
    assert np.array_equal(font.render_midi(demo_bytes, tail=1), reference)
    assert np.array_equal(font.render_midi(DEMO_SONG, dtype=np.float32, tail=1), reference)
    # One Font rendering on several threads at once: each render has its own voices.
    results = [None] * 4

    def work(i):
        results[i] = font.render_midi(demo_bytes, tail=1)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, reference) for r in results)


def test_song_length_and_tail(font):
    # One note of 0.5 s at 120 bpm (480 ticks a quarter), then the release.
    song = midi_file([(0, [0x90, 60, 100]), (480, [0x80, 60, 0])])
    no_tail = font.render_midi(song, tail=0)
    assert no_tail.shape == (22050, 2)
    with_tail = font.render_midi(song, tail=5)
    assert 22050 < with_tail.shape[0] <= 22050 + 5 * 44100
    assert np.array_equal(with_tail[:22050], no_tail)
    empty = font.render_midi(midi_file([]), tail=0)
    assert empty.shape == (0, 2)


@pytest.mark.parametrize("song, message", [
    (b"", "byte 0"),
    (b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0", "byte"),
    (b"RIFF\x00\x00\x00\x00", "byte 0"),
    (midi_file([(0, [0x90, 60, 100])])[:-6], "byte"),
])
def test_bad_songs_raise_kiv_error_with_the_offset(font, song, message):
    with pytest.raises(kiv.Error, match=message):
        font.render_midi(song)


def test_bad_song_files_are_named(font, tmp_path):
    bad = tmp_path / "bad.mid"
    bad.write_bytes(b"MThd")
    with pytest.raises(kiv.Error, match="bad.mid: byte"):
        font.render_midi(bad)
    with pytest.raises(kiv.Error, match="missing.mid: cannot open"):
        font.render_midi(tmp_path / "missing.mid")


@pytest.mark.parametrize("options", [
    {"rate": 7999}, {"rate": 384001}, {"gain_db": 61}, {"gain_db": float("nan")}, {"tail": -1},
    {"tail": float("inf")}, {"max_voices": 0}, {"max_voices": 65537}, {"layout": "surround"},
    {"dtype": "float64"}, {"dtype": "int32"}, {"velocity_curve": "log"}, {"reverb": "garage"},
    {"chorus": "narrow"}, {"reverb": {"size": 1}}, {"max_duration": 0}, {"max_duration": 20000},
    {"model": "fluid"}, {"model": ""}, {"model": "SF2"}, {"polyphony": 0}, {"polyphony": 65536},
    {"interpolation": "fancy"}, {"interpolation": ""}, {"interpolation": "Cubic"}, {"interpolation": "sinc "},
])
def test_bad_options_raise_value_error(font, options):
    with pytest.raises(ValueError):
        font.render_midi(DEMO_SONG, **options)


def test_bad_argument_types_raise_type_error(font):
    for args, kwargs in [((42,), {}), ((DEMO_SONG,), {"rate": "fast"}), ((DEMO_SONG, 44100), {}),
                         ((DEMO_SONG,), {"rate": 44100.0}), ((DEMO_SONG,), {"loudness": 3}),
                         ((DEMO_SONG,), {"reverb": 3}), ((DEMO_SONG,), {"chorus": {"voices": "many"}}),
                         ((DEMO_SONG,), {"model": 1}), ((DEMO_SONG,), {"interpolation": 2}),
                         ((DEMO_SONG,), {"interpolation": None})]:
        with pytest.raises(TypeError):
            font.render_midi(*args, **kwargs)


def test_effect_settings_and_song_length_limit(font):
    # The song asks for the General MIDI reverb send (the sf2 model's starts at 0).
    song = midi_file([(0, [0xB0, 91, 40]), (0, [0xB9, 91, 40]), (0, [0x90, 60, 100]), (0, [0x99, 38, 110]),
                      (240, [0x80, 60, 0]), (240, [0x89, 38, 0])])
    hall = font.render_midi(song)
    assert np.array_equal(font.render_midi(song, reverb={}), hall)  # a dict starts from the hall
    wetter = font.render_midi(song, tail=0, reverb={"level": 1.0, "room_size": 0.9})
    assert not np.array_equal(wetter, hall[:wetter.shape[0]])
    dry = font.render_midi(song, reverb=None, chorus=None)
    assert dry.shape[0] < hall.shape[0]  # no reverb tail to ring out
    with pytest.raises(kiv.Error, match="longer than max_duration 10 s"):
        font.render_midi(DEMO_SONG, max_duration=10)


def test_the_model_is_sf2_by_default_and_each_model_sounds_its_own(font):
    song = midi_file([(0, [0xB0, 7, 90]), (0, [0x90, 60, 100]), (0, [0x91, 64, 50]), (480, [0x80, 60, 0]),
                      (480, [0x81, 64, 0])])
    default = font.render_midi(song, tail=1)
    sf2 = font.render_midi(song, tail=1, model="sf2")
    basic = font.render_midi(song, tail=1, model="basic")
    assert np.array_equal(default.view(np.uint32), sf2.view(np.uint32))
    assert not np.array_equal(sf2, basic)
    assert np.abs(sf2).max() > 0.01 and np.abs(basic).max() > 0.01


def test_interpolation_is_the_models_by_default_and_each_reads_its_own(font):
    """auto is cubic in the sf2 model and linear in the basic one; an explicit
    choice holds in either model. Notes off the samples' root keys read between
    sample points, where the three readings differ."""
    song = midi_file([(0, [0x90, 61, 100]), (0, [0x91, 66, 90]), (480, [0x80, 61, 0]), (480, [0x81, 66, 0])])

    def render(**options):
        return font.render_midi(song, tail=1, reverb=None, chorus=None, **options).view(np.uint32)

    for model, own in [("sf2", "cubic"), ("basic", "linear")]:
        by_name = {name: render(model=model, interpolation=name) for name in ["linear", "cubic", "sinc"]}
        assert np.array_equal(render(model=model), by_name[own]), model
        assert np.array_equal(render(model=model, interpolation="auto"), by_name[own]), model
        assert not np.array_equal(by_name["linear"], by_name["cubic"]), model
        assert not np.array_equal(by_name["cubic"], by_name["sinc"]), model
        assert not np.array_equal(by_name["linear"], by_name["sinc"]), model
    with pytest.raises(ValueError, match="interpolation must be 'linear', 'cubic', 'sinc' or 'auto', not 'fancy'"):
        font.render_midi(song, interpolation="fancy")


def _real_font():
    for path in ("/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2"):
        if os.path.exists(path):
            return path
    return None


@pytest.mark.parametrize("options", [{"tail": 1}, {"model": "basic", "interpolation": "sinc", "tail": 1}],
                         ids=["sf2", "basic-sinc"])
def test_render_midi_for_one_song_equals_the_full_load(font, font_bytes, demo_bytes, options):
    reference = font.render_midi(demo_bytes, **options)
    # The example font, from its path and from its bytes, in part and in full.
    for source in (EXAMPLE_FONT, font_bytes):
        assert np.array_equal(kiv.render_midi(source, DEMO_SONG, **options).view(np.uint8), reference.view(np.uint8))
        assert np.array_equal(kiv.render_midi(source, demo_bytes, full_load=True, **options), reference)
    # A GM font nobody here made, where the song plays a few of its presets.
    path = _real_font()
    if path is None:
        return
    with kiv.Font(path) as real:
        expected = real.render_midi(demo_bytes, **options)
    assert np.array_equal(kiv.render_midi(path, demo_bytes, **options).view(np.uint8), expected.view(np.uint8))


def test_render_midi_for_one_song_reports_bad_input(tmp_path, demo_bytes):
    bad = tmp_path / "bad.sf2"
    bad.write_bytes(b"RIFF\x04\x00\x00\x00sfbk")
    with pytest.raises(kiv.Error, match="not a usable SoundFont 2 file"):
        kiv.render_midi(str(bad), demo_bytes)
    with pytest.raises(kiv.Error):
        kiv.render_midi(EXAMPLE_FONT, b"not a song")
    with pytest.raises(TypeError):
        kiv.render_midi(EXAMPLE_FONT, demo_bytes, full_load="yes", no_such_option=1)
