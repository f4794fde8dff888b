"""Shared fixtures: the example files, the tools the test script built, and
songs written with the benchmark's MIDI writer."""
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
from make_gm_songs import track  # noqa: E402  (the benchmark's MIDI writer)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE_FONT = os.path.join(ROOT, "kiv", "examples", "velmora-subset.sf2")
DEMO_SONG = os.path.join(ROOT, "kiv", "examples", "demo.mid")


def tool(variable):
    """A tool built beside the module, named by an environment variable the test script sets."""
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{variable} does not name a built tool")
    return path


@pytest.fixture(scope="session")
def font_bytes():
    with open(EXAMPLE_FONT, "rb") as f:
        return f.read()


@pytest.fixture(scope="session")
def demo_bytes():
    with open(DEMO_SONG, "rb") as f:
        return f.read()


@pytest.fixture(scope="session")
def font():
    import kiv

    with kiv.Font(EXAMPLE_FONT) as f:
        yield f


def midi_file(events, division=480, tempo=None):
    """One-track format-0 file. events: (tick, bytes) in any order; stable by tick."""
    head = [(0, [0xFF, 0x51, 3, *tempo.to_bytes(3, "big")])] if tempo is not None else []
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, division) + track(head + list(events))


def read_wav(path):
    """The samples of a WAV file written by kiv-render: int16 or float32, shape (frames, channels)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        chunk = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", chunk[:16])
        elif cid == b"data":
            samples = chunk
        pos += 8 + size + (size & 1)
    tag, channels, _, _, _, bits = fmt
    dtype = "<f4" if tag == 3 or (tag == 0xFFFE and bits == 32) else "<i2"
    return np.frombuffer(samples, dtype).reshape(-1, channels)


def run_kiv_render(*args):
    result = subprocess.run([tool("KIV_RENDER"), "-q", *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
