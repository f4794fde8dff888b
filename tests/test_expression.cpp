// Portamento, mono mode and legato: the core's glide and key change of a
// voice, and kiv_midi's channels playing them in the sf2 model, on fonts made
// with the SoundFont writer (and the installed General MIDI fonts).
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"
#include "support/alloc_counter.h"
#include "support/sf2_writer.h"
#include "support/player_ptr.h"
#include "support/test_util.h"

#include "base/kiv_base.h"
#include "ext/font_ext.h"
#include "midi_channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 64;

// One sample rising by one step per sample over the whole 16-bit range, at
// 22050 Hz: the output's slope is the playback rate, so it shows the pitch
// of each block.
std::vector<uint8_t> rampFont() {
    std::vector<int16_t> ramp;
    for (int i = -32768; i < 32768; ++i) ramp.push_back(static_cast<int16_t>(i));
    sf2::Font f;
    const int s = f.addSample("ramp", ramp, 22050, 60);
    sf2::Instrument inst;
    inst.name = "ramp";
    sf2::Zone z;
    z.gens.push_back(sf2::Gen(sf2::sampleID, s));
    inst.zones.push_back(z);
    f.addPresetOver(inst, "ramp", 0, 0);
    return sf2::write(f);
}

// A looped constant sample in layers zones over every key, each a note's
// voice, with an attack of attackTimecents (-12000: none).
std::vector<uint8_t> dcFont(int layers = 1, int attackTimecents = -12000) {
    sf2::Font f;
    const int s = f.addSample("dc", std::vector<int16_t>(2000, 16000), 44100, 60, std::make_pair(100u, 1900u));
    sf2::Instrument inst;
    inst.name = "dc";
    for (int i = 0; i < layers; ++i) {
        sf2::Zone z;
        z.gens = {sf2::Gen(sf2::attackVolEnv, attackTimecents), sf2::Gen(sf2::releaseVolEnv, -1200),
                  sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, s)};
        inst.zones.push_back(z);
    }
    f.addPresetOver(inst, "dc", 0, 0);
    return sf2::write(f);
}

using kivtest::PlayerPtr;

struct Player {
    kivtest::FontPtr font;
    PlayerPtr player;
    explicit Player(const std::vector<uint8_t> &bytes, kiv_model model = KIV_MODEL_SF2) : font(kivtest::load(bytes)) {
        if (font) player.reset(kiv_midi_player_create(font.get(), kRate, KIV_MONO));
        if (player) kiv_midi_player_set_model(player.get(), model);
        if (player) kiv_midi_player_set_shortest_note(player.get(), 0.0);
    }
    // Sends and applies at once.
    void send(std::vector<uint8_t> bytes) {
        EXPECT_EQ(kiv_midi_player_midi(player.get(), bytes.data(), bytes.size(), 0), 1);
        kiv_midi_player_flush_midi(player.get());
    }
    std::vector<float> render(int frames) {
        std::vector<float> out(static_cast<size_t>(frames));
        kiv_midi_player_render_float(player.get(), out.data(), frames);
        return out;
    }
    kiv *f() const { return font.get(); }
};

// Slots of the voices of a channel not yet released, in pool order.
std::vector<int32_t> heldOn(const kiv *f, int channel) {
    std::vector<int32_t> slots;
    for (int32_t i = 0; i < f->voiceNum; ++i) {
        const kiv_voice &v = f->voices[i];
        if (v.presetIndex != -1 && v.channel == channel && v.ampEnv.segment <= KIV_SEGMENT_SUSTAIN) slots.push_back(i);
    }
    return slots;
}
int releasingOn(const kiv *f, int channel) {
    int n = 0;
    for (int32_t i = 0; i < f->voiceNum; ++i) {
        const kiv_voice &v = f->voices[i];
        n += v.presetIndex != -1 && v.channel == channel && v.ampEnv.segment > KIV_SEGMENT_SUSTAIN;
    }
    return n;
}

const kiv_voice_ext &recordOf(kiv *f, int32_t slot) { return kiv_font_ext_of(f)->voices[slot]; }

// The slope of a render over the 64 frames from frame at.
double slopeAt(const std::vector<float> &out, size_t at) { return (out[at + kBlock] - out[at]) / kBlock; }

} // namespace

// ---- The core's glide and key change --------------------------------------------

TEST(Glide, CoreCallsIgnoreBadSlotsAndHoldTheirArguments) {
    Player p(dcFont());
    ASSERT_TRUE(p.player);
    p.send({0x90, 60, 100});
    const std::vector<int32_t> held = heldOn(p.f(), 0);
    ASSERT_EQ(held.size(), 1u);
    const int32_t slot = held[0];
    for (int32_t bad : {-1, p.f()->voiceNum, slot + 1}) {
        EXPECT_EQ(kiv_voice_glide(p.f(), bad, 100.0, 1.0), 0);
        EXPECT_EQ(kiv_voice_set_key(p.f(), bad, 64), 0);
        EXPECT_EQ(kiv_voice_get_glide(p.f(), bad), 0.0);
    }
    EXPECT_EQ(kiv_voice_set_key(p.f(), slot, -1), 0);
    EXPECT_EQ(kiv_voice_set_key(p.f(), slot, 128), 0);
    EXPECT_EQ(p.f()->voices[slot].key, 60);

    struct Case {
        const char *name;
        double fromCents, seconds;
        double glide;     // the distance the glide starts at
        double perFrame;  // cents per frame
    } cases[] = {
        {"a fifth below over a second", -700.0, 1.0, -700.0, 700.0 / kRate},
        {"held to 12700 cents above", 20000.0, 2.0, 12700.0, 12700.0 / (2.0 * kRate)},
        {"held to 12700 cents below", -1e300, 2.0, -12700.0, 12700.0 / (2.0 * kRate)},
        {"no time", -700.0, 0.0, 0.0, 0.0},
        {"negative time", -700.0, -1.0, 0.0, 0.0},
        {"infinite time", -700.0, INFINITY, 0.0, 0.0},
        {"time not a number", -700.0, NAN, 0.0, 0.0},
        {"distance not a number", NAN, 1.0, 0.0, 0.0},
        {"infinite distance", INFINITY, 1.0, 0.0, 0.0},
        {"no distance", 0.0, 1.0, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kiv_voice_glide(p.f(), slot, -300.0, 1.0), 1); // a glide under way first
        EXPECT_EQ(kiv_voice_glide(p.f(), slot, c.fromCents, c.seconds), 1);
        EXPECT_EQ(kiv_voice_get_glide(p.f(), slot), c.glide);
        EXPECT_EQ(recordOf(p.f(), slot).glidePerFrame, c.perFrame);
    }
}

TEST(Glide, StepsOncePerBlockAndEndsAtTheVoicesOwnPitch) {
    Player p(dcFont());
    ASSERT_TRUE(p.player);
    p.send({0x90, 60, 100});
    const int32_t slot = heldOn(p.f(), 0).at(0);
    // 0.256 s is 11289.6 frames: a fifth falls by 700 / 11289.6 cents a frame.
    ASSERT_EQ(kiv_voice_glide(p.f(), slot, -700.0, 0.256), 1);
    const double perFrame = 700.0 / (0.256 * kRate);
    double expected = -700.0;
    for (int block = 1; block <= 176; ++block) {
        p.render(kBlock);
        expected += kBlock * perFrame;
        ASSERT_NEAR(kiv_voice_get_glide(p.f(), slot), expected, 1e-9) << "block " << block;
    }
    // 176 blocks are 11264 frames, 25.6 short of the time: 1.59 cents are left,
    // and the next block ends the glide exactly.
    EXPECT_NEAR(kiv_voice_get_glide(p.f(), slot), -700.0 + 11264.0 * perFrame, 1e-9);
    p.render(kBlock);
    EXPECT_EQ(kiv_voice_get_glide(p.f(), slot), 0.0);
    p.render(kBlock);
    EXPECT_EQ(kiv_voice_get_glide(p.f(), slot), 0.0);
}

TEST(Glide, SetKeyGivesTheNewKeysPitchThroughWheelAndTuning) {
    for (kiv_model model : {KIV_MODEL_BASIC, KIV_MODEL_SF2}) {
        SCOPED_TRACE(kiv_model_name(model));
        Player p(dcFont(), model);
        ASSERT_TRUE(p.player);
        p.send({0xE0, 0x00, 0x50, 0x90, 60, 100}); // wheel up
        const int32_t moved = heldOn(p.f(), 0).at(0);
        ASSERT_EQ(kiv_voice_set_key(p.f(), moved, 67), 1);
        p.send({0x90, 67, 100}); // the same key struck afresh
        std::vector<int32_t> fresh;
        for (int32_t slot : heldOn(p.f(), 0))
            if (slot != moved) fresh.push_back(slot);
        ASSERT_EQ(fresh.size(), 1u);
        const kiv_voice &a = p.f()->voices[moved], &b = p.f()->voices[fresh[0]];
        EXPECT_EQ(a.key, 67);
        EXPECT_EQ(a.pitchCents, b.pitchCents);
        EXPECT_EQ(a.pitchRatio, b.pitchRatio);
        if (model == KIV_MODEL_SF2) {
            EXPECT_EQ(recordOf(p.f(), moved).key, 67);
        }
    }
}

// ---- Portamento ------------------------------------------------------------------

// FluidSynth 2.3.1 measured with the same ramp and the same 64-frame slope
// (tests/peer/glide_fluidsynth): a fifth up with CC 5 = 2 (256 ms), cents
// above the lower key at 50, 100, 150, 200 and 250 ms.
TEST(Portamento, GlidesAsFluidSynthDoes) {
    const double fluid[] = {136.7, 273.7, 410.5, 547.3, 685.2};
    const int timesMs[] = {50, 100, 150, 200, 250};
    struct Case {
        const char *name;
        std::vector<uint8_t> before; // sent at frame 0
        std::vector<uint8_t> note;   // sent at the onset
    } cases[] = {
        {"portamento control names key 60", {0xB0, 65, 127, 0xB0, 5, 2, 0xB0, 84, 60}, {0x90, 67, 127}},
        {"mono legato from key 60", {0xB0, 126, 1, 0xB0, 65, 127, 0xB0, 5, 2, 0x90, 60, 127}, {0x90, 67, 127}},
    };
    const std::vector<uint8_t> bytes = rampFont();
    Player steady(bytes);
    ASSERT_TRUE(steady.player);
    steady.send({0x90, 60, 127});
    const double base = slopeAt(steady.render(64 * kBlock), 32 * kBlock);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player p(bytes);
        ASSERT_TRUE(p.player);
        p.send(c.before);
        p.render(100 * kBlock);
        p.send(c.note);
        const std::vector<float> out = p.render(300 * kBlock);
        for (int i = 0; i < 5; ++i) {
            const double cents = 1200.0 * std::log2(slopeAt(out, static_cast<size_t>(timesMs[i] * kRate / 1000)) / base);
            EXPECT_NEAR(cents, fluid[i], 10.0) << timesMs[i] << " ms";
        }
        // And then the fifth itself.
        EXPECT_NEAR(1200.0 * std::log2(slopeAt(out, 280 * kBlock) / base), 700.0, 0.1);
    }
}

TEST(Portamento, TimeComesFromBothControllersWithinTheirRange) {
    struct Case {
        const char *name;
        uint8_t msb, lsb;
        double seconds; // 0: no glide
    } cases[] = {
        {"no time", 0, 0, 0.0},
        {"LSB alone", 0, 100, 0.100},
        {"MSB alone", 1, 0, 0.128},
        {"both", 2, 37, 0.293},
        {"longest", 127, 127, 16.383},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player p(dcFont());
        ASSERT_TRUE(p.player);
        p.send({0xB0, 5, c.msb, 0xB0, 37, c.lsb, 0xB0, 84, 60, 0x90, 67, 100});
        const int32_t slot = heldOn(p.f(), 0).at(0);
        const kiv_voice_ext &x = recordOf(p.f(), slot);
        if (c.seconds == 0.0) {
            EXPECT_EQ(x.glideCents, 0.0);
            continue;
        }
        EXPECT_EQ(x.glideCents, -700.0);
        EXPECT_EQ(x.glidePerFrame, 700.0 / (c.seconds * kRate));
    }
}

TEST(Portamento, DataBytesBeyondTheirRangeKeepTheLongestTime) {
    // The channels themselves, as a host's parser might hand them data bytes
    // with the top bit set: each controller keeps its 7 bits, so the time is
    // at most 127 x 128 + 127 ms.
    kivtest::FontPtr font = kivtest::load(dcFont());
    ASSERT_TRUE(font);
    kivmidi::MidiChannels channels;
    ASSERT_TRUE(channels.attach(font.get()));
    kiv_set_model(font.get(), KIV_MODEL_SF2);
    channels.resetAll();
    channels.apply(0xB0, 5, 0xFF);
    channels.apply(0xB0, 37, 0xFF);
    channels.apply(0xB0, 84, 0xBC); // key 60
    channels.apply(0x90, 0xC3, 100); // key 67
    channels.flush();
    const std::vector<int32_t> held = heldOn(font.get(), 0);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(font->voices[held[0]].key, 67);
    EXPECT_EQ(recordOf(font.get(), held[0]).glideCents, -700.0);
    EXPECT_EQ(recordOf(font.get(), held[0]).glidePerFrame, 700.0 / (16.383 * kRate));
}

TEST(Portamento, WhichNotesGlide) {
    struct Case {
        const char *name;
        int mode;                    // kiv_midi_player_set_portamento_mode; -1 leaves the default
        std::vector<uint8_t> before; // after portamento on (CC 5 = 1), before the note of key 64
        double glide;                // the note's glide at its start
    } cases[] = {
        {"default: a legato note glides", -1, {0x90, 60, 100}, -400.0},
        {"default: a staccato note does not", -1, {0x90, 60, 100, 0x80, 60, 0}, 0.0},
        {"each note: staccato", KIV_MIDI_PORTAMENTO_EACH_NOTE, {0x90, 60, 100, 0x80, 60, 0}, -400.0},
        {"each note: legato", KIV_MIDI_PORTAMENTO_EACH_NOTE, {0x90, 60, 100}, -400.0},
        {"staccato only: staccato", KIV_MIDI_PORTAMENTO_STACCATO_ONLY, {0x90, 60, 100, 0x80, 60, 0}, -400.0},
        {"staccato only: legato", KIV_MIDI_PORTAMENTO_STACCATO_ONLY, {0x90, 60, 100}, 0.0},
        {"from the last note, not the lowest", -1, {0x90, 60, 100, 0x90, 72, 100}, 800.0},
        {"portamento off", -1, {0xB0, 65, 0, 0x90, 60, 100}, 0.0},
        {"portamento control with portamento off", -1, {0xB0, 65, 0, 0xB0, 84, 61}, -300.0},
        {"portamento control over the last note", -1, {0x90, 60, 100, 0xB0, 84, 70}, 600.0},
        {"portamento control is used once", -1, {0xB0, 65, 0, 0xB0, 84, 61, 0x90, 62, 100, 0x80, 62, 0}, 0.0},
        {"a controller reset forgets it", -1, {0xB0, 84, 61, 0xB0, 121, 0}, 0.0},
        {"the note's own key", -1, {0x90, 64, 100}, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player p(dcFont());
        ASSERT_TRUE(p.player);
        if (c.mode >= 0) kiv_midi_player_set_portamento_mode(p.player.get(), c.mode);
        p.send({0xB0, 65, 127, 0xB0, 5, 1});
        p.send(c.before);
        const uint32_t order = p.f()->voicePlayIndex;
        p.send({0x90, 64, 100});
        for (int32_t slot : heldOn(p.f(), 0)) {
            if (p.f()->voices[slot].startOrder != order) continue;
            EXPECT_EQ(kiv_voice_get_glide(p.f(), slot), c.glide);
        }
    }
}

// ---- Mono mode and legato ------------------------------------------------------

TEST(MonoMode, OneNoteSoundsPerChannel) {
    // Two layers: each note is a group of two voices.
    Player p(dcFont(2));
    ASSERT_TRUE(p.player);
    p.send({0xB0, 126, 1});
    struct Step {
        std::vector<uint8_t> message;
        int key;       // the key channel 0's note sounds at (-1: none held)
        bool sameVoices; // the voices of the step before go on
    } steps[] = {
        {{0x90, 60, 100}, 60, false},
        {{0x90, 64, 100}, 64, true},  // legato
        {{0x90, 67, 100}, 67, true},
        {{0x80, 64, 0}, 67, true},    // an older key let go: nothing changes
        {{0x80, 67, 0}, 60, true},    // the sounding key let go: back to the newest key down
        {{0x80, 60, 0}, -1, false},
        {{0x90, 62, 100}, 62, false}, // staccato: a new note
        {{0x90, 62, 100}, 62, false}, // the same key again
    };
    std::vector<int32_t> before;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.key);
        p.send(s.message);
        const std::vector<int32_t> held = heldOn(p.f(), 0);
        if (s.key < 0) {
            EXPECT_TRUE(held.empty());
        } else {
            ASSERT_EQ(held.size(), 2u);
            for (int32_t slot : held) EXPECT_EQ(p.f()->voices[slot].key, s.key);
            if (s.sameVoices) {
                EXPECT_EQ(held, before);
            } else {
                EXPECT_NE(held, before);
            }
        }
        before = held;
        p.render(4 * kBlock);
    }
    // Another channel stays polyphonic; CC 127 makes channel 0 so again.
    p.send({0x91, 60, 100, 0x91, 64, 100});
    EXPECT_EQ(heldOn(p.f(), 1).size(), 4u);
    p.send({0xB0, 127, 0});
    EXPECT_TRUE(heldOn(p.f(), 0).empty());
    p.send({0x90, 60, 100, 0x90, 64, 100});
    EXPECT_EQ(heldOn(p.f(), 0).size(), 4u);
    // The legato pedal plays a channel mono while it is down, and a reset
    // ends mono mode.
    p.send({0xB0, 123, 0, 0xB0, 68, 127, 0x90, 60, 100, 0x90, 64, 100});
    EXPECT_EQ(heldOn(p.f(), 0).size(), 2u);
    p.send({0xB0, 68, 0, 0x90, 67, 100});
    EXPECT_EQ(heldOn(p.f(), 0).size(), 4u);
    p.send({0xB0, 126, 1, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x90, 60, 100, 0x90, 64, 100});
    EXPECT_EQ(heldOn(p.f(), 0).size(), 4u);
}

TEST(Legato, EnvelopesRunOnAtTheNewKey) {
    // A half-second attack, so that a new attack would show at once.
    const std::vector<uint8_t> bytes = dcFont(1, -1200);
    Player ref(bytes), p(bytes);
    ASSERT_TRUE(ref.player && p.player);
    ref.send({0x90, 60, 100});
    p.send({0xB0, 126, 1, 0x90, 60, 100});
    const int32_t slot = heldOn(p.f(), 0).at(0);
    for (int block = 0; block < 100; ++block) {
        if (block == 20) p.send({0x90, 64, 30}); // legato, softer: the note's dynamics stay
        if (block == 60) p.send({0x80, 64, 0});  // back to 60
        ref.render(kBlock);
        const std::vector<float> out = p.render(kBlock);
        ASSERT_EQ(heldOn(p.f(), 0), std::vector<int32_t>{slot}) << "block " << block;
        const kiv_voice &a = ref.f()->voices[heldOn(ref.f(), 0).at(0)], &b = p.f()->voices[slot];
        ASSERT_EQ(b.ampEnv.level, a.ampEnv.level) << "block " << block;
        ASSERT_EQ(b.ampEnv.segment, a.ampEnv.segment) << "block " << block;
        ASSERT_EQ(b.key, block >= 20 && block < 60 ? 64 : 60);
        ASSERT_EQ(b.pitchCents, a.pitchCents + (block >= 20 && block < 60 ? 400.0 : 0.0));
        if (block > 0) {
            EXPECT_GT(out[kBlock - 1], 0.0f);
        }
    }

    // Retriggered, the legato note is a new note with its own attack.
    Player r(bytes);
    ASSERT_TRUE(r.player);
    kiv_midi_player_set_legato_mode(r.player.get(), KIV_MIDI_LEGATO_RETRIGGER);
    kiv_midi_player_set_legato_mode(r.player.get(), 7); // ignored
    r.send({0xB0, 126, 1, 0x90, 60, 100});
    r.render(20 * kBlock);
    r.send({0x90, 64, 100});
    const std::vector<int32_t> held = heldOn(r.f(), 0);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0], slot);
    EXPECT_EQ(r.f()->voices[held[0]].ampEnv.level, 0.0f);
    EXPECT_EQ(releasingOn(r.f(), 0), 1);
    // Going back retriggers too, at the older key's velocity.
    r.send({0x80, 64, 0});
    ASSERT_EQ(heldOn(r.f(), 0).size(), 1u);
    EXPECT_EQ(r.f()->voices[heldOn(r.f(), 0)[0]].key, 60);
    EXPECT_EQ(recordOf(r.f(), heldOn(r.f(), 0)[0]).velocity, 100);
}

TEST(Legato, MultiRetriggerRisesAgainFromTheLevelReached) {
    // Attack 0.1 s (4410 frames), decay 0.5 s to 20 dB down.
    sf2::Font f;
    const int s = f.addSample("dc", std::vector<int16_t>(2000, 16000), 44100, 60, std::make_pair(100u, 1900u));
    sf2::Instrument inst;
    inst.name = "dc";
    sf2::Zone z;
    z.gens = {sf2::Gen(sf2::attackVolEnv, -3986), sf2::Gen(sf2::decayVolEnv, -1200), sf2::Gen(sf2::sustainVolEnv, 200),
              sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, s)};
    inst.zones.push_back(z);
    f.addPresetOver(inst, "dc", 0, 0);
    Player p(sf2::write(f));
    ASSERT_TRUE(p.player);
    kiv_midi_player_set_legato_mode(p.player.get(), KIV_MIDI_LEGATO_MULTI_RETRIGGER);
    p.send({0xB0, 126, 1, 0x90, 60, 100});
    p.render(690 * kBlock); // at the sustain level
    const int32_t slot = heldOn(p.f(), 0).at(0);
    const kiv_voice &v = p.f()->voices[slot];
    ASSERT_EQ(v.ampEnv.segment, KIV_SEGMENT_SUSTAIN);
    const float sustain = v.ampEnv.level;
    const int32_t attack = kiv_trunc_samples(v.ampEnv.params.attack * kRate);
    ASSERT_EQ(attack, 4410); // 2^(-3986 / 1200) = 0.10002 s, cut to whole frames
    p.send({0x90, 67, 50});
    EXPECT_EQ(heldOn(p.f(), 0), std::vector<int32_t>{slot});
    EXPECT_EQ(v.key, 67);
    EXPECT_EQ(recordOf(p.f(), slot).velocity, 50);
    EXPECT_EQ(v.ampEnv.segment, KIV_SEGMENT_ATTACK);
    EXPECT_EQ(v.ampEnv.level, sustain); // no step
    EXPECT_EQ(v.ampEnv.samplesLeft, kiv_trunc_samples((1.0f - sustain) * static_cast<float>(attack)));
    // It rises at the attack's own rate, then decays again.
    p.render(kBlock);
    EXPECT_EQ(v.ampEnv.level, sustain + 64.0f * (1.0f / static_cast<float>(attack)));
    p.render(70 * kBlock);
    EXPECT_EQ(v.ampEnv.segment, KIV_SEGMENT_DECAY);
    // Going back to key 60 retriggers as well; a released voice is not.
    p.render(300 * kBlock);
    p.send({0x80, 67, 0});
    EXPECT_EQ(v.key, 60);
    EXPECT_EQ(v.ampEnv.segment, KIV_SEGMENT_ATTACK);
    EXPECT_EQ(recordOf(p.f(), slot).velocity, 100);
    p.send({0x80, 60, 0});
    EXPECT_EQ(kiv_voice_retrigger(p.f(), slot, 100), 0);
    EXPECT_EQ(kiv_voice_retrigger(p.f(), -1, 100), 0);
}

TEST(Legato, ANoteOutsideTheSoundingRegionStartsAfresh) {
    // Two zones split at key 64: a legato note across the split needs the
    // other zone's sample.
    sf2::Font f;
    const int s = f.addSample("dc", std::vector<int16_t>(2000, 16000), 44100, 60, std::make_pair(100u, 1900u));
    sf2::Instrument inst;
    inst.name = "split";
    for (auto range : {std::make_pair(0, 63), std::make_pair(64, 127)}) {
        sf2::Zone z;
        z.gens = {sf2::Gen::range(sf2::keyRange, static_cast<uint8_t>(range.first), static_cast<uint8_t>(range.second)),
                  sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, s)};
        inst.zones.push_back(z);
    }
    f.addPresetOver(inst, "split", 0, 0);
    Player p(sf2::write(f));
    ASSERT_TRUE(p.player);
    p.send({0xB0, 126, 1, 0x90, 60, 100});
    const int32_t low = heldOn(p.f(), 0).at(0);
    p.send({0x90, 62, 100});
    EXPECT_EQ(heldOn(p.f(), 0), std::vector<int32_t>{low});
    p.send({0x90, 66, 100});
    const std::vector<int32_t> high = heldOn(p.f(), 0);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_NE(high[0], low);
    EXPECT_EQ(p.f()->voices[high[0]].region->loKey, 64);
    EXPECT_EQ(releasingOn(p.f(), 0), 1);
}

TEST(Legato, PedalsMonoModeAndPortamentoTogether) {
    Player p(dcFont());
    ASSERT_TRUE(p.player);
    // Mono, portamento over 128 ms, the sustain pedal down.
    p.send({0xB0, 126, 1, 0xB0, 65, 127, 0xB0, 5, 1, 0xB0, 64, 127});
    const double perFrame100 = 100.0 / (0.128 * kRate); // cents per frame per 100 cents of glide
    p.send({0x90, 60, 100, 0x80, 60, 0});
    ASSERT_EQ(heldOn(p.f(), 0).size(), 1u); // the pedal holds it
    // A new note with no key down is staccato: the note under the pedal ends
    // all the same, and the default portamento does not glide it.
    p.send({0x90, 67, 100});
    const std::vector<int32_t> held = heldOn(p.f(), 0);
    ASSERT_EQ(held.size(), 1u);
    const int32_t slot = held[0];
    EXPECT_EQ(releasingOn(p.f(), 0), 1);
    EXPECT_EQ(kiv_voice_get_glide(p.f(), slot), 0.0);
    // Legato down to 64: the voice glides from 67.
    p.send({0x90, 64, 100});
    EXPECT_EQ(heldOn(p.f(), 0), std::vector<int32_t>{slot});
    EXPECT_EQ(p.f()->voices[slot].key, 64);
    EXPECT_EQ(kiv_voice_get_glide(p.f(), slot), 300.0);
    EXPECT_DOUBLE_EQ(recordOf(p.f(), slot).glidePerFrame, 3.0 * perFrame100);
    // 10 blocks on, back to 67 from where the glide has got to: 300 - 640 x
    // 3 x perFrame100 cents above 64, so that much minus 300 from 67.
    p.render(10 * kBlock);
    const double partway = 300.0 - 640.0 * 3.0 * perFrame100;
    EXPECT_NEAR(kiv_voice_get_glide(p.f(), slot), partway, 1e-9);
    p.send({0x80, 64, 0});
    EXPECT_EQ(heldOn(p.f(), 0), std::vector<int32_t>{slot});
    EXPECT_EQ(p.f()->voices[slot].key, 67);
    EXPECT_NEAR(kiv_voice_get_glide(p.f(), slot), partway - 300.0, 1e-9);
    EXPECT_EQ(recordOf(p.f(), slot).glidePerFrame, -kiv_voice_get_glide(p.f(), slot) / (0.128 * kRate));
    // The last key let go: the pedal holds the note until it is lifted.
    p.send({0x80, 67, 0});
    EXPECT_EQ(heldOn(p.f(), 0), std::vector<int32_t>{slot});
    p.send({0xB0, 64, 0});
    EXPECT_TRUE(heldOn(p.f(), 0).empty());

    // The shortest note: a legato note let go at once goes back at once; the
    // last key's note-off waits for the note's shortest length.
    kiv_midi_player_set_shortest_note(p.player.get(), 0.1);
    p.send({0x90, 60, 100, 0x90, 62, 100, 0x80, 62, 0, 0x80, 60, 0});
    ASSERT_EQ(heldOn(p.f(), 0).size(), 1u);
    EXPECT_EQ(p.f()->voices[heldOn(p.f(), 0)[0]].key, 60);
    p.render(60 * kBlock); // 87 ms
    EXPECT_EQ(heldOn(p.f(), 0).size(), 1u);
    p.render(10 * kBlock);
    EXPECT_TRUE(heldOn(p.f(), 0).empty());

    // Sostenuto, pressed over key 60, holds its note at the legato key.
    kiv_midi_player_set_shortest_note(p.player.get(), 0.0);
    p.send({0x90, 60, 100, 0xB0, 66, 127, 0x90, 65, 100, 0x80, 60, 0, 0x80, 65, 0});
    p.render(80 * kBlock);
    ASSERT_EQ(heldOn(p.f(), 0).size(), 1u);
    EXPECT_EQ(p.f()->voices[heldOn(p.f(), 0)[0]].key, 65);
    p.send({0xB0, 66, 0});
    EXPECT_TRUE(heldOn(p.f(), 0).empty());
}

TEST(Legato, TheBasicModelKeepsItsOwnBehaviour) {
    // The mode messages end the channel's notes, and nothing else changes:
    // the same samples as without the new controllers.
    const std::vector<uint8_t> bytes = dcFont(1, -3000);
    Player plain(bytes, KIV_MODEL_BASIC), busy(bytes, KIV_MODEL_BASIC);
    ASSERT_TRUE(plain.player && busy.player);
    busy.send({0xB0, 126, 1, 0xB0, 65, 127, 0xB0, 5, 2, 0xB0, 84, 50, 0xB0, 68, 127});
    for (Player *p : {&plain, &busy}) {
        p->send({0x90, 60, 100});
        p->render(10 * kBlock);
        p->send({0x90, 64, 100});
    }
    EXPECT_EQ(heldOn(busy.f(), 0).size(), 2u);
    for (int32_t slot : heldOn(busy.f(), 0)) {
        EXPECT_EQ(kiv_voice_get_glide(busy.f(), slot), 0.0);
        EXPECT_FALSE(recordOf(busy.f(), slot).used);
    }
    EXPECT_EQ(plain.render(100 * kBlock), busy.render(100 * kBlock));
}

TEST(Legato, HandlingNotesAllocatesNothing) {
    kivtest::FontPtr font = kivtest::load(dcFont(2));
    ASSERT_TRUE(font);
    kiv_set_max_voices(font.get(), 32);
    PlayerPtr player(kiv_midi_player_create(font.get(), kRate, KIV_MONO));
    ASSERT_TRUE(player);
    const std::vector<uint8_t> traffic = {
        0xB0, 126, 1, 0xB0, 65, 127, 0xB0, 5, 0, 0xB0, 37, 90, 0xB0, 64, 127, // mono, portamento, sustain
        0x90, 60, 100, 0x90, 64, 90, 0x90, 67, 80, 0x80, 64, 0, 0x80, 67, 0,  // legato up and back
        0xB0, 84, 40, 0x90, 72, 100, 0x80, 72, 0, 0x80, 60, 0, 0xB0, 64, 0,
        0xB0, 68, 127, 0x91, 50, 100, 0x91, 52, 100, 0x81, 50, 0, 0xB1, 68, 0, 0xB0, 127, 0,
    };
    std::vector<float> out(512);
    auto cycle = [&] {
        for (uint32_t offset = 0; offset < 400; offset += 100)
            kiv_midi_player_midi(player.get(), traffic.data(), traffic.size(), offset);
        kiv_midi_player_render_float(player.get(), out.data(), 512);
    };
    kivtest::expectWarmCallsAllocateNothing(cycle);
}

TEST(Legato, RealFontsKeepOneNoteInMonoMode) {
    int fonts = 0;
    for (const std::string &path : {kivtest::fluidR3Path(), kivtest::timGm6mbPath()}) {
        if (path.empty()) continue;
        ++fonts;
        SCOPED_TRACE(path);
        kivtest::FontPtr font(kiv_load_filename(path.c_str()));
        ASSERT_TRUE(font);
        PlayerPtr player(kiv_midi_player_create(font.get(), kRate, KIV_MONO));
        ASSERT_TRUE(player);
        std::vector<float> out(16 * kBlock);
        // Flute, violin, lead synth and bass over wide leaps, legato with
        // portamento: one note's group sounds at each step, at its key.
        for (uint8_t program : {73, 40, 81, 33}) {
            const uint8_t setup[] = {0xC0, program, 0xB0, 126, 1, 0xB0, 65, 127, 0xB0, 5, 1};
            kiv_midi_player_midi(player.get(), setup, sizeof setup, 0);
            int previous = -1;
            for (uint8_t key : {36, 48, 55, 72, 84, 60, 96, 40}) {
                const uint8_t on[] = {0x90, key, 100};
                kiv_midi_player_midi(player.get(), on, sizeof on, 0);
                if (previous >= 0) {
                    const uint8_t off[] = {0x80, static_cast<uint8_t>(previous), 0};
                    kiv_midi_player_midi(player.get(), off, sizeof off, 0);
                }
                kiv_midi_player_render_float(player.get(), out.data(), 16 * kBlock);
                const std::vector<int32_t> held = heldOn(font.get(), 0);
                uint32_t order = 0;
                for (size_t i = 0; i < held.size(); ++i) {
                    const kiv_voice &v = font->voices[held[i]];
                    EXPECT_EQ(v.key, key);
                    if (i == 0) order = v.startOrder;
                    EXPECT_EQ(v.startOrder, order);
                }
                for (float x : out) ASSERT_TRUE(std::isfinite(x));
                previous = key;
            }
            const uint8_t end[] = {0xB0, 123, 0};
            kiv_midi_player_midi(player.get(), end, sizeof end, 0);
        }
    }
    if (fonts == 0) GTEST_SKIP() << "no General MIDI font installed";
}
