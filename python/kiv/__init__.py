"""kiv: render MIDI through SoundFont 2 fonts into NumPy arrays, exactly and fast.

Three typical uses::

    import kiv

    # One song to an array: shape (frames, 2), float32.
    with kiv.Font("FluidR3_GM.sf2") as font:
        audio = font.render_midi("song.mid")

    # One song, loading only what it plays: the same samples.
    audio = kiv.render_midi("FluidR3_GM.sf2", "song.mid")

    # A data set to files, in parallel on every core (the font file is read once).
    kiv.render_many("FluidR3_GM.sf2", midi_paths, out_dir="wav/")

    # Live notes, for example in a notebook.
    synth = font.synth(44100)
    for key in (60, 64, 67):
        synth.note_on(key, velocity=100)
    chord = synth.render(44100)

Every result is deterministic: the same font, song and options give the same
samples, bit for bit, on every machine, and the same samples as the kiv-render
command. Loading and rendering release the interpreter lock.
"""
from __future__ import annotations

import os
import sys
import time
from typing import Callable, List, Optional, Sequence, Union

from ._kiv import Error, Font, Synth, __version__, render_midi
from ._kiv import _fsencode, _render_many

__all__ = ["Error", "Font", "Synth", "render_midi", "render_many", "__version__"]

Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview]
PathName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _available_cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


class _PlainBar:
    """A one-line progress bar on stderr, redrawn at most ten times a second."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False
        self.drawn = -1

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if (done < total and now - self.last < 0.1) or (self.shown and done == self.drawn):
            return
        self.drawn = done
        self.last = now
        width = 30
        filled = width * done // total if total else width
        rate = done / (now - self.start) if now > self.start else 0.0
        sys.stderr.write(f"\r[{'#' * filled}{'-' * (width - filled)}] {done}/{total} songs, {rate:.1f}/s")
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


class _TqdmBar:
    def __init__(self, tqdm, total: int) -> None:
        self.bar = tqdm(total=total, unit="song")
        self.seen = 0

    def __call__(self, done: int, total: int) -> None:
        if done > self.seen:
            self.bar.update(done - self.seen)
            self.seen = done

    def close(self) -> None:
        self.bar.close()


def _progress_bar(progress, total: int):
    if callable(progress):
        return progress, None
    if not progress or total == 0:
        return None, None
    try:
        from tqdm import tqdm  # type: ignore
    except ImportError:
        bar = _PlainBar(total)
    else:
        bar = _TqdmBar(tqdm, total)
    return bar, bar


def _output_paths(midis: Sequence[Source], out_dir: PathName, format: str) -> List[str]:
    # Paths as os.fsdecode gives them, which the module encodes back to the same bytes.
    directory = os.fsdecode(_fsencode(out_dir, "out_dir"))
    os.makedirs(directory, exist_ok=True)
    paths: List[str] = []
    seen = {}
    for i, midi in enumerate(midis):
        if isinstance(midi, (str, os.PathLike)):
            stem = os.path.splitext(os.path.basename(os.fsdecode(_fsencode(midi, f"midis[{i}]"))))[0]
        else:
            stem = f"{i:06d}"
        path = os.path.join(directory, f"{stem}.{format}")
        if path in seen:
            raise ValueError(f"songs {seen[path]} and {i} would both be written to {path}")
        seen[path] = i
        paths.append(path)
    return paths


def render_many(
    font: Union[Font, Source],
    midis: Sequence[Source],
    out_dir: Optional[PathName] = None,
    *,
    workers: Optional[int] = None,
    format: str = "wav",
    progress: Union[bool, Callable[[int, int], None]] = True,
    skip_errors: bool = False,
    **options,
) -> list:
    """Renders many MIDI files through one font on worker threads.

    font is a kiv.Font or anything kiv.Font() takes; it is loaded once, and in
    the basic model its samples are shared, read-only, by every worker (in the
    sf2 model each song plays a copy of the font loaded from its bytes).
    midis is a sequence of paths (as Font takes them) or bytes. The options
    (rate, layout, dtype, gain_db, reverb, chorus, tail, polyphony, max_voices,
    velocity_curve, model, interpolation, normalize, max_duration) are those
    of Font.render_midi, with the same defaults: model="sf2" plays the
    SoundFont 2 standard's model, model="basic" kiv's own; interpolation="auto"
    reads samples as the model does ("linear", "cubic" or "sinc" choose).

    Without out_dir the result is a list of NumPy arrays in input order, each
    exactly what Font.render_midi gives for that song. With out_dir every song
    is written to out_dir/<name of the MIDI file>.wav (or .npy with
    format="npy"; songs given as bytes are named by their position) and the
    result is the list of paths written, as str (os.fsdecode of the names'
    bytes). out_dir may be a str, bytes or os.PathLike; every file is opened
    by the bytes of its name, so names that are not UTF-8 work too. A file
    appears only when complete.

    workers defaults to the number of cores this process may run on.
    progress=True shows a bar (tqdm when installed, else a plain one on
    stderr); a callable is called as progress(done, total) from the calling
    thread. A song that fails raises kiv.Error naming it, after the workers
    stop; with skip_errors=True its entry is None and the rest go on.
    Ctrl-C stops the workers and raises KeyboardInterrupt.
    """
    if format not in ("wav", "npy"):
        raise ValueError(f"format must be 'wav' or 'npy', not {format!r}")
    if workers is None:
        workers = _available_cores()
    midis = list(midis)
    owned = None
    if not isinstance(font, Font):
        font = owned = Font(font)
    try:
        out_paths = None if out_dir is None else _output_paths(midis, out_dir, format)
        callback, bar = _progress_bar(progress, len(midis))
        try:
            return _render_many(font, midis, out_paths, workers, format, skip_errors, callback, **options)
        finally:
            if bar is not None:
                bar.close()
    finally:
        if owned is not None:
            owned.close()
