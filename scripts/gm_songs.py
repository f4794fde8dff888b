#!/usr/bin/env python3
"""Writes General MIDI test songs of the kinds real files are: a pop band, a
piano solo under the sustain pedal, an orchestral tutti with swells, and a
dense 16-channel arrangement. Used by scripts/measure_headroom.sh to choose
kiv-render's default gain. Deterministic: the same files on every run.

    gm_songs.py OUT_DIR
"""
import os
import random
import struct
import sys

PPQ = 480


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


class Track:
    def __init__(self):
        self.events = []  # (tick, order, bytes)

    def add(self, tick, data):
        self.events.append((tick, len(self.events), bytes(data)))

    def note(self, tick, length, ch, key, vel):
        self.add(tick, [0x90 | ch, key, max(1, min(127, vel))])
        self.add(tick + length, [0x80 | ch, key, 64])

    def cc(self, tick, ch, num, val):
        self.add(tick, [0xB0 | ch, num, val])

    def program(self, tick, ch, prog):
        self.add(tick, [0xC0 | ch, prog])

    def chunk(self):
        out = bytearray()
        last = 0
        for tick, _, data in sorted(self.events):
            out += vlq(tick - last) + data
            last = tick
        out += vlq(0) + bytes([0xFF, 0x2F, 0x00])
        return b"MTrk" + struct.pack(">I", len(out)) + out


def song(tracks):
    head = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), PPQ)
    return head + b"".join(t.chunk() for t in tracks)


def tempo_track(bpm):
    t = Track()
    us = int(60_000_000 / bpm)
    t.add(0, [0xFF, 0x51, 0x03, (us >> 16) & 0xFF, (us >> 8) & 0xFF, us & 0xFF])
    return t


def channel_setup(t, ch, prog, vol=100, pan=64):
    t.program(0, ch, prog)
    t.cc(0, ch, 7, vol)
    t.cc(0, ch, 10, pan)
    t.cc(0, ch, 11, 127)


CHORDS = [[57, 60, 64], [53, 57, 60], [48, 52, 55], [55, 59, 62]]  # Am F C G


def pop(rng, bars=32):
    tracks = [tempo_track(112)]
    bar = 4 * PPQ
    drums, bass, piano, pad, lead, guitar = (Track() for _ in range(6))
    channel_setup(bass, 1, 33, 100, 64)
    channel_setup(piano, 0, 0, 100, 50)
    channel_setup(pad, 2, 48, 90, 80)
    channel_setup(lead, 3, 80, 100, 64)
    channel_setup(guitar, 4, 25, 95, 30)
    drums.cc(0, 9, 7, 110)
    for b in range(bars):
        chord = CHORDS[b % 4]
        at = b * bar
        for beat in range(4):
            t = at + beat * PPQ
            drums.note(t, 60, 9, 36 if beat % 2 == 0 else 38, rng.randint(100, 127))
            drums.note(t, 60, 9, 42, rng.randint(70, 100))
            drums.note(t + PPQ // 2, 60, 9, 42, rng.randint(50, 80))
            bass.note(t, PPQ - 40, 1, chord[0] - 24, rng.randint(90, 115))
            for k in chord:
                guitar.note(t, PPQ // 2, 4, k, rng.randint(60, 90))
        if b % 8 == 7:
            drums.note(at + 3 * PPQ, 120, 9, 49, 127)
        for k in chord:
            piano.note(at, bar - 60, 0, k + 12, rng.randint(70, 100))
            pad.note(at, bar, 2, k, 80)
        for i in range(8):
            lead.note(at + i * PPQ // 2, PPQ // 2 - 20, 3, chord[i % 3] + 12 + rng.choice([0, 2, 4]),
                      rng.randint(90, 120))
    return song(tracks + [drums, bass, piano, pad, lead, guitar])


def piano_solo(rng, bars=24):
    tracks = [tempo_track(72)]
    t = Track()
    channel_setup(t, 0, 0, 100, 64)
    bar = 4 * PPQ
    for b in range(bars):
        chord = CHORDS[b % 4]
        at = b * bar
        t.cc(at, 0, 64, 127)
        loud = 40 + 80 * (b % 8) // 7  # crescendo over 8 bars
        for i in range(16):
            key = chord[i % 3] + 12 * (i // 3 % 3) - 12
            t.note(at + i * PPQ // 4, PPQ // 4, 0, key, min(127, loud + rng.randint(-10, 10)))
        t.cc(at + bar - 10, 0, 64, 0)
        for k in chord:
            t.note(at, bar - 20, 0, k - 12, min(127, loud + 10))
    return song(tracks + [t])


def orchestra(rng, bars=24):
    tracks = [tempo_track(90)]
    bar = 4 * PPQ
    parts = [(40, 0, 60), (40, 1, 70), (41, 2, 55), (42, 3, 48), (43, 4, 36), (48, 5, 60), (56, 6, 67),
             (57, 7, 55), (60, 8, 52), (71, 10, 72), (73, 11, 79), (68, 12, 76), (47, 13, 40)]
    for prog, ch, base in parts:
        t = Track()
        channel_setup(t, ch, prog, 100, (ch * 9) % 128)
        for b in range(bars):
            chord = CHORDS[b % 4]
            at = b * bar
            t.note(at, bar - 30, ch, base + (chord[ch % 3] - 48) % 12, rng.randint(70, 110))
            # a swell on expression over every second bar, ff at the end
            for step in range(8):
                t.cc(at + step * bar // 8, ch, 11, 60 + (67 * step) // 7 if b % 2 else 127 - 8 * step)
        tracks.append(t)
    final = Track()
    for prog, ch, base in parts:
        final.note(bars * bar, 2 * bar, ch, base, 127)
    tracks.append(final)
    return song(tracks)


def dense(rng, bars=30):
    tracks = [tempo_track(120)]
    bar = 4 * PPQ
    programs = [0, 4, 16, 19, 24, 27, 32, 40, 48, 56, 61, 65, 73, 80, 89]
    for i, prog in enumerate(programs):
        ch = i if i < 9 else i + 1
        t = Track()
        channel_setup(t, ch, prog, 100, (i * 127) // 14)
        for b in range(bars):
            for beat in range(4):
                chord = CHORDS[(b + beat // 2) % 4]
                for n, k in enumerate(chord):
                    t.note(b * bar + beat * PPQ, PPQ + 30, ch, k + 12 * (i % 3 - 1) + n * 0,
                           rng.randint(64, 112))
        tracks.append(t)
    d = Track()
    d.cc(0, 9, 7, 110)
    for b in range(bars):
        for e in range(8):
            at = b * bar + e * PPQ // 2
            d.note(at, 50, 9, 36 if e % 4 == 0 else (38 if e % 4 == 2 else 42), rng.randint(80, 127))
    tracks.append(d)
    return song(tracks)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    for name, make in (("pop", pop), ("piano", piano_solo), ("orchestra", orchestra), ("dense", dense)):
        with open(os.path.join(out, name + ".mid"), "wb") as f:
            f.write(make(random.Random(name)))


if __name__ == "__main__":
    main()
