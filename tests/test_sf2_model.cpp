// The SoundFont 2.04 model on fonts built for each behaviour: the
// attenuation scale, the volume controllers through their modulators, the
// sine pan law, the resonance offset and gain, decay and release at 96 dB
// per nominal time, the modulation envelope's attack, the effect sends,
// NRPN, Reset All Controllers, and the model's data within the fault sweep.
#include "ext/font_ext.h"
#include "sf2/sf2_model.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include "kiv/kiv_ext.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

using kivtest::FontPtr;

constexpr int kRate = 44100;

using kivtest::sine;

// Presets 0.. over one looped 441 Hz sine, each with its own instrument
// generators.
FontPtr loadPresets(const std::vector<std::vector<sf2::Gen>> &presets, std::vector<sf2::Mod> mods = {}) {
    sf2::Font font;
    int s = font.addSample("sine", sine(100, 2000), kRate, 60);
    for (size_t p = 0; p < presets.size(); ++p) {
        sf2::Zone z{presets[p], mods};
        z.gens.insert(z.gens.begin(), sf2::Gen(sf2::sampleModes, 1));
        z.gens.push_back(sf2::Gen(sf2::sampleID, s));
        font.addPresetOver(sf2::Instrument{"i" + std::to_string(p), {z}}, "p" + std::to_string(p), 0,
                           static_cast<uint16_t>(p));
    }
    FontPtr f = kivtest::load(font);
    if (f) {
        kiv_set_model(f.get(), KIV_MODEL_SF2);
        kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, kRate, 0.0f);
    }
    return f;
}

const kiv_voice_ext &record(kiv *f, int32_t slot) { return kiv_font_ext_of(f)->voices[slot]; }

double rmsDB(kiv *f, int frames) {
    std::vector<float> out(2 * static_cast<size_t>(frames));
    kiv_render_float(f, out.data(), frames, 0);
    double e = 0;
    for (float x : out) e += static_cast<double>(x) * x;
    return 10.0 * std::log10(e / static_cast<double>(out.size()));
}

TEST(Sf2Model, AttenuationTakesFourTenthsOfTheGenerator) {
    // 200 cB written is 80 cB: 8 dB, whatever the modulators add to both.
    FontPtr f = loadPresets({{}, {sf2::Gen(sf2::initialAttenuation, 200)}});
    ASSERT_TRUE(f);
    kiv_note_on(f.get(), 0, 60, 1.0f);
    const double loud = rmsDB(f.get(), 4410);
    kiv_note_off_all(f.get());
    for (int i = 0; i < 20; ++i) rmsDB(f.get(), 4410);
    ASSERT_EQ(kiv_active_voice_count(f.get()), 0);
    kiv_note_on(f.get(), 1, 60, 1.0f);
    EXPECT_NEAR(rmsDB(f.get(), 4410) - loud, -8.0, 0.001);
    EXPECT_NEAR(record(f.get(), 0).attenuationCB, record(f.get(), 0).region.initialAttenuation * 10.0f, 1e-3);
}

TEST(Sf2Model, SineLawPan) {
    // Pans of -25 %, 0 and +40 % (tenths of a percent in the file).
    struct Case {
        int pan;
        double left, right; // sin(pi/2 x (0.5 -+ pan)) worked out by hand
    };
    const Case cases[] = {{-250, 0.9238795325, 0.3826834324}, {0, 0.7071067812, 0.7071067812},
                          {400, 0.1564344650, 0.9876883406}, {-700, 1.0, 0.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pan);
        FontPtr f = loadPresets({{sf2::Gen(sf2::pan, c.pan)}});
        ASSERT_TRUE(f);
        kiv_note_on(f.get(), 0, 60, 1.0f);
        EXPECT_NEAR(f->voices[0].panLeft, c.left, 1e-7);
        EXPECT_NEAR(f->voices[0].panRight, c.right, 1e-7);
    }
}

TEST(Sf2Model, ResonanceLessThreeDecibelsAndItsGain) {
    struct Case {
        int q;            // centibels in the file
        double qInv;      // 10^(-(q/10 - 3.01)/20)
        double gain;      // sqrt(qInv): half the peak's height off
    };
    const Case cases[] = {{0, 1.414165, 1.189187}, {100, 0.4471982, 0.6687288}, {960, 2.2413e-05, 0.004734237}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.q);
        FontPtr f = loadPresets({{sf2::Gen(sf2::initialFilterFc, 7000), sf2::Gen(sf2::initialFilterQ, c.q)}});
        ASSERT_TRUE(f);
        kiv_note_on(f.get(), 0, 60, 1.0f);
        EXPECT_NEAR(f->voices[0].lowpass.qInv, c.qInv, c.qInv * 1e-5);
        EXPECT_NEAR(record(f.get(), 0).live.filterGain, c.gain, c.gain * 1e-5);
        EXPECT_TRUE(f->voices[0].lowpass.active);
    }
}

TEST(Sf2Model, DecayAndReleaseFallNinetySixDecibelsPerNominalTime) {
    // Decay of 1 s (0 timecents) towards a sustain of 100 dB down, release of
    // 0.5 s (-1200 timecents): after 0.25 s of decay 24 dB down, and 0.125 s
    // into the release 24 dB below where it started.
    FontPtr f = loadPresets({{sf2::Gen(sf2::decayVolEnv, 0), sf2::Gen(sf2::sustainVolEnv, 1000),
                              sf2::Gen(sf2::releaseVolEnv, -1200)}});
    ASSERT_TRUE(f);
    kiv_note_on(f.get(), 0, 60, 1.0f);
    std::vector<float> out(2 * 11025);
    kiv_render_float(f.get(), out.data(), 11025, 0);
    EXPECT_NEAR(20.0 * std::log10(f->voices[0].ampEnv.level), -24.0, 0.05);
    const float before = f->voices[0].ampEnv.level;
    kiv_note_off_all(f.get());
    kiv_render_float(f.get(), out.data(), 5513, 0);
    EXPECT_NEAR(20.0 * std::log10(f->voices[0].ampEnv.level / before), -24.0, 0.25);
}

TEST(Sf2Model, ModulationAttackTakesItsTimeAtEveryVelocity) {
    // An attack of 1 s: half way there after 0.5 s at any velocity, and read
    // through the convex curve.
    for (float vel : {1.0f, 0.3f}) {
        FontPtr f = loadPresets({{sf2::Gen(sf2::attackModEnv, 0), sf2::Gen(sf2::modEnvToPitch, 1200)}});
        ASSERT_TRUE(f);
        kiv_note_on(f.get(), 0, 60, vel);
        std::vector<float> out(2 * 22050);
        kiv_render_float(f.get(), out.data(), 22050, 0);
        EXPECT_EQ(f->voices[0].modEnv.segment, KIV_SEGMENT_ATTACK);
        EXPECT_NEAR(f->voices[0].modEnv.level, 0.5, 0.01);
        EXPECT_GT(kiv_sf2_convex(0.5f), 0.8f);
    }
}

TEST(Sf2Model, ModulationEnvelopeStepsByWholeBlocks) {
    // Attack -8749 tc = 281.4 frames, 4.40 blocks: cut and one more, 5.
    // Hold -12000 tc = 43.1 frames, 0.67 blocks: rounded, 1. Decay -7227 tc
    // = 678.5 frames, 10.6 blocks: rounded, 11, falling 1/11 a block to the
    // sustain of 50 %. Release -7260 tc = 10.4 blocks: cut and one more, 11,
    // falling 1/11 a block from where the note-off found it. Each block
    // reads the level its step reaches, at any velocity.
    const float held[] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.0f, 10 / 11.0f, 9 / 11.0f,
                          8 / 11.0f, 7 / 11.0f, 6 / 11.0f, 0.5f, 0.5f};
    const float released[] = {0.5f - 1 / 11.0f, 0.5f - 2 / 11.0f, 0.5f - 3 / 11.0f,
                              0.5f - 4 / 11.0f, 0.5f - 5 / 11.0f, 0.0f};
    for (float vel : {1.0f, 0.1f}) {
        SCOPED_TRACE(vel);
        FontPtr f = loadPresets({{sf2::Gen(sf2::attackModEnv, -8749), sf2::Gen(sf2::decayModEnv, -7227),
                                  sf2::Gen(sf2::sustainModEnv, 500), sf2::Gen(sf2::releaseModEnv, -7260),
                                  sf2::Gen(sf2::releaseVolEnv, 2000), sf2::Gen(sf2::modEnvToPitch, 1200)}});
        ASSERT_TRUE(f);
        kiv_note_on(f.get(), 0, 60, vel);
        std::vector<float> out(2 * 64);
        for (float level : held) {
            kiv_render_float(f.get(), out.data(), 64, 0);
            EXPECT_NEAR(f->voices[0].modEnv.level, level, 1e-5);
        }
        kiv_note_off(f.get(), 0, 60);
        for (float level : released) {
            kiv_render_float(f.get(), out.data(), 64, 0);
            EXPECT_NEAR(f->voices[0].modEnv.level, level, 1e-5);
        }
        EXPECT_EQ(f->voices[0].modEnv.segment, KIV_SEGMENT_DONE);
    }
}

TEST(Sf2Model, TremoloOnlyTakesLevelAway) {
    // A modulation LFO of 8.2 Hz at 60 cB either way: the half of the swing
    // that would raise the level leaves it at the steady level; the other
    // half takes up to 6 dB away (less the LFO's step of 0.05 a block).
    for (int depth : {60, -60}) {
        SCOPED_TRACE(depth);
        FontPtr f = loadPresets({{}, {sf2::Gen(sf2::modLfoToVolume, static_cast<int16_t>(depth)),
                                      sf2::Gen(sf2::freqModLFO, 0), sf2::Gen(sf2::delayModLFO, -12000)}});
        ASSERT_TRUE(f);
        auto peaks = [&](int preset) {
            kiv_note_off_all(f.get());
            for (int i = 0; i < 40 && kiv_active_voice_count(f.get()) > 0; ++i) rmsDB(f.get(), 4410);
            kiv_note_on(f.get(), preset, 60, 1.0f);
            rmsDB(f.get(), 4410);
            std::vector<float> out(2 * 64);
            double low = 1e9, high = 0;
            for (int b = 0; b < 1400; ++b) { // 2 s: 16 LFO periods
                kiv_render_float(f.get(), out.data(), 64, 0);
                double peak = 0;
                for (float x : out) peak = std::max(peak, std::fabs(static_cast<double>(x)));
                low = std::min(low, peak);
                high = std::max(high, peak);
            }
            return std::array<double, 2>{low, high};
        };
        const auto steady = peaks(0), trembling = peaks(1);
        EXPECT_NEAR(trembling[1] / steady[1], 1.0, 1e-4);
        EXPECT_NEAR(20.0 * std::log10(trembling[0] / steady[1]), -6.0, 0.3);
    }
}

TEST(Sf2Model, ModulatorsMoveTheSampleStartAtNoteOn) {
    // A start 1000 samples in, less 2000 x key / 128 from a key modulator:
    // key 0 starts at 1000, key 32 at 500, key 64 at the sample's start. A
    // hostile coarse offset holds the start to the region's end: the voice
    // ends at once.
    const std::vector<sf2::Gen> gens = {sf2::Gen(sf2::startAddrsOffset, 1000)};
    const sf2::Mod byKey{3, sf2::startAddrsOffset, -2000, 0, 0};
    const sf2::Mod hostile{0, sf2::startAddrsCoarseOffset, 32767, 0, 0};
    FontPtr plain = loadPresets({gens}), moved = loadPresets({gens}, {byKey}), far = loadPresets({gens}, {hostile});
    ASSERT_TRUE(plain && moved && far);
    for (int key : {0, 32, 64}) {
        SCOPED_TRACE(key);
        kiv_note_on(plain.get(), 0, key, 1.0f);
        kiv_note_on(moved.get(), 0, key, 1.0f);
        EXPECT_EQ(moved->voices[0].samplePosition - plain->voices[0].samplePosition, -2000.0 * key / 128);
        kiv_note_off_all(plain.get());
        kiv_note_off_all(moved.get());
        for (int i = 0; i < 20; ++i) {
            rmsDB(plain.get(), 4410);
            rmsDB(moved.get(), 4410);
        }
    }
    kiv_note_on(far.get(), 0, 60, 1.0f);
    EXPECT_EQ(far->voices[0].samplePosition, static_cast<double>(far->voices[0].region->end));
    rmsDB(far.get(), 64);
    EXPECT_EQ(kiv_active_voice_count(far.get()), 0);
}

TEST(Sf2Model, ControllersMoveSoundingVoicesThroughTheirModulators) {
    FontPtr f = loadPresets({{}});
    ASSERT_TRUE(f);
    kiv *font = f.get();
    kiv_channel_set_presetnumber(font, 0, 0, 0);
    kiv_channel_note_on(font, 0, 60, 1.0f);
    const kiv_voice_ext &x = record(font, 0);
    // Volume 100 from the start; 127 is louder, 0 silences by 96 dB.
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 7), 100);
    kiv_channel_midi_control(font, 0, 7, 127);
    EXPECT_GT(x.live.gainOffsetDB, 3.0f);
    EXPECT_LT(x.live.gainOffsetDB, 5.0f);
    kiv_channel_midi_control(font, 0, 7, 0);
    EXPECT_LT(x.live.gainOffsetDB, -90.0f);
    kiv_channel_midi_control(font, 0, 7, 100);
    EXPECT_EQ(x.live.gainOffsetDB, 0.0f);
    // The mod wheel and channel pressure add up to 50 cents of vibrato each.
    EXPECT_EQ(x.live.vibLfoToPitch, 0.0f);
    kiv_channel_midi_control(font, 0, 1, 127);
    EXPECT_NEAR(x.live.vibLfoToPitch, 50.0f, 0.5f);
    kiv_channel_set_pressure(font, 0, 127);
    EXPECT_NEAR(x.live.vibLfoToPitch, 100.0f, 1.0f);
    // Pan through its modulator, with the sine law.
    kiv_channel_midi_control(font, 0, 10, 0);
    EXPECT_FLOAT_EQ(font->voices[0].panRight, 0.0f);
    EXPECT_FLOAT_EQ(font->voices[0].panLeft, 1.0f);
    // Both sends start at 0, the font's own (none here) aside; each
    // controller adds 200 x value/128 tenths of a percent.
    float reverb = 1, chorus = 1;
    ASSERT_EQ(kiv_voice_get_sends(font, 0, &reverb, &chorus), 1);
    EXPECT_EQ(reverb, 0.0f);
    EXPECT_EQ(chorus, 0.0f);
    kiv_channel_midi_control(font, 0, 91, 40);
    kiv_channel_midi_control(font, 0, 93, 64);
    kiv_voice_get_sends(font, 0, &reverb, &chorus);
    EXPECT_NEAR(reverb, 0.0625f, 1e-6f);
    EXPECT_NEAR(chorus, 0.1f, 1e-6f);

    // Reset All Controllers: wheel, wheel modulation, pressure and
    // expression go back; volume and pan stay.
    kiv_channel_set_pitchwheel(font, 0, 12000);
    kiv_channel_midi_control(font, 0, 7, 90);
    kiv_channel_midi_control(font, 0, 11, 30);
    kiv_channel_midi_control(font, 0, 121, 0);
    EXPECT_EQ(kiv_channel_get_pitchwheel(font, 0), 8192);
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 7), 90);
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 10), 0);
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 11), 127);
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 1), 0);
    EXPECT_EQ(x.live.vibLfoToPitch, 0.0f);
}

TEST(Sf2Model, NrpnSetsGeneratorsOfTheChannel) {
    FontPtr f = loadPresets({{sf2::Gen(sf2::initialFilterFc, 6000)}});
    ASSERT_TRUE(f);
    kiv *font = f.get();
    kiv_channel_set_presetnumber(font, 0, 0, 0);
    kiv_channel_note_on(font, 0, 60, 1.0f);
    // NRPN 120 / generator 8 (cut-off), data 8192 + 100: 100 steps of 2 cents.
    const int messages[][2] = {{99, 120}, {98, 8}, {6, 64}, {38, 100}};
    for (const auto &m : messages) kiv_channel_midi_control(font, 0, m[0], m[1]);
    EXPECT_EQ(record(font, 0).live.filterFc, 6200.0f);
    kiv_channel_note_on(font, 0, 64, 1.0f);
    EXPECT_EQ(record(font, 1).region.initialFilterFc, 6200);
    // LSB 100 adds 100 to the next number: generator 148 does not exist.
    for (const auto &m : {std::array<int, 2>{98, 100}, std::array<int, 2>{98, 48}, std::array<int, 2>{6, 70}})
        kiv_channel_midi_control(font, 0, m[0], m[1]);
    EXPECT_EQ(record(font, 0).live.filterFc, 6200.0f);
    // An RPN selected after it takes data entry back.
    kiv_channel_midi_control(font, 0, 101, 0);
    kiv_channel_midi_control(font, 0, 100, 0);
    kiv_channel_midi_control(font, 0, 6, 12);
    kiv_channel_midi_control(font, 0, 38, 0);
    EXPECT_EQ(kiv_channel_get_pitchrange(font, 0), 12.0f);
}

TEST(Sf2Model, ExclusiveClassSparesItsOwnNote) {
    // A stereo pair in one exclusive class: both sides sound; the next note
    // of the class cuts both.
    sf2::Font font;
    int s = font.addSample("sine", sine(100, 2000), kRate, 60);
    auto side = [&](int pan) {
        return sf2::Zone{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::exclusiveClass, 1), sf2::Gen(sf2::pan, pan),
                          sf2::Gen(sf2::sampleID, s)},
                         {}};
    };
    font.addPresetOver(sf2::Instrument{"hat", {side(-500), side(500)}}, "hat", 0, 0);
    FontPtr f = kivtest::load(font);
    ASSERT_TRUE(f);
    kiv_set_model(f.get(), KIV_MODEL_SF2);
    kiv_note_on(f.get(), 0, 46, 1.0f);
    EXPECT_LE(f->voices[0].ampEnv.segment, KIV_SEGMENT_SUSTAIN);
    EXPECT_LE(f->voices[1].ampEnv.segment, KIV_SEGMENT_SUSTAIN);
    kiv_note_on(f.get(), 0, 42, 1.0f);
    EXPECT_EQ(f->voices[0].ampEnv.segment, KIV_SEGMENT_RELEASE);
    EXPECT_EQ(f->voices[1].ampEnv.segment, KIV_SEGMENT_RELEASE);
    EXPECT_LE(f->voices[2].ampEnv.segment, KIV_SEGMENT_SUSTAIN);
    EXPECT_LE(f->voices[3].ampEnv.segment, KIV_SEGMENT_SUSTAIN);
}

TEST(Sf2Model, ScaleTuningScalesTheKeyNotTheTuning) {
    // Root 60, coarse -13 semitones, fine +20 cents, 50 cents per key: key
    // 64 sounds at 6000 + 50 x 4 - 1300 + 20 = 4920 cents.
    FontPtr f = loadPresets({{sf2::Gen(sf2::coarseTune, -13), sf2::Gen(sf2::fineTune, 20),
                              sf2::Gen(sf2::scaleTuning, 50)}});
    ASSERT_TRUE(f);
    kiv_note_on(f.get(), 0, 64, 1.0f);
    const kiv_voice &v = f->voices[0];
    EXPECT_NEAR(v.pitchCents + record(f.get(), 0).live.pitchOffset, 4920.0, 1e-9);
}

TEST(Sf2Model, PanInputsJoinTheChannelsPan) {
    // Channel pan 0.8 (+0.3) and a pan input of 0.2 (+0.1): p = 0.4, left
    // sin(pi/2 x 0.1), right sin(pi/2 x 0.9).
    FontPtr f = loadPresets({{}});
    ASSERT_TRUE(f);
    kiv_channel_set_presetnumber(f.get(), 0, 0, 0);
    kiv_channel_set_pan(f.get(), 0, 0.8f);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_voice_inputs in{};
    in.pan = 0.2f;
    ASSERT_EQ(kiv_voice_set_inputs(f.get(), 0, &in), 1);
    EXPECT_NEAR(f->voices[0].panLeft, 0.1564344650, 1e-6);
    EXPECT_NEAR(f->voices[0].panRight, 0.9876883406, 1e-6);
}

TEST(Sf2Model, BasicNotesKeepTheBasicModel) {
    // Voices keep the model they started with.
    FontPtr f = loadPresets({{sf2::Gen(sf2::initialAttenuation, 200)}});
    ASSERT_TRUE(f);
    kiv_set_model(f.get(), KIV_MODEL_BASIC);
    kiv_note_on(f.get(), 0, 60, 1.0f);
    kiv_set_model(f.get(), KIV_MODEL_SF2);
    kiv_note_on(f.get(), 0, 62, 1.0f);
    EXPECT_EQ(record(f.get(), 0).sf2, nullptr);
    EXPECT_EQ(f->voices[0].region, &f->presets[0].regions[0]);
    EXPECT_EQ(f->voices[0].gainDB, -20.0f);
    EXPECT_NE(record(f.get(), 1).sf2, nullptr);
    EXPECT_EQ(f->voices[1].region, &record(f.get(), 1).region);
}

} // namespace
