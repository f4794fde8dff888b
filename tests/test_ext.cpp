// The extension entry points: modulation inputs per voice (neutral inputs
// leave every bit as it was), rendering a set of voices, note-ons with an
// extra gain, single-voice releases, the model switch and the controller
// store, and the fine and coarse tuning parts of the channel messages.
#include "support/sf2_writer.h"
#include "support/test_util.h"
#include "voice/voice_lanes.h"

#include "kiv/kiv_ext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using kivtest::FontPtr;

constexpr int kRate = 44100;

using kivtest::sine;

// A looped sine of 441 Hz at key 60 with every modulation path in use: both
// LFOs on pitch, the modulation LFO on cut-off and volume, the modulation
// envelope on pitch and cut-off, a resonant filter and a panned zone.
sf2::Font modulatedFont() {
    sf2::Font font;
    int s = font.addSample("sine", sine(100, 2000), kRate, 60);
    sf2::Zone a{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::initialFilterFc, 9000), sf2::Gen(sf2::initialFilterQ, 60),
                 sf2::Gen(sf2::modLfoToPitch, 30), sf2::Gen(sf2::vibLfoToPitch, 20), sf2::Gen(sf2::modLfoToFilterFc, 800),
                 sf2::Gen(sf2::modLfoToVolume, 40), sf2::Gen(sf2::freqModLFO, 500), sf2::Gen(sf2::freqVibLFO, 900),
                 sf2::Gen(sf2::modEnvToPitch, 50), sf2::Gen(sf2::modEnvToFilterFc, -1500),
                 sf2::Gen(sf2::attackModEnv, -3000), sf2::Gen(sf2::decayModEnv, -1000), sf2::Gen(sf2::pan, -200),
                 sf2::Gen(sf2::sampleID, s)},
                {}};
    sf2::Zone b{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::pan, 300), sf2::Gen(sf2::sampleID, s)}, {}};
    font.addPresetOver(sf2::Instrument{"mod", {a, b}}, "mod", 0, 0);
    return font;
}

FontPtr loadFont(const sf2::Font &font, kiv_output_mode mode = KIV_STEREO_INTERLEAVED) {
    FontPtr f = kivtest::load(font);
    if (f) kiv_set_output(f.get(), mode, kRate, 0.0f);
    return f;
}

std::vector<float> render(kiv *f, int frames) {
    std::vector<float> out(static_cast<size_t>(frames) * (f->outputmode == KIV_MONO ? 1 : 2));
    kiv_render_float(f, out.data(), frames, 0);
    return out;
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double rms(const std::vector<float> &v, size_t first, size_t step) {
    double e = 0;
    size_t n = 0;
    for (size_t i = first; i < v.size(); i += step, ++n) e += static_cast<double>(v[i]) * v[i];
    return std::sqrt(e / static_cast<double>(n ? n : 1));
}

void playChord(kiv *f) {
    kiv_channel_set_presetnumber(f, 0, 0, 0);
    kiv_channel_set_presetnumber(f, 1, 0, 0);
    kiv_channel_set_pan(f, 1, 0.8f);
    kiv_channel_set_pitchwheel(f, 1, 9000);
    kiv_channel_note_on(f, 0, 60, 0.9f);
    kiv_channel_note_on(f, 1, 67, 0.5f);
    kiv_note_on(f, 0, 72, 0.7f);
}

TEST(Extension, NeutralInputsKeepEveryBit) {
    // The voices with inputs take the record's path through block set-up;
    // with every input 0 that path must give the same sums.
    const sf2::Font font = modulatedFont();
    for (bool scalar : {false, true}) {
        kiv_voice_lanes_force_scalar(scalar);
        for (kiv_output_mode mode : {KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE, KIV_MONO}) {
            SCOPED_TRACE(mode);
            FontPtr plain = loadFont(font, mode), with = loadFont(font, mode);
            ASSERT_TRUE(plain && with);
            playChord(plain.get());
            playChord(with.get());
            const kiv_voice_inputs zero{};
            int set = 0;
            for (int32_t i = 0; i < with->voiceNum; ++i) set += kiv_voice_set_inputs(with.get(), i, &zero);
            ASSERT_EQ(set, 6);
            for (int frames : {1, 63, 64, 200, 1000, 4410}) {
                if (frames == 1000) {
                    kiv_channel_note_off(plain.get(), 0, 60);
                    kiv_channel_note_off(with.get(), 0, 60);
                }
                ASSERT_TRUE(sameBits(render(plain.get(), frames), render(with.get(), frames))) << frames;
            }
        }
    }
    kiv_voice_lanes_force_scalar(false);
}

TEST(Extension, InputsMoveTheVoice) {
    sf2::Font font;
    int s = font.addSample("sine", sine(100, 2000), kRate, 60);
    font.addPresetOver(sf2::Instrument{"s", {sf2::Zone{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, s)}, {}}}},
                       "s", 0, 0);
    FontPtr ref = loadFont(font), f = loadFont(font);
    ASSERT_TRUE(ref && f);
    kiv_note_on(ref.get(), 0, 60, 1.0f);
    kiv_note_on(f.get(), 0, 60, 1.0f);
    render(ref.get(), 64);
    render(f.get(), 64);
    const std::vector<float> base = render(ref.get(), 4410);

    kiv_voice_inputs in{};
    in.gainDB = -6.0f;
    in.pan = 1.0f;
    in.reverbSend = 0.25f;
    in.chorusSend = 2.0f;
    ASSERT_EQ(kiv_voice_set_inputs(f.get(), 0, &in), 1);
    const std::vector<float> moved = render(f.get(), 4410);
    // Hard right: the left side is silent and the right takes the power of both.
    EXPECT_EQ(rms(moved, 0, 2), 0.0);
    const double expected = std::sqrt(rms(base, 0, 2) * rms(base, 0, 2) + rms(base, 1, 2) * rms(base, 1, 2)) *
                            std::pow(10.0, -6.0 / 20.0);
    EXPECT_NEAR(rms(moved, 1, 2), expected, expected * 1e-5);
    float reverb = -1, chorus = -1;
    ASSERT_EQ(kiv_voice_get_sends(f.get(), 0, &reverb, &chorus), 1);
    EXPECT_EQ(reverb, 0.25f); // the basic model sends nothing of its own
    EXPECT_EQ(chorus, 1.0f);  // held to 1

    // An octave up: twice the zero crossings. NaN inputs change nothing.
    kiv_voice_inputs up{};
    up.pitchCents = 1200.0;
    up.gainDB = NAN;
    ASSERT_EQ(kiv_voice_set_inputs(f.get(), 0, &up), 1);
    kiv_voice_inputs back{};
    ASSERT_EQ(kiv_voice_get_inputs(f.get(), 0, &back), 1);
    EXPECT_EQ(back.gainDB, 0.0f);
    const std::vector<float> octave = render(f.get(), 4410);
    auto crossings = [](const std::vector<float> &v) {
        int n = 0;
        for (size_t i = 2; i < v.size(); i += 2) n += (v[i - 2] < 0) != (v[i] < 0);
        return n;
    };
    EXPECT_NEAR(crossings(octave), 2 * crossings(base), 2);

    EXPECT_EQ(kiv_voice_set_inputs(f.get(), 1, &in), 0);  // a free slot
    EXPECT_EQ(kiv_voice_set_inputs(f.get(), -1, &in), 0); // out of range
    EXPECT_EQ(kiv_voice_get_sends(f.get(), 99, &reverb, &chorus), 0);
    EXPECT_EQ(reverb, 0.0f);
}

TEST(Extension, RenderingAMaskedSetOfVoices) {
    // A font playing two notes, rendered one note at a time, gives each
    // note exactly what a font playing only that note gives; the note left
    // out stands still meanwhile.
    const sf2::Font font = modulatedFont();
    FontPtr both = loadFont(font), first = loadFont(font), second = loadFont(font);
    ASSERT_TRUE(both && first && second);
    kiv_note_on(both.get(), 0, 60, 0.9f);
    kiv_note_on(both.get(), 0, 64, 0.6f);
    kiv_note_on(first.get(), 0, 60, 0.9f);
    kiv_note_on(second.get(), 0, 64, 0.6f);
    ASSERT_EQ(both->voiceNum >= 4, true);
    std::vector<uint8_t> maskFirst(static_cast<size_t>(both->voiceNum)), maskSecond(maskFirst.size());
    for (int32_t i = 0; i < both->voiceNum; ++i) {
        maskFirst[static_cast<size_t>(i)] = both->voices[i].key == 60;
        maskSecond[static_cast<size_t>(i)] = both->voices[i].key == 64;
    }
    for (int frames : {100, 64, 3000}) {
        std::vector<float> a(2 * static_cast<size_t>(frames)), b(a.size());
        kiv_render_float_voices(both.get(), a.data(), frames, 0, maskFirst.data());
        kiv_render_float_voices(both.get(), b.data(), frames, 0, maskSecond.data());
        EXPECT_TRUE(sameBits(a, render(first.get(), frames))) << frames;
        EXPECT_TRUE(sameBits(b, render(second.get(), frames))) << frames;
    }
    // Every voice marked: the same as a plain render, mixing included.
    FontPtr whole = loadFont(font), masked = loadFont(font);
    kiv_note_on(whole.get(), 0, 60, 0.9f);
    kiv_note_on(masked.get(), 0, 60, 0.9f);
    std::vector<uint8_t> all(static_cast<size_t>(masked->voiceNum), 1);
    std::vector<float> a(2 * 500, 0.5f), b(2 * 500, 0.5f);
    kiv_render_float(whole.get(), a.data(), 500, 1);
    kiv_render_float_voices(masked.get(), b.data(), 500, 1, all.data());
    EXPECT_TRUE(sameBits(a, b));
}

TEST(Extension, NoteGainAndSingleReleases) {
    const sf2::Font font = modulatedFont();
    FontPtr a = loadFont(font), b = loadFont(font);
    ASSERT_TRUE(a && b);
    kiv_channel_set_presetnumber(a.get(), 0, 0, 0);
    kiv_channel_set_presetnumber(b.get(), 0, 0, 0);
    kiv_channel_note_on(a.get(), 0, 60, 0.8f);
    kiv_channel_note_on_gain(b.get(), 0, 60, 0.8f, 0.0f);
    kiv_note_on(a.get(), 0, 62, 0.8f);
    kiv_note_on_gain(b.get(), 0, 62, 0.8f, -7.5f);
    ASSERT_EQ(a->voiceNum, b->voiceNum);
    for (int32_t i = 0; i < a->voiceNum; ++i) {
        if (a->voices[i].presetIndex == -1) continue;
        const float extra = a->voices[i].key == 62 ? -7.5f : 0.0f;
        EXPECT_EQ(b->voices[i].gainDB, a->voices[i].gainDB + extra) << i;
    }
    // One voice released; its partner of the same note goes on.
    kiv_voice_release(b.get(), 0, 0);
    EXPECT_EQ(b->voices[0].ampEnv.segment, KIV_SEGMENT_RELEASE);
    EXPECT_LE(b->voices[1].ampEnv.segment, KIV_SEGMENT_SUSTAIN);
    kiv_voice_release(b.get(), 1, 1);
    EXPECT_EQ(b->voices[1].ampEnv.params.release, 0.0f);
    kiv_voice_release(b.get(), 1000, 0); // out of range: nothing
}

TEST(Extension, ModelsAndControllers) {
    FontPtr f = loadFont(modulatedFont());
    ASSERT_TRUE(f);
    kiv *font = f.get();
    EXPECT_EQ(kiv_get_model(font), KIV_MODEL_BASIC);
    EXPECT_EQ(kiv_set_model(font, 7), 0);
    EXPECT_EQ(kiv_get_model(font), KIV_MODEL_BASIC);
    EXPECT_EQ(kiv_model_from_name("sf2"), KIV_MODEL_SF2);
    EXPECT_EQ(kiv_model_from_name("Sf2"), -1);
    EXPECT_STREQ(kiv_model_name(KIV_DEFAULT_MODEL), "sf2");
    // Reset values: volume 127 in the basic model, 100 in the sf2 model.
    EXPECT_EQ(kiv_channel_get_controller(font, 3, 7), 127);
    kiv_channel_midi_control(font, 0, 74, 90);
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 74), 90);
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 128), -1);
    ASSERT_EQ(kiv_set_model(font, KIV_MODEL_SF2), 1);
    EXPECT_EQ(kiv_channel_get_controller(font, 5, 7), 100);
    kiv_channel_midi_control(font, 5, 1, 1);
    EXPECT_EQ(kiv_channel_get_controller(font, 5, 7), 100);
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 7), 127); // made before the switch
    kiv_reset(font);
    EXPECT_EQ(kiv_channel_get_controller(font, 0, 74), 0);
}

TEST(Extension, SharedRecordsPlayAsTheFontItself) {
    // Records shared from one loaded font, in either model, render what a
    // font loaded on its own renders; closing them leaves the font whole.
    const sf2::Font font = modulatedFont();
    FontPtr loaded = loadFont(font);
    ASSERT_TRUE(loaded);
    for (kiv_model model : {KIV_MODEL_SF2, KIV_MODEL_BASIC}) {
        SCOPED_TRACE(model);
        kiv_set_model(loaded.get(), model);
        FontPtr alone = loadFont(font);
        kiv_set_model(alone.get(), model);
        FontPtr a(kiv_font_share(loaded.get())), b(kiv_font_share(loaded.get()));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(kiv_get_model(a.get()), model);
        EXPECT_EQ(a->presets, loaded->presets);
        EXPECT_EQ(a->voices, nullptr);
        for (kiv *f : {a.get(), b.get()}) kiv_set_output(f, KIV_STEREO_INTERLEAVED, kRate, 0.0f);
        playChord(alone.get());
        playChord(a.get());
        kiv_note_on(b.get(), 0, 50, 1.0f); // the other record plays on its own
        const std::vector<float> want = render(alone.get(), 3000);
        render(b.get(), 700);
        EXPECT_TRUE(sameBits(render(a.get(), 3000), want));
    }
    EXPECT_EQ(kiv_font_share(nullptr), nullptr);
    kiv_note_on(loaded.get(), 0, 60, 1.0f);
    EXPECT_GT(kiv_active_voice_count(loaded.get()), 0);
}

TEST(Extension, FineAndCoarseTuningKeepTheirOwnParts) {
    struct Step {
        int controller, value;
        float tuning; // semitones after the message
    };
    // RPN 1 (fine) and RPN 2 (coarse) with data entry: each message replaces
    // its own part. -100 cents is a whole semitone and stays fine tuning.
    const Step steps[] = {
        {101, 0, 0.0f}, {100, 1, 0.0f},           // select fine tuning
        {6, 0, -1.0f},  {38, 0, -1.0f},           // -100 cents
        {6, 64, 0.0f},                            // 0 cents: back to no tuning
        {38, 0, 0.0f},  {6, 96, 0.5f},            // LSB before MSB: +50 cents
        {100, 2, 0.5f}, {6, 66, 2.5f},            // coarse +2 keeps the fine part
        {100, 1, 2.5f}, {6, 32, 1.5f},            // fine -50 keeps the coarse part
    };
    for (kiv_model model : {KIV_MODEL_BASIC, KIV_MODEL_SF2}) {
        SCOPED_TRACE(model);
        FontPtr f = loadFont(modulatedFont());
        ASSERT_TRUE(f);
        kiv_set_model(f.get(), model);
        for (const Step &s : steps) {
            kiv_channel_midi_control(f.get(), 2, s.controller, s.value);
            EXPECT_EQ(kiv_channel_get_tuning(f.get(), 2), s.tuning) << s.controller << " " << s.value;
        }
        // A tuning set whole is split into the parts later messages replace.
        kiv_channel_set_tuning(f.get(), 2, -2.25f);
        kiv_channel_midi_control(f.get(), 2, 6, 64);
        EXPECT_EQ(kiv_channel_get_tuning(f.get(), 2), -2.0f);
    }
}

} // namespace
