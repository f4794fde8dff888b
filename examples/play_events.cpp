// play_events: plays a short MIDI-like event list through kiv's channels and
// prints the level of every quarter second; with a second argument it also
// writes the result to a 16-bit stereo WAV file.
//
//     play_events FONT.sf2 [OUT.wav]
//
// kiv parses no MIDI bytes: a host that reads MIDI turns each message into one
// call. Program change is kiv_channel_set_presetnumber, note on and off are
// kiv_channel_note_on / kiv_channel_note_off, the pitch wheel is
// kiv_channel_set_pitchwheel, and control changes (volume, pan, registered
// parameters, all notes off) go to kiv_channel_midi_control. Events fall on
// exact frames: the host renders up to an event's frame, applies it, and goes on.
//
// The list is written for the example font kiv/examples/velmora-subset.sf2
// (piano 0, bass 33, lead 80, drum kit in bank 128); with another General MIDI
// font it plays the same instruments.
#include "kiv/kiv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr int kSampleRate = 44100;
constexpr int kDrums = 9; // MIDI channel 10

enum class Kind { Program, NoteOn, NoteOff, PitchWheel, Control };

struct Event {
    double seconds;
    Kind kind;
    int channel;
    int a; // program, key, wheel value or controller
    int b; // velocity 0..127 or controller value
};

std::vector<Event> song() {
    std::vector<Event> e = {
        {0.0, Kind::Program, 0, 0, 0},         // piano
        {0.0, Kind::Program, 1, 33, 0},        // bass
        {0.0, Kind::Program, 2, 80, 0},        // lead
        {0.0, Kind::Program, kDrums, 0, 0},    // standard kit
        {0.0, Kind::Control, 1, 10, 40},       // bass a little left
        {0.0, Kind::Control, 2, 10, 88},       // lead a little right
        {0.0, Kind::Control, 2, 101, 0},       // registered parameter 0, pitch-bend range ...
        {0.0, Kind::Control, 2, 100, 0},
        {0.0, Kind::Control, 2, 6, 12},        // ... 12 semitones
        {0.0, Kind::Control, 0, 7, 100},       // piano volume
    };
    // Two bars of a C - F progression: piano chords, bass roots, kick and hi-hat.
    const int chords[2][3] = {{60, 64, 67}, {60, 65, 69}};
    const int roots[2] = {36, 41};
    for (int bar = 0; bar < 2; ++bar) {
        const double t = bar * 1.0;
        for (int key : chords[bar]) {
            e.push_back({t, Kind::NoteOn, 0, key, 80});
            e.push_back({t + 0.9, Kind::NoteOff, 0, key, 0});
        }
        e.push_back({t, Kind::NoteOn, 1, roots[bar], 100});
        e.push_back({t + 0.95, Kind::NoteOff, 1, roots[bar], 0});
        for (int beat = 0; beat < 4; ++beat) {
            const double b = t + beat * 0.25;
            e.push_back({b, Kind::NoteOn, kDrums, beat % 2 ? 42 : 36, 110});
            e.push_back({b + 0.1, Kind::NoteOff, kDrums, beat % 2 ? 42 : 36, 0});
        }
    }
    // The lead holds a G and bends it up a whole tone and back.
    e.push_back({0.5, Kind::NoteOn, 2, 79, 90});
    for (int i = 0; i <= 10; ++i) {
        const double up = i / 10.0; // 0 .. 1 of a whole tone (2 of the 12 semitones)
        e.push_back({1.0 + 0.05 * i, Kind::PitchWheel, 2, 8192 + static_cast<int>(std::lround(up * 8191 / 6)), 0});
        e.push_back({1.5 + 0.05 * i, Kind::PitchWheel, 2, 8192 + static_cast<int>(std::lround((1 - up) * 8191 / 6)), 0});
    }
    e.push_back({1.9, Kind::NoteOff, 2, 79, 0});
    e.push_back({2.0, Kind::Control, 0, 123, 0}); // all notes off on the piano
    std::stable_sort(e.begin(), e.end(), [](const Event &x, const Event &y) { return x.seconds < y.seconds; });
    return e;
}

void apply(kiv *f, const Event &e) {
    switch (e.kind) {
    case Kind::Program:
        kiv_channel_set_presetnumber(f, e.channel, e.a, e.channel == kDrums);
        break;
    case Kind::NoteOn:
        kiv_channel_note_on(f, e.channel, e.a, e.b / 127.0f);
        break;
    case Kind::NoteOff:
        kiv_channel_note_off(f, e.channel, e.a);
        break;
    case Kind::PitchWheel:
        kiv_channel_set_pitchwheel(f, e.channel, e.a);
        break;
    case Kind::Control:
        kiv_channel_midi_control(f, e.channel, e.a, e.b);
        break;
    }
}

void put(std::vector<char> &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool writeWav(const char *path, const std::vector<float> &stereo) {
    std::vector<char> bytes;
    const uint32_t dataBytes = static_cast<uint32_t>(stereo.size() * 2);
    bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
    put(bytes, 36 + dataBytes, 4);
    bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(bytes, 16, 4);
    put(bytes, 1, 2); // PCM
    put(bytes, 2, 2); // stereo
    put(bytes, kSampleRate, 4);
    put(bytes, kSampleRate * 4, 4);
    put(bytes, 4, 2);
    put(bytes, 16, 2);
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    put(bytes, dataBytes, 4);
    for (float v : stereo) {
        const float clamped = std::min(1.0f, std::max(-1.0f, v));
        put(bytes, static_cast<uint16_t>(static_cast<int16_t>(std::lrint(clamped * 32767.0f))), 2);
    }
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

float decibels(double sumSquares, long count) {
    const double rms = count > 0 ? std::sqrt(sumSquares / count) : 0.0;
    return rms > 1e-6 ? static_cast<float>(20.0 * std::log10(rms)) : -120.0f;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FONT.sf2 [OUT.wav]\n", argv[0]);
        return 2;
    }
    kiv *f = kiv_load_filename(argv[1]);
    if (!f) {
        std::fprintf(stderr, "play_events: cannot load %s as a SoundFont 2 file\n", argv[1]);
        return 1;
    }
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, kSampleRate, -6.0f);

    const std::vector<Event> events = song();
    const long endFrame = 3 * kSampleRate; // the last notes ring out for a second
    std::vector<float> audio(2 * static_cast<size_t>(endFrame));

    long frame = 0;
    size_t next = 0;
    while (frame < endFrame) {
        while (next < events.size() && std::lround(events[next].seconds * kSampleRate) <= frame) apply(f, events[next++]);
        long until = next < events.size() ? std::lround(events[next].seconds * kSampleRate) : endFrame;
        until = std::min(until, endFrame);
        kiv_render_float(f, audio.data() + 2 * frame, static_cast<int32_t>(until - frame), 0);
        frame = until;
    }

    std::printf("time   left dB  right dB\n");
    const long quarter = kSampleRate / 4;
    for (long start = 0; start < endFrame; start += quarter) {
        double left = 0, right = 0;
        const long end = std::min(endFrame, start + quarter);
        for (long i = start; i < end; ++i) {
            left += static_cast<double>(audio[2 * i]) * audio[2 * i];
            right += static_cast<double>(audio[2 * i + 1]) * audio[2 * i + 1];
        }
        std::printf("%5.2f  %7.1f  %8.1f\n", static_cast<double>(start) / kSampleRate, decibels(left, end - start),
                    decibels(right, end - start));
    }
    kiv_close(f);

    if (argc > 2 && !writeWav(argv[2], audio)) {
        std::fprintf(stderr, "play_events: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
