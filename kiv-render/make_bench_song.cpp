// make-bench-song: writes a dense song for scripts/bench_render.sh.
//
// Usage: make-bench-song OUT.mid [SECONDS [NOTES [sends]]]
// Fifteen melodic channels, each on its own General MIDI program, hold chords
// of NOTES keys (default 3) that change every beat at 120 BPM, with slight
// overlaps, and channel 10 plays a drum pattern: with stereo presets that is
// around 200 voices at once. With "sends", every channel sets its own reverb
// and chorus sends (controllers 91 and 93), the effects' costliest case.
#include "smf_writer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make-bench-song OUT.mid [SECONDS [NOTES [sends]]]\n");
        return 1;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int notes = argc > 3 ? std::atoi(argv[3]) : 3;
    const bool sends = argc > 4 && std::string(argv[4]) == "sends";
    if (seconds < 1 || seconds > 3600 || notes < 1 || notes > 24) {
        std::fprintf(stderr, "make-bench-song: SECONDS must be 1..3600 and NOTES 1..24\n");
        return 1;
    }
    constexpr uint64_t kQuarter = 480;
    const int beats = seconds * 2; // 120 BPM
    // Pianos, organs, guitars, basses, brass, reeds and a flute: their releases are
    // short, so the voices that sound at once stay near the held notes.
    const int programs[15] = {0, 1, 4, 16, 17, 19, 24, 25, 26, 32, 33, 56, 57, 65, 73};
    std::vector<kivmidi::TrackWriter> tracks(1);
    tracks[0].tempo(0, 500000);
    tracks[0].endAt(static_cast<uint64_t>(beats) * kQuarter);
    int melodic = 0;
    for (int ch = 0; ch < 16; ++ch) {
        kivmidi::TrackWriter t;
        if (sends) {
            t.control(0, ch, 91, 20 + 6 * ch);
            t.control(0, ch, 93, 5 * ch);
        }
        if (ch == 9) {
            for (int beat = 0; beat < beats; ++beat) {
                const uint64_t at = static_cast<uint64_t>(beat) * kQuarter;
                t.note(at, kQuarter / 4, 9, beat % 2 == 0 ? 36 : 38, 100);
                t.note(at, kQuarter / 4, 9, 42, 80);
                t.note(at + kQuarter / 2, kQuarter / 4, 9, 42, 60);
            }
        } else {
            t.program(0, ch, programs[melodic]);
            t.control(0, ch, 7, 70);
            t.control(0, ch, 10, (melodic * 127) / 14);
            const int base = 36 + (melodic % 5) * 6;
            for (int beat = 0; beat < beats; ++beat) {
                const uint64_t at = static_cast<uint64_t>(beat) * kQuarter;
                for (int n = 0; n < notes; ++n) {
                    const int key = base + ((beat * 5 + n * 4 + melodic * 3) % 36);
                    t.note(at, kQuarter + kQuarter / 8, ch, key, 60 + (n * 9 + beat) % 40);
                }
            }
            ++melodic;
        }
        t.endAt(static_cast<uint64_t>(beats) * kQuarter);
        tracks.push_back(t);
    }
    const std::vector<uint8_t> bytes = kivmidi::writeMidiFile(1, static_cast<uint16_t>(kQuarter), tracks);
    FILE *out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "make-bench-song: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
