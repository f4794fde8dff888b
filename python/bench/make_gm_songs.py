"""Writes deterministic General MIDI songs for the benchmark: drums, bass,
chords, a melody and an arpeggio on programs that change from song to song.

    python3 make_gm_songs.py OUT_DIR [COUNT] [SECONDS]
"""
import os
import random
import struct
import sys

DIVISION = 480


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def track(events):
    body, now = b"", 0
    for tick, data in sorted(events, key=lambda e: e[0]):
        body += vlq(tick - now) + bytes(data)
        now = tick
    body += b"\x00\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body


def note(events, tick, length, channel, key, velocity):
    events.append((tick, [0x90 | channel, key, velocity]))
    events.append((tick + length, [0x80 | channel, key, 0]))


def song(index, seconds):
    rng = random.Random(index)
    bpm = rng.randint(90, 150)
    quarter_us = 60_000_000 // bpm
    beats = int(seconds * bpm / 60)
    root = rng.randint(40, 52)
    scale = [0, 2, 4, 5, 7, 9, 11]
    progression = [rng.choice([0, 3, 4, 5]) for _ in range(4)]
    tracks = [[(0, [0xFF, 0x51, 3, *quarter_us.to_bytes(3, "big")])]]

    parts = {  # channel: program
        0: rng.choice([0, 1, 4, 5]),              # piano or electric piano: chords
        1: rng.choice([32, 33, 34, 35, 38]),      # bass
        2: rng.choice([40, 56, 65, 73, 80, 81]),  # melody: violin, trumpet, sax, flute, leads
        3: rng.choice([48, 49, 50, 88, 89]),      # strings or pad: long chords
        4: rng.choice([11, 12, 24, 25, 46]),      # vibraphone, marimba, guitars, harp: arpeggio
    }
    for channel, program in parts.items():
        ev = [(0, [0xC0 | channel, program]), (0, [0xB0 | channel, 7, rng.randint(80, 110)]),
              (0, [0xB0 | channel, 10, rng.randint(20, 108)])]
        for beat in range(beats):
            t = beat * DIVISION
            bar, step = divmod(beat, 4)
            degree = progression[bar % 4]
            chord = [root + 12 + scale[(degree + k) % 7] + 12 * ((degree + k) // 7) for k in (0, 2, 4)]
            if channel == 0 and step in (0, 2):
                for key in chord:
                    note(ev, t, DIVISION * 2 - 20, channel, key, rng.randint(60, 90))
            elif channel == 1:
                note(ev, t, DIVISION // 2, channel, chord[0] - 12, rng.randint(80, 110))
                note(ev, t + DIVISION // 2, DIVISION // 2 - 10, channel, chord[0] - 12 + rng.choice([0, 7, 12]), 90)
            elif channel == 2 and rng.random() < 0.8:
                for half in range(2):
                    key = root + 24 + scale[rng.randrange(7)]
                    note(ev, t + half * DIVISION // 2, DIVISION // 2 - 10, channel, key, rng.randint(70, 110))
                if beat % 8 == 4:
                    ev.append((t, [0xE0 | channel, 0, 72]))
                    ev.append((t + DIVISION, [0xE0 | channel, 0, 64]))
            elif channel == 3 and step == 0:
                for key in chord:
                    note(ev, t, DIVISION * 4 - 30, channel, key - 12, 70)
            elif channel == 4:
                for q in range(4):
                    note(ev, t + q * DIVISION // 4, DIVISION // 4, channel, chord[q % 3] + 12, rng.randint(50, 80))
        tracks.append(ev)

    drums = []
    for beat in range(beats):
        t = beat * DIVISION
        if beat % 2 == 0:
            note(drums, t, 60, 9, 36, 110)                 # kick
        else:
            note(drums, t, 60, 9, 38, 100)                 # snare
        for e in range(2):
            note(drums, t + e * DIVISION // 2, 40, 9, 42 if rng.random() < 0.85 else 46, rng.randint(60, 90))
        if beat % 16 == 0:
            note(drums, t, 240, 9, 49, 100)                # crash
    tracks.append(drums)
    # Every track ends at the same tick, the song's length.
    end = beats * DIVISION
    for ev in tracks:
        ev.append((end, [0xFF, 0x01, 0]))
    return b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), DIVISION) + b"".join(track(ev) for ev in tracks)


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        with open(os.path.join(out, f"gm{i:03d}.mid"), "wb") as f:
            f.write(song(i, seconds))


if __name__ == "__main__":
    main()
