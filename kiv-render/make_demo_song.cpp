// make-demo-song: writes the demo song kiv/examples/demo.mid (or the path given).
//
// A 17-bar piece in A minor, about 37 seconds, for the example font: piano
// arpeggios under the sustain pedal, a pad, bass, organ, a lead with pitch-bend
// slides and the drum kit on channel 10, with volume swells, pan and a closing
// ritardando. Every value is computed from fixed tables, so the file comes out
// the same byte for byte on every run.
#include "smf_writer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using kivmidi::TrackWriter;

constexpr uint64_t kQuarter = 480;
constexpr uint64_t kEighth = kQuarter / 2;
constexpr uint64_t kBar = 4 * kQuarter;
constexpr int kBars = 17;

// Example font presets (bank 0) and the drum keys of its kit (bank 128).
constexpr int kPiano = 0, kPad = 88, kBass = 33, kOrgan = 16, kLead = 80;
constexpr int kKick = 36, kSnare = 38, kClosedHat = 42, kOpenHat = 46;
enum Channel { chPiano = 0, chPad = 1, chBass = 2, chOrgan = 3, chLead = 4, chDrums = 9 };

struct Chord {
    int root;     // bass key
    int notes[3]; // middle voicing
};
// Am F C G, four times, with the last phrase resolving to Am, and a final Am.
const Chord kAm = {33, {57, 60, 64}}, kF = {29, {57, 60, 65}}, kC = {36, {55, 60, 64}}, kG = {31, {55, 59, 62}};
const Chord kProgression[kBars] = {kAm, kF, kC, kG, kAm, kF, kC, kG, kAm, kF, kC, kG, kAm, kF, kG, kAm, kAm};

uint64_t bar(int n) { return static_cast<uint64_t>(n) * kBar; }

TrackWriter conductor() {
    TrackWriter t;
    t.text(0, 0x03, "kiv demo");
    t.tempo(0, 500000);       // 120 BPM
    t.tempo(bar(14), 545455); // 110
    t.tempo(bar(15), 600000); // 100
    t.tempo(bar(16), 666667); // 90
    t.endAt(bar(kBars));
    return t;
}

TrackWriter piano() {
    TrackWriter t;
    t.text(0, 0x03, "piano");
    t.program(0, chPiano, kPiano);
    t.control(0, chPiano, 10, 44); // a little left
    t.control(0, chPiano, 7, 88);
    for (int b = 0; b < kBars; ++b) {
        const Chord &c = kProgression[b];
        const uint64_t start = bar(b);
        // The pedal changes just after each downbeat, so every bar rings on its own.
        t.control(start + 10, chPiano, 64, 127);
        if (b == kBars - 1) {
            for (int k = 0; k < 3; ++k) t.note(start, kQuarter, chPiano, c.notes[k] + 12, 90);
            t.note(start, kQuarter, chPiano, c.root + 24, 90);
            t.control(start + kBar - 20, chPiano, 64, 0);
            continue;
        }
        const int pattern[8] = {c.root + 24,     c.notes[0] + 12, c.notes[1] + 12, c.notes[2] + 12,
                                c.notes[1] + 24, c.notes[2] + 12, c.notes[1] + 12, c.notes[0] + 12};
        for (int i = 0; i < 8; ++i) {
            const int velocity = 70 + ((i * 7 + b * 3) % 5) * 6 - (i % 2 == 1 ? 8 : 0);
            t.note(start + static_cast<uint64_t>(i) * kEighth, kEighth - 30, chPiano, pattern[i], velocity);
        }
        t.control(start + kBar - 20, chPiano, 64, 0);
    }
    t.endAt(bar(kBars));
    return t;
}

TrackWriter pad() {
    TrackWriter t;
    t.text(0, 0x03, "pad");
    t.program(0, chPad, kPad);
    t.control(0, chPad, 10, 40);
    // A swell of the channel volume over the first two bars.
    for (int i = 0; i <= 16; ++i) t.control(static_cast<uint64_t>(i) * kBar / 8, chPad, 7, 40 + i * 3);
    for (int b = 0; b < kBars; ++b) {
        const Chord &c = kProgression[b];
        const uint64_t length = b == kBars - 1 ? kBar - kQuarter : kBar - 20;
        for (int k = 0; k < 3; ++k) t.note(bar(b), length, chPad, c.notes[k], 64);
    }
    // And a fade over the last bar.
    for (int i = 1; i <= 8; ++i)
        t.control(bar(kBars - 1) + static_cast<uint64_t>(i) * kQuarter / 2, chPad, 7, 88 - i * 8);
    t.endAt(bar(kBars));
    return t;
}

TrackWriter bass() {
    TrackWriter t;
    t.text(0, 0x03, "bass");
    t.program(0, chBass, kBass);
    t.control(0, chBass, 7, 80);
    for (int b = 2; b < kBars; ++b) {
        const Chord &c = kProgression[b];
        if (b == kBars - 1) {
            t.note(bar(b), kQuarter * 3, chBass, c.root, 110);
            break;
        }
        const int offsets[8] = {0, 0, 12, 0, 0, 7, 12, 0};
        for (int i = 0; i < 8; ++i) {
            const int velocity = i % 2 == 0 ? 108 : 84;
            t.note(bar(b) + static_cast<uint64_t>(i) * kEighth, kEighth - 40, chBass, c.root + offsets[i], velocity);
        }
    }
    t.endAt(bar(kBars));
    return t;
}

TrackWriter organ() {
    TrackWriter t;
    t.text(0, 0x03, "organ");
    t.program(0, chOrgan, kOrgan);
    t.control(0, chOrgan, 10, 88); // right
    t.control(0, chOrgan, 7, 64);
    for (int b = 8; b < kBars; ++b) {
        const Chord &c = kProgression[b];
        if (b == kBars - 1) {
            for (int k = 0; k < 3; ++k) t.note(bar(b), kBar - kQuarter, chOrgan, c.notes[k] + 12, 80);
            break;
        }
        // Off-beat stabs.
        for (int beat = 0; beat < 4; ++beat) {
            const uint64_t at = bar(b) + static_cast<uint64_t>(beat) * kQuarter + kEighth;
            for (int k = 0; k < 3; ++k) t.note(at, kEighth - 60, chOrgan, c.notes[k] + 12, 76);
        }
    }
    t.endAt(bar(kBars));
    return t;
}

struct MelodyNote {
    int key;         // 0 is a rest
    uint64_t length; // ticks
    bool slide;      // bend up into the note from a semitone below
};

TrackWriter lead() {
    TrackWriter t;
    t.text(0, 0x03, "lead");
    t.program(0, chLead, kLead);
    t.control(0, chLead, 7, 80);
    const uint64_t q = kQuarter, h = 2 * kQuarter, e = kEighth;
    // One line per bar.
    // clang-format off
    const std::vector<MelodyNote> melody = {
        // bars 5-8
        {76, q, false}, {81, q, true}, {79, q, false}, {76, q, false},
        {72, h, false}, {74, q, false}, {76, q, false},
        {79, h + q, true}, {76, q, false},
        {74, h, false}, {71, h, false},
        // bars 9-12
        {81, h, true}, {79, q, false}, {76, q, false},
        {77, h, false}, {76, q, false}, {72, q, false},
        {76, h, false}, {79, e, false}, {81, e, false}, {79, q, false},
        {71, q, false}, {74, q, false}, {79, h, true},
        // bars 13-16
        {76, q, false}, {81, q, true}, {79, q, false}, {76, q, false},
        {72, h, false}, {74, q, false}, {76, q, false},
        {74, h, false}, {79, q, false}, {83, q, true},
        {81, 4 * q, true},
        // bar 17
        {0, 4 * q, false},
    };
    // clang-format on
    uint64_t at = bar(4);
    for (const MelodyNote &n : melody) {
        if (n.key != 0) {
            if (n.slide) {
                // From a semitone below (the wheel covers 2 semitones each way) up to the note over an eighth.
                for (int i = 0; i <= 8; ++i) t.pitchBend(at + static_cast<uint64_t>(i) * e / 8, chLead, 4096 + i * 512);
            }
            t.note(at, n.length - 24, chLead, n.key, 96);
        }
        at += n.length;
    }
    // A slow vibrato by hand on the last long note (bar 16).
    const uint64_t last = bar(15) + kQuarter;
    for (int i = 0; i < 24; ++i) {
        static const int wave[4] = {8192, 8192 + 600, 8192, 8192 - 600};
        t.pitchBend(last + static_cast<uint64_t>(i) * (3 * kQuarter) / 24, chLead, wave[i % 4]);
    }
    t.pitchBend(bar(16), chLead, 8192);
    t.endAt(bar(kBars));
    return t;
}

TrackWriter drums() {
    TrackWriter t;
    t.text(0, 0x03, "drums");
    t.control(0, chDrums, 7, 84);
    for (int b = 1; b < kBars; ++b) {
        const uint64_t start = bar(b);
        if (b == kBars - 1) {
            t.note(start, kEighth, chDrums, kKick, 120);
            t.note(start, kEighth, chDrums, kOpenHat, 100);
            break;
        }
        const bool fill = b % 4 == 3;
        for (int i = 0; i < 8; ++i) {
            const uint64_t at = start + static_cast<uint64_t>(i) * kEighth;
            if (i == 0 || i == 4 || (fill && i == 7)) t.note(at, kEighth / 2, chDrums, kKick, 118);
            if (i == 2 || i == 6) t.note(at, kEighth / 2, chDrums, kSnare, 104);
            if (fill && i == 7) {
                t.note(at, kEighth / 2, chDrums, kOpenHat, 92);
            } else {
                t.note(at, kEighth / 2, chDrums, kClosedHat, i % 2 == 0 ? 86 : 62);
            }
        }
        if (fill) t.note(start + 5 * kEighth + kEighth / 2, kEighth / 2, chDrums, kSnare, 70);
    }
    t.endAt(bar(kBars));
    return t;
}

} // namespace

int main(int argc, char **argv) {
    const std::string path = argc > 1 ? argv[1] : "kiv/examples/demo.mid";
    const std::vector<uint8_t> bytes = kivmidi::writeMidiFile(
        1, static_cast<uint16_t>(kQuarter), {conductor(), piano(), pad(), bass(), organ(), lead(), drums()});
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        return 1;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "make-demo-song: %s: write error\n", path.c_str());
        return 1;
    }
    return 0;
}
