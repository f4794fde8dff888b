"""The live synth: notes, controllers and raw MIDI bytes, against whole-song renders."""
import numpy as np
import pytest

import kiv
from conftest import midi_file

RATE = 10000  # with 10000 ticks a second (1 s a quarter, 10000 a quarter), one tick is one frame


def song_through_synth(font, steps, **options):
    """Plays (frame, message bytes) steps with the render calls a whole song
    makes: blocks of 4096 frames, cut at each event, and after the song's end
    the tail, checked for silence every 256 frames."""
    synth = font.synth(RATE, **options)
    parts, frame = [], 0

    def render_to(target):
        nonlocal frame
        while frame < target:
            n = min(target, (frame // 4096 + 1) * 4096) - frame
            parts.append(synth.render(n))
            frame += n

    for at, message in steps:
        render_to(at)
        synth.midi(bytes(message))
    end = frame
    synth.all_notes_off()
    while synth.sounding:
        render_to(end + ((frame - end) // 256 + 1) * 256)
    return np.concatenate(parts)


@pytest.mark.parametrize("options", [{}, {"reverb": None, "chorus": None}, {"reverb": "room", "gain_db": 0}],
                         ids=["effects", "dry", "room"])
def test_synth_plays_a_song_exactly_as_render_midi(font, options):
    steps = [
        (0, [0xC0, 33]), (0, [0x90, 40, 100]), (0, [0x91, 64, 90]),
        (1000, [0xE0, 0x00, 0x50]), (1500, [0xB1, 10, 20]), (1500, [0xB1, 91, 110]), (1800, [0xB0, 93, 60]),
        (2000, [0xB1, 64, 127]),
        (2500, [0x81, 64, 0]), (3000, [0x80, 40, 0]), (4000, [0xB1, 64, 0]), (4100, [0x99, 38, 127]),
        (5000, [0x89, 38, 0]),
    ]
    song = midi_file([(at, m) for at, m in steps], division=10000, tempo=1000000)
    expected = font.render_midi(song, rate=RATE, **options)
    got = song_through_synth(font, steps, **options)
    assert got.shape == expected.shape
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))


def test_calls_and_raw_bytes_are_the_same_messages(font):
    by_calls = font.synth(RATE)
    by_calls.program(80, channel=2)
    by_calls.note_on(60, 110, channel=2)
    by_calls.control_change(7, 90, channel=2)
    by_calls.pitch_bend(12000, channel=2)
    by_bytes = font.synth(RATE)
    # Running status, a SysEx and real-time bytes in between, and a message split over two calls.
    by_bytes.midi(b"\xc2\x50\xf0\x7d\x01\x02\xf7\x92\x3c")
    by_bytes.midi(b"\xf8\x6e\xb2\x07\x5a\xe2\x60\x5d")
    assert np.array_equal(by_calls.render(3000), by_bytes.render(3000))
    assert by_calls.active_voices == by_bytes.active_voices > 0


def test_note_off_release_and_reset(font):
    synth = font.synth(RATE, "mono", reverb=None, chorus=None)
    assert synth.layout == "mono" and synth.rate == RATE
    assert not np.any(synth.render(100))
    synth.note_on(60)
    block = synth.render(2000)
    assert block.shape == (2000,) and np.abs(block).max() > 0.01
    synth.note_off(60)
    for _ in range(100):
        if not synth.active_voices:
            break
        synth.render(1000)
    assert synth.active_voices == 0
    synth.note_on(60)
    synth.note_on(64)
    synth.reset()
    synth.render(1000)  # the quick release of reset is 0.01 s
    assert synth.active_voices == 0
    assert not np.any(synth.render(100))


def test_sustain_pedal_holds_note_offs(font):
    synth = font.synth(RATE, reverb=None, chorus=None)
    synth.program(16)  # the organ: a continuous loop at full sustain
    synth.control_change(64, 127)
    synth.note_on(60)
    synth.note_off(60)
    synth.render(5000)
    assert synth.active_voices > 0
    synth.control_change(64, 0)
    for _ in range(50):
        synth.render(1000)
    assert synth.active_voices == 0


def test_program_and_int16_render(font):
    synth = font.synth(RATE)
    assert synth.program(0, channel=9)        # the kit, through the drum bank
    assert synth.program(88, channel=1, bank=0)
    assert not synth.program(99)               # no such preset: the channel keeps its own
    synth.note_on(60, channel=1)
    twin = font.synth(RATE)
    twin.program(88, channel=1)
    twin.note_on(60, channel=1)
    shorts, floats = synth.render(1000, dtype="int16"), twin.render(1000)
    assert shorts.dtype == np.int16 and shorts.shape == (1000, 2)
    assert np.abs(shorts).max() > 100
    # The 16-bit values are the float mix scaled by 32767 (within one step of rounding).
    assert np.abs(shorts.astype(np.int32) - np.clip(floats * 32767.0, -32768, 32767)).max() <= 1


@pytest.mark.parametrize("call", [
    lambda s: s.note_on(128), lambda s: s.note_on(60, 128), lambda s: s.note_on(60, channel=16),
    lambda s: s.note_off(-1), lambda s: s.program(128), lambda s: s.program(0, bank=16384),
    lambda s: s.control_change(128, 0), lambda s: s.control_change(7, 128), lambda s: s.pitch_bend(16384),
    lambda s: s.render(-1), lambda s: s.render(2 ** 31), lambda s: s.render(10, dtype="uint8"),
])
def test_synth_argument_errors(font, call):
    with pytest.raises(ValueError):
        call(font.synth())


def test_synth_option_errors(font):
    for kwargs in [{"rate": 100}, {"layout": "quad"}, {"gain_db": 100}, {"max_voices": -3},
                   {"velocity_curve": "log"}, {"model": "fluid"}, {"interpolation": "fancy"}]:
        with pytest.raises(ValueError):
            font.synth(**kwargs)
    with pytest.raises(TypeError):
        font.synth().midi("not bytes")


def test_gm_reset_and_velocity_curves(font):
    lead = font.synth(RATE)
    lead.program(80)
    lead.midi(b"\xf0\x7e\x7f\x09\x01\xf7")   # GM system on: every channel back to program 0
    lead.note_on(60)
    piano = font.synth(RATE)
    piano.note_on(60)
    assert np.array_equal(lead.render(2000), piano.render(2000))

    def level(curve, velocity, model="basic"):
        synth = font.synth(RATE, velocity_curve=curve, model=model)
        synth.note_on(60, velocity)
        return np.abs(synth.render(2000)).max()

    # The velocity curve is the basic model's setting.
    assert level("sf2", 127) == level("linear", 127)
    # The same velocity layer, and the standard's curve takes 20 x log10(127 / 64) dB more off.
    assert abs(level("sf2", 64) / level("linear", 64) - 64 / 127) < 1e-4
    # The sf2 model's font applies the standard's curve itself, whatever the setting.
    assert level("sf2", 64, "sf2") == level("linear", 64, "sf2") < level("sf2", 127, "sf2")


def test_the_synth_plays_the_model_asked_for(font):
    """The model reaches the synth's font; sf2 by default. A song through a
    synth of either model is what render_midi makes of it in that model."""
    assert font.synth().model == "sf2"
    assert font.synth(model="sf2").model == "sf2"
    assert font.synth(RATE, model="basic").model == "basic"
    for bad in ["fluid", "", "Basic"]:
        with pytest.raises(ValueError, match="model must be 'sf2' or 'basic'"):
            font.synth(model=bad)
    with pytest.raises(TypeError):
        font.synth(model=0)
    steps = [(0, [0xB0, 7, 80]), (0, [0x90, 60, 100]), (0, [0xD0, 90]), (2000, [0x80, 60, 0])]
    song = midi_file(steps, division=10000, tempo=1000000)
    renders = {}
    for model in ["sf2", "basic"]:
        expected = font.render_midi(song, rate=RATE, model=model, reverb=None, chorus=None)
        got = song_through_synth(font, steps, model=model, reverb=None, chorus=None)
        assert np.array_equal(got.view(np.uint32), expected.view(np.uint32)), model
        renders[model] = got
    assert not np.array_equal(renders["sf2"], renders["basic"])


def test_the_synth_reads_samples_with_the_interpolation_asked_for(font):
    """The interpolation reaches the synth's font, auto resolved by the model;
    a song through the synth is what render_midi makes of it with that choice."""
    cases = [({}, "cubic"), ({"interpolation": "auto"}, "cubic"), ({"model": "basic"}, "linear"),
             ({"interpolation": "linear"}, "linear"), ({"interpolation": "sinc"}, "sinc"),
             ({"model": "basic", "interpolation": "cubic"}, "cubic"),
             ({"model": "basic", "interpolation": "sinc"}, "sinc")]
    steps = [(0, [0x90, 61, 100]), (0, [0x90, 66, 80]), (1500, [0x80, 61, 0]), (2000, [0x80, 66, 0])]
    song = midi_file(steps, division=10000, tempo=1000000)
    for options, used in cases:
        assert font.synth(RATE, **options).interpolation == used, options
        expected = font.render_midi(song, rate=RATE, reverb=None, chorus=None, **options)
        got = song_through_synth(font, steps, reverb=None, chorus=None, **options)
        assert np.array_equal(got.view(np.uint32), expected.view(np.uint32)), options
    for bad in ["fluid", "", "Sinc"]:
        with pytest.raises(ValueError, match="interpolation must be 'linear', 'cubic', 'sinc' or 'auto'"):
            font.synth(interpolation=bad)
    with pytest.raises(TypeError):
        font.synth(interpolation=1)
