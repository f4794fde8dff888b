"""Type stubs of kiv's compiled module; the package kiv re-exports these."""
import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Source = Union[str, os.PathLike[str], os.PathLike[bytes], bytes, bytearray, memoryview]
_PathName = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_DType = Union[str, type, np.dtype]
_Reverb = Union[None, str, Dict[str, float]]
_Chorus = Union[None, str, Dict[str, float]]

class Error(Exception):
    """A font or song that cannot be loaded or rendered. The message names the file."""

class Font:
    """A SoundFont 2 font, loaded once and shared by every render made from it."""

    def __init__(self, source: _Source) -> None: ...
    @property
    def presets(self) -> List[Tuple[int, int, str]]:
        """The presets as (bank, program, name), sorted by bank, then program."""
    @property
    def name(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def _shared_checksum(self) -> int: ...
    def __enter__(self) -> "Font": ...
    def __exit__(self, *args: object) -> None: ...
    def render_midi(
        self,
        midi: _Source,
        *,
        rate: int = 44100,
        layout: str = "stereo",
        dtype: _DType = "float32",
        gain_db: float = -6.0,
        reverb: _Reverb = "hall",
        chorus: _Chorus = "default",
        tail: float = 10.0,
        polyphony: int = 1024,
        max_voices: Optional[int] = None,
        velocity_curve: str = "sf2",
        model: str = "sf2",
        interpolation: str = "auto",
        normalize: bool = False,
        max_duration: float = 3600.0,
    ) -> npt.NDArray[Union[np.float32, np.int16]]:
        """A whole song as an array: (frames, 2) in stereo, (frames,) in mono."""
    def synth(
        self,
        rate: int = 44100,
        layout: str = "stereo",
        *,
        gain_db: float = -6.0,
        reverb: _Reverb = "hall",
        chorus: _Chorus = "default",
        polyphony: int = 1024,
        max_voices: Optional[int] = None,
        velocity_curve: str = "sf2",
        model: str = "sf2",
        interpolation: str = "auto",
    ) -> "Synth": ...

class Synth:
    """A live synthesizer over a Font with 16 MIDI channels."""

    def note_on(self, key: int, velocity: int = 100, channel: int = 0) -> None: ...
    def note_off(self, key: int, channel: int = 0) -> None: ...
    def program(self, program: int, channel: int = 0, bank: Optional[int] = None) -> bool: ...
    def control_change(self, controller: int, value: int, channel: int = 0) -> None: ...
    def pitch_bend(self, value: int, channel: int = 0) -> None: ...
    def midi(self, data: Union[bytes, bytearray, memoryview]) -> None: ...
    def all_notes_off(self) -> None: ...
    def reset(self) -> None: ...
    @property
    def active_voices(self) -> int: ...
    @property
    def sounding(self) -> bool: ...
    @property
    def rate(self) -> int: ...
    @property
    def layout(self) -> str: ...
    @property
    def model(self) -> str:
        """The synthesis model the synth plays: 'sf2' or 'basic'."""
    @property
    def interpolation(self) -> str:
        """The interpolation the synth's notes take: 'linear', 'cubic' or 'sinc'."""
    def render(self, frames: int, dtype: _DType = "float32") -> npt.NDArray[Union[np.float32, np.int16]]: ...

def render_midi(
    font: _Source,
    midi: _Source,
    *,
    full_load: bool = False,
    rate: int = 44100,
    layout: str = "stereo",
    dtype: _DType = "float32",
    gain_db: float = -6.0,
    reverb: _Reverb = "hall",
    chorus: _Chorus = "default",
    tail: float = 10.0,
    polyphony: int = 1024,
    max_voices: Optional[int] = None,
    velocity_curve: str = "sf2",
    model: str = "sf2",
    interpolation: str = "auto",
    normalize: bool = False,
    max_duration: float = 3600.0,
) -> npt.NDArray[Union[np.float32, np.int16]]:
    """Font(font).render_midi(midi, ...) for one song, loading only what the song plays (unless full_load)."""

def _render_many(
    font: Font,
    midis: Sequence[_Source],
    out_paths: Optional[Sequence[_PathName]],
    workers: int,
    format: str,
    skip_errors: bool,
    progress: Optional[Callable[[int, int], None]],
    **options: Any,
) -> list: ...

def _fsencode(path: _PathName, what: str) -> bytes: ...
