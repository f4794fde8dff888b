// render-songs: renders fixed songs through the library's public interface
// and prints the SHA-256 of every rendering, one line each, for the
// cross-platform determinism check (scripts/check_determinism.sh).
//
//   render-songs EXAMPLES_DIR [SONG [PART]]
//
// SONG (demo or stress) renders that song alone; PART (own or others) only
// its renderings with each model's own interpolation, or only those with
// the others. The parts of the songs, in this order, print what the whole
// run prints.
// Songs: the demo song on the example font (both from EXAMPLES_DIR), and a
// stress song built here on a font built here: dense chords on every
// channel with pitch-wheel sweeps, volume, expression, pan, pitch range and
// tuning changes, over instruments with resonant filters moved by LFOs and
// envelopes, vibrato, tremolo and key-scaled envelopes. Each is rendered in
// float and 16-bit, in all three output layouts, in blocks of changing
// length, by each model with its own interpolation (linear in the basic
// model, cubic in the sf2 model); then in the interleaved layout by each
// model with the other interpolations. Nothing here calls a math function of
// the C library, so the hashes depend on the library alone.
#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"
#include "smf_reader.h"
#include "support/file_bytes.h"
#include "support/sf2_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- SHA-256 ----------------------------------------------------------------

class Sha256 {
public:
    void add(const void *data, size_t size) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < size; i++) {
            block_[fill_++] = p[i];
            if (fill_ == 64) compress();
        }
        bytes_ += size;
    }
    std::string hex() {
        uint64_t bits = bytes_ * 8;
        uint8_t pad = 0x80;
        add(&pad, 1);
        pad = 0;
        while (fill_ != 56) add(&pad, 1);
        for (int i = 7; i >= 0; i--) {
            uint8_t b = static_cast<uint8_t>(bits >> (8 * i));
            add(&b, 1);
        }
        char out[65];
        for (int i = 0; i < 8; i++) snprintf(out + 8 * i, 9, "%08x", static_cast<unsigned>(h_[i]));
        return out;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void compress() {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = static_cast<uint32_t>(block_[4 * i]) << 24 | static_cast<uint32_t>(block_[4 * i + 1]) << 16 |
                   static_cast<uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
        fill_ = 0;
    }
    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block_[64] = {};
    size_t fill_ = 0;
    uint64_t bytes_ = 0;
};

// ---- Songs: channel events at output frames -------------------------------------

enum class Kind { NoteOn, NoteOff, Control, Program, PitchWheel };

struct Event {
    uint64_t frame;
    Kind kind;
    int channel, a, b;
};

struct Song {
    std::vector<Event> events; // by frame
    uint64_t frames;           // length of the rendering
};

constexpr int kRate = 44100;

Song demoSong(const std::vector<uint8_t> &bytes) {
    kivmidi::MidiSong merged = kivmidi::mergeTracks(kivmidi::parseMidiFile(bytes), kRate);
    Song song;
    for (const kivmidi::TimedEvent &t : merged.events) {
        const kivmidi::MidiEvent &e = t.event;
        switch (e.kind) {
        case kivmidi::EventKind::NoteOn:
            song.events.push_back({t.frame, e.data2 ? Kind::NoteOn : Kind::NoteOff, e.channel, e.data1, e.data2});
            break;
        case kivmidi::EventKind::NoteOff:
            song.events.push_back({t.frame, Kind::NoteOff, e.channel, e.data1, 0});
            break;
        case kivmidi::EventKind::ControlChange:
            song.events.push_back({t.frame, Kind::Control, e.channel, e.data1, e.data2});
            break;
        case kivmidi::EventKind::ProgramChange:
            song.events.push_back({t.frame, Kind::Program, e.channel, e.data1, 0});
            break;
        case kivmidi::EventKind::PitchBend:
            song.events.push_back({t.frame, Kind::PitchWheel, e.channel, static_cast<int>(e.value), 0});
            break;
        default:
            break;
        }
    }
    song.frames = merged.endFrame + 2 * kRate; // and the release tails
    return song;
}

// A fixed pseudo-random sequence (64-bit LCG, top bits).
struct Lcg {
    uint64_t s;
    uint32_t next(uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>((s >> 33) % n);
    }
};

// Six seconds of dense play on all 16 channels.
Song stressSong() {
    Song song;
    Lcg g{12345};
    const uint64_t length = 6 * kRate;
    auto add = [&](uint64_t frame, Kind kind, int channel, int a, int b) {
        song.events.push_back({frame, kind, channel, a, b});
    };
    for (int ch = 0; ch < 16; ch++) {
        add(0, Kind::Program, ch, ch % 4, 0);
        // Pitch range of 2 + ch % 5 semitones and a tuning through the
        // registered parameters 0, 1 and 2, then back to no parameter.
        const int rpn[3][2] = {{0, 2 + ch % 5}, {1, 32 + ch * 5}, {2, 64 + ch % 3 - 1}};
        for (auto &p : rpn) {
            add(0, Kind::Control, ch, 101, 0);
            add(0, Kind::Control, ch, 100, p[0]);
            add(0, Kind::Control, ch, 6, p[1]);
            add(0, Kind::Control, ch, 38, (ch * 37) % 128);
        }
        add(0, Kind::Control, ch, 101, 127);
        add(0, Kind::Control, ch, 100, 127);
    }
    // Notes: every 20 ms a chord of 1 to 4 keys on some channel, held 50 ms to 2 s.
    for (uint64_t f = 0; f < length - kRate; f += kRate / 50) {
        const int ch = static_cast<int>(g.next(16));
        const int count = 1 + static_cast<int>(g.next(4));
        const uint64_t held = kRate / 20 + g.next(2 * kRate);
        for (int i = 0; i < count; i++) {
            const int key = 24 + static_cast<int>(g.next(84));
            add(f + i, Kind::NoteOn, ch, key, 1 + static_cast<int>(g.next(127)));
            add(f + held + i, Kind::NoteOff, ch, key, 0);
        }
    }
    // Controllers every 5 ms: pitch-wheel sweeps, volume and expression
    // swells (MSB and LSB), pan.
    for (uint64_t f = 0; f < length; f += kRate / 200) {
        const int ch = static_cast<int>(g.next(16));
        const int phase = static_cast<int>((f / (kRate / 200)) % 400);
        const int triangle = phase < 200 ? phase : 400 - phase; // 0..200
        add(f, Kind::PitchWheel, ch, (triangle * 16383) / 200, 0);
        add(f, Kind::Control, ch, 7, 40 + static_cast<int>(g.next(88)));
        add(f, Kind::Control, ch, 39, static_cast<int>(g.next(128)));
        add(f, Kind::Control, ch, 11, 60 + static_cast<int>(g.next(68)));
        add(f, Kind::Control, ch, 10, static_cast<int>(g.next(128)));
    }
    // One channel's sounds off and all notes off near the end.
    add(length - kRate / 2, Kind::Control, 3, 120, 0);
    add(length - kRate / 4, Kind::Control, 5, 123, 0);
    std::stable_sort(song.events.begin(), song.events.end(),
                     [](const Event &a, const Event &b) { return a.frame < b.frame; });
    song.frames = length + kRate;
    return song;
}

// Four instruments over two samples (a looped saw-like wave and an unlooped
// noise burst, both from integer arithmetic) and a drum kit in bank 128.
std::vector<uint8_t> stressFont() {
    sf2::Font font;
    std::vector<int16_t> wave(2000), noise(6000);
    for (size_t i = 0; i < wave.size(); i++) {
        const int phase = static_cast<int>(i % 100);
        wave[i] = static_cast<int16_t>((phase * 600) - 30000 + static_cast<int>((i * 7) % 13) * 100);
    }
    Lcg g{777};
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = static_cast<int16_t>((static_cast<int>(g.next(60001)) - 30000) * static_cast<int>(noise.size() - i) /
                                        static_cast<int>(noise.size()));
    const int saw = font.addSample("saw", wave, 44100, 60, std::make_pair(100u, 1900u));
    const int burst = font.addSample("burst", noise, 32000, 69);
    using sf2::Gen;
    auto zone = [](int sample, std::vector<Gen> gens) {
        gens.push_back(Gen(sf2::sampleID, sample));
        return sf2::Zone{gens, {}};
    };
    const sf2::Instrument instruments[4] = {
        // Filtered pad: the cut-off moved by the modulation LFO and envelope,
        // resonance, vibrato and tremolo.
        {"pad", {zone(saw, {Gen(sf2::sampleModes, 1), Gen(sf2::initialFilterFc, 6000), Gen(sf2::initialFilterQ, 180),
                            Gen(sf2::modLfoToFilterFc, 2400), Gen(sf2::modEnvToFilterFc, -3000),
                            Gen(sf2::freqModLFO, -500), Gen(sf2::delayModLFO, -3000), Gen(sf2::vibLfoToPitch, 40),
                            Gen(sf2::freqVibLFO, 200), Gen(sf2::modLfoToVolume, 60), Gen(sf2::attackVolEnv, -2000),
                            Gen(sf2::decayVolEnv, 1200), Gen(sf2::sustainVolEnv, 120), Gen(sf2::releaseVolEnv, -1500),
                            Gen(sf2::attackModEnv, -1000), Gen(sf2::decayModEnv, 0), Gen(sf2::sustainModEnv, 500)})}},
        // Plucked: a falling filter, pitch from the modulation envelope,
        // key-scaled decay, pan.
        {"pluck", {zone(saw, {Gen(sf2::sampleModes, 1), Gen(sf2::initialFilterFc, 9000), Gen(sf2::initialFilterQ, 60),
                              Gen(sf2::modEnvToFilterFc, 4000), Gen(sf2::modEnvToPitch, -200),
                              Gen(sf2::decayModEnv, -1800), Gen(sf2::sustainModEnv, 1000),
                              Gen(sf2::decayVolEnv, -400), Gen(sf2::keynumToVolEnvDecay, 40),
                              Gen(sf2::sustainVolEnv, 400), Gen(sf2::releaseVolEnv, -2400), Gen(sf2::pan, -300),
                              Gen(sf2::fineTune, 13), Gen(sf2::scaleTuning, 90)})}},
        // Lead: pitch and filter LFOs, a hold scaled by key, loop until release.
        {"lead", {zone(saw, {Gen(sf2::sampleModes, 3), Gen(sf2::initialFilterFc, 7500), Gen(sf2::initialFilterQ, 240),
                             Gen(sf2::modLfoToPitch, -60), Gen(sf2::modLfoToFilterFc, -1800),
                             Gen(sf2::freqModLFO, 600), Gen(sf2::vibLfoToPitch, 25), Gen(sf2::delayVibLFO, -2000),
                             Gen(sf2::holdVolEnv, -3000), Gen(sf2::keynumToVolEnvHold, 30),
                             Gen(sf2::initialAttenuation, 30), Gen(sf2::coarseTune, -12), Gen(sf2::pan, 250)})}},
        // Two layers split by key: the noise burst unlooped high up, the wave low.
        {"split", {zone(burst, {Gen::range(sf2::keyRange, 60, 127), Gen(sf2::initialFilterFc, 11000),
                                Gen(sf2::releaseVolEnv, -800)}),
                   zone(saw, {Gen::range(sf2::keyRange, 0, 59), Gen(sf2::sampleModes, 1),
                              Gen(sf2::overridingRootKey, 48), Gen(sf2::decayVolEnv, 300),
                              Gen(sf2::sustainVolEnv, 960)})}},
    };
    for (int i = 0; i < 4; i++) font.addPresetOver(instruments[i], instruments[i].name, 0, static_cast<uint16_t>(i));
    font.addPresetOver({"kit", {zone(burst, {Gen(sf2::decayVolEnv, -600), Gen(sf2::sustainVolEnv, 1440)})}}, "kit",
                       128, 0);
    return sf2::write(font);
}

// ---- Rendering ---------------------------------------------------------------------

void apply(kiv *font, const Event &e) {
    switch (e.kind) {
    case Kind::NoteOn:
        kiv_channel_note_on(font, e.channel, e.a, static_cast<float>(e.b) / 127.0f);
        break;
    case Kind::NoteOff:
        kiv_channel_note_off(font, e.channel, e.a);
        break;
    case Kind::Control:
        kiv_channel_midi_control(font, e.channel, e.a, e.b);
        break;
    case Kind::Program:
        kiv_channel_set_presetnumber(font, e.channel, e.a, e.channel == 9);
        break;
    case Kind::PitchWheel:
        kiv_channel_set_pitchwheel(font, e.channel, e.a);
        break;
    }
}

// One rendering: a fresh font, fixed settings, blocks of 1 to 1000 frames.
// peakVoices receives the most voices that sounded at once.
std::string render(const std::vector<uint8_t> &fontBytes, const Song &song, kiv_model model,
                   kiv_interpolation interpolation, kiv_output_mode mode, bool shorts, int *peakVoices) {
    kiv *font = kiv_load_memory(fontBytes.data(), static_cast<int32_t>(fontBytes.size()));
    if (!font) return "font-load-failed";
    kiv_set_model(font, model);
    kiv_set_interpolation(font, interpolation);
    kiv_set_output(font, mode, kRate, -12.0f);
    for (int ch = 0; ch < 16; ch++) kiv_channel_set_presetnumber(font, ch, 0, ch == 9);
    const int values = mode == KIV_STEREO_INTERLEAVED || mode == KIV_STEREO_SEPARATE ? 2 : 1;
    std::vector<float> fbuf;
    std::vector<int16_t> sbuf;
    Sha256 sha;
    Lcg blocks{99};
    size_t next = 0;
    for (uint64_t frame = 0; frame < song.frames;) {
        while (next < song.events.size() && song.events[next].frame <= frame) apply(font, song.events[next++]);
        uint64_t n = 1 + blocks.next(1000);
        if (next < song.events.size() && song.events[next].frame - frame < n) n = song.events[next].frame - frame;
        if (song.frames - frame < n) n = song.frames - frame;
        const size_t count = static_cast<size_t>(n) * values;
        if (shorts) {
            sbuf.assign(count, 0);
            kiv_render_short(font, sbuf.data(), static_cast<int32_t>(n), 0);
            // Hashed little-endian, whatever the machine.
            for (int16_t s : sbuf) {
                uint8_t b[2] = {static_cast<uint8_t>(s & 0xff), static_cast<uint8_t>((s >> 8) & 0xff)};
                sha.add(b, 2);
            }
        } else {
            fbuf.assign(count, 0.0f);
            kiv_render_float(font, fbuf.data(), static_cast<int32_t>(n), 0);
            for (float v : fbuf) {
                uint32_t u;
                memcpy(&u, &v, sizeof u);
                uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                                static_cast<uint8_t>(u >> 24)};
                sha.add(b, 4);
            }
        }
        frame += n;
        *peakVoices = std::max(*peakVoices, kiv_active_voice_count(font));
    }
    kiv_close(font);
    return sha.hex();
}


} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: render-songs EXAMPLES_DIR [SONG [PART]]\n");
        return 2;
    }
    const std::string part = argc == 4 ? argv[3] : "";
    if (part != "" && part != "own" && part != "others") {
        fprintf(stderr, "render-songs: no part %s (own or others)\n", part.c_str());
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<uint8_t> demoFont = readFileBytes(dir + "/velmora-subset.sf2"), demoMidi = readFileBytes(dir + "/demo.mid");
    if (demoFont.empty() || demoMidi.empty()) {
        fprintf(stderr, "render-songs: cannot read the example font and demo song in %s\n", dir.c_str());
        return 1;
    }
    struct Case {
        const char *name;
        std::vector<uint8_t> font;
        Song song;
    };
    const Case cases[] = {{"demo", demoFont, demoSong(demoMidi)}, {"stress", stressFont(), stressSong()}};
    const struct {
        const char *name;
        kiv_output_mode mode;
    } layouts[] = {{"interleaved", KIV_STEREO_INTERLEAVED}, {"separate", KIV_STEREO_SEPARATE}, {"mono", KIV_MONO}};
    for (const Case &c : cases) {
        if (argc >= 3 && std::string(argv[2]) != c.name) continue;
        int peak = 0;
        // The basic model's renderings keep their names; the sf2 model's carry
        // its own, and a rendering with another interpolation than the
        // model's own carries that one's name last.
        auto print = [&](kiv_model model, kiv_interpolation interpolation, const char *layout, kiv_output_mode mode,
                         bool shorts) {
            const std::string hash = render(c.font, c.song, model, interpolation, mode, shorts, &peak);
            const bool own = interpolation == KIV_INTERPOLATION_AUTO;
            printf("%s %s-%s-%s%s%s%s\n", hash.c_str(), c.name, layout, shorts ? "s16" : "f32",
                   model == KIV_MODEL_SF2 ? "-sf2" : "", own ? "" : "-", own ? "" : kiv_interpolation_name(interpolation));
        };
        if (part != "others")
            for (kiv_model model : {KIV_MODEL_BASIC, KIV_MODEL_SF2})
                for (const auto &layout : layouts)
                    for (bool shorts : {false, true})
                        print(model, KIV_INTERPOLATION_AUTO, layout.name, layout.mode, shorts);
        if (part != "own")
            for (kiv_model model : {KIV_MODEL_BASIC, KIV_MODEL_SF2})
                for (kiv_interpolation interpolation : {KIV_INTERPOLATION_LINEAR, KIV_INTERPOLATION_CUBIC, KIV_INTERPOLATION_SINC}) {
                    if (interpolation == kiv_model_interpolation(model)) continue;
                    for (bool shorts : {false, true})
                        print(model, interpolation, layouts[0].name, layouts[0].mode, shorts);
                }
        fprintf(stderr, "%s: %zu events, %.1f s, up to %d voices at once\n", c.name, c.song.events.size(),
                static_cast<double>(c.song.frames) / kRate, peak);
    }
    return 0;
}
