"""File names in every form Python has for them (str, bytes, os.PathLike), also
names that are not UTF-8: fonts, songs and output files open with exactly the
bytes the name stands for, and errors show such names."""
import os
import pathlib
from types import SimpleNamespace

import numpy as np
import pytest

import kiv
from conftest import midi_file, read_wav

SONG = midi_file([(0, [0x90, 60, 100]), (0, [0x99, 38, 110]), (240, [0x80, 60, 0]), (240, [0x89, 38, 0])])


class FsPath:
    """A caller's own os.PathLike, whose __fspath__ gives whatever it holds."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# Each makes one form of a file name from its bytes. Bytes themselves are a
# name only for output folders: a font or song given as bytes is the file's
# contents.
FORMS = {
    "str": os.fsdecode,  # surrogate escapes where the bytes are not UTF-8
    "pathlib": lambda b: pathlib.Path(os.fsdecode(b)),
    "pathlike-str": lambda b: FsPath(os.fsdecode(b)),
    "pathlike-bytes": FsPath,
    "bytes": lambda b: b,
}
INPUT_FORMS = [form for form in FORMS if form != "bytes"]


@pytest.fixture
def odd(tmp_path, font_bytes):
    """A folder holding a font and a song, every name with the byte 0xFF, which no UTF-8 text has."""
    folder = os.path.join(os.fsencode(tmp_path), b"d\xff")
    os.mkdir(folder)
    files = SimpleNamespace(folder=folder, font=os.path.join(folder, b"f\xff.sf2"),
                            song=os.path.join(folder, b"s\xff.mid"))
    for path, data in [(files.font, font_bytes), (files.song, SONG)]:
        with open(path, "wb") as f:
            f.write(data)
    return files


@pytest.mark.parametrize("form", INPUT_FORMS)
def test_fonts_and_songs_open_from_every_form_of_name(form, odd, font):
    name = FORMS[form]
    expected = font.render_midi(SONG, tail=0)
    with kiv.Font(name(odd.font)) as f:
        assert f.presets == font.presets
        assert f.name == os.fsdecode(odd.font)
        assert repr(f) == f"<kiv.Font {os.fsdecode(odd.font)!r}, {len(font.presets)} presets>"
        assert np.array_equal(f.render_midi(name(odd.song), tail=0), expected)
    many = kiv.render_many(name(odd.font), [name(odd.song), name(odd.song)], workers=2, progress=False, tail=0)
    assert all(np.array_equal(m, expected) for m in many)


@pytest.mark.parametrize("form", FORMS)
def test_render_many_writes_to_every_form_of_name(form, odd, font):
    out = os.path.join(odd.folder, b"out\xfe")
    song = FsPath(odd.song) if form == "bytes" else FORMS[form](odd.song)
    for format in ("wav", "npy"):
        written = kiv.render_many(font, [song], FORMS[form](out), format=format, progress=False, tail=0)
        target = os.path.join(out, b"s\xff." + format.encode())
        assert written == [os.fsdecode(target)]
    assert sorted(os.listdir(out)) == [b"s\xff.npy", b"s\xff.wav"]
    expected = font.render_midi(SONG, tail=0)
    assert np.array_equal(read_wav(os.path.join(out, b"s\xff.wav")), expected)
    assert np.array_equal(np.load(os.path.join(out, b"s\xff.npy")), expected)


@pytest.mark.parametrize("stem", [b"x\xff", "\u00e9".encode()], ids=["not-utf8", "utf8"])
def test_errors_show_the_name_as_os_fsdecode_does(stem, tmp_path, font):
    folder = os.fsencode(tmp_path)
    missing_font, missing_song, bad_song, song, out = (
        os.path.join(folder, stem + suffix) for suffix in (b".sf2", b".mid", b".bad.mid", b".ok.mid", b".out"))
    with open(bad_song, "wb") as f:
        f.write(b"MThd")
    with open(song, "wb") as f:
        f.write(SONG)
    os.makedirs(os.path.join(out, stem + b".ok.wav"))  # a folder where the file should go
    cases = [
        (lambda: kiv.Font(os.fsdecode(missing_font)), missing_font, "cannot open"),
        (lambda: font.render_midi(FsPath(missing_song)), missing_song, "cannot open"),
        (lambda: font.render_midi(os.fsdecode(bad_song)), bad_song, "byte"),
        (lambda: kiv.render_many(FsPath(missing_font), [SONG], progress=False), missing_font, "cannot open"),
        (lambda: kiv.render_many(font, [SONG, FsPath(bad_song)], progress=False), bad_song, "byte"),
        (lambda: kiv.render_many(font, [FsPath(song)], out, progress=False),
         os.path.join(out, stem + b".ok.wav"), "cannot write"),
    ]
    for call, path, message in cases:
        with pytest.raises(kiv.Error) as raised:
            call()
        assert str(raised.value).startswith(f"{os.fsdecode(path)}: {message}")
    assert sorted(os.listdir(out)) == [stem + b".ok.wav"]  # and no partial file


@pytest.mark.parametrize("call, message", [
    (lambda font: kiv.Font(42), r"^font: .*not int"),
    (lambda font: kiv.Font(FsPath(42)), r"^font: .*int"),
    (lambda font: font.render_midi(42), r"^midi: .*not int"),
    (lambda font: font.render_midi(FsPath(None)), r"^midi: .*NoneType"),
    (lambda font: kiv.render_many(42, [SONG], progress=False), r"^font: .*not int"),
    (lambda font: kiv.render_many(font, [SONG, 42], progress=False), r"^midis\[1\]: .*not int"),
    (lambda font: kiv.render_many(font, [SONG], 42, progress=False), r"^out_dir: .*not int"),
    (lambda font: kiv.render_many(font, [SONG], FsPath(4.2), progress=False), r"^out_dir: .*float"),
], ids=["font", "font-fspath", "midi", "midi-fspath", "render_many-font", "render_many-midis", "out_dir",
        "out_dir-fspath"])
def test_a_wrong_type_of_name_raises_type_error_naming_the_argument(call, message, font):
    with pytest.raises(TypeError, match=message):
        call(font)
