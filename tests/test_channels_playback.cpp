// Channels end to end: a scripted sequence of program changes, bank selects,
// notes, pitch bends and controllers on a sine font, checked in the rendered
// sound.
#include "base/kiv_base.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using kivtest::FontPtr;

const int kRate = 44100;

std::vector<int16_t> sine(int period, int length) {
    std::vector<int16_t> data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        data[static_cast<size_t>(i)] = static_cast<int16_t>(lround(16000.0 * std::sin(2.0 * M_PI * i / period)));
    return data;
}

// Bank 0 preset 0 loops a sine of 441 Hz, bank 1 preset 5 one of 882 Hz; both
// recorded at 44100 Hz with root key 60, so key 60 plays them at their pitch.
FontPtr loadSines() {
    sf2::Font font;
    const int periods[] = {100, 50};
    const uint16_t banks[] = {0, 1};
    const uint16_t numbers[] = {0, 5};
    for (int i = 0; i < 2; ++i) {
        int s = font.addSample("sine" + std::to_string(i), sine(periods[i], 1000), kRate, 60);
        sf2::Zone iz{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, s)}, {}};
        font.instruments.push_back(sf2::Instrument{"inst" + std::to_string(i), {iz}});
        sf2::Preset p;
        p.name = "sine" + std::to_string(i);
        p.bank = banks[i];
        p.preset = numbers[i];
        p.zones.push_back(sf2::Zone{{sf2::Gen(sf2::instrument, i)}, {}});
        font.presets.push_back(p);
    }
    FontPtr f = kivtest::load(font);
    if (f) kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, kRate, 0.0f);
    return f;
}

struct Stereo {
    std::vector<float> left, right;
};

Stereo render(kiv *f, int frames) {
    std::vector<float> buffer(2 * static_cast<size_t>(frames));
    kiv_render_float(f, buffer.data(), frames, 0);
    Stereo out;
    for (int i = 0; i < frames; ++i) {
        out.left.push_back(buffer[2 * static_cast<size_t>(i)]);
        out.right.push_back(buffer[2 * static_cast<size_t>(i) + 1]);
    }
    return out;
}

// Frequency from the upward zero crossings, each placed by linear interpolation.
double frequency(const std::vector<float> &x) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            double t = static_cast<double>(i - 1) + x[i - 1] / (static_cast<double>(x[i - 1]) - x[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) / (last - first) * kRate;
}

double cents(double measured, double expected) { return 1200.0 * std::log2(measured / expected); }

double rms(const std::vector<float> &x) {
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(ChannelsPlayback, ScriptedSequence) {
    FontPtr f = loadSines();
    ASSERT_TRUE(f);
    kiv *font = f.get();

    // Bank select MSB 0, LSB 1, then program 5: bank 1 preset 5, the 882 Hz sine.
    kiv_channel_midi_control(font, 0, 0, 0);
    kiv_channel_midi_control(font, 0, 32, 1);
    ASSERT_EQ(kiv_channel_set_presetnumber(font, 0, 5, 0), 1);
    kiv_channel_note_on(font, 0, 60, 1.0f);
    render(font, 2048); // past the attack
    Stereo s = render(font, kRate);
    EXPECT_NEAR(cents(frequency(s.left), 882.0), 0.0, 1.0);

    // Bend range 12 semitones by RPN 0, wheel at 12288: 12 * 8193 / 16383 =
    // 6.0011 semitones up.
    kiv_channel_midi_control(font, 0, 101, 0);
    kiv_channel_midi_control(font, 0, 100, 0);
    kiv_channel_midi_control(font, 0, 6, 12);
    kiv_channel_midi_control(font, 0, 38, 0);
    kiv_channel_set_pitchwheel(font, 0, 12288);
    s = render(font, kRate);
    EXPECT_NEAR(cents(frequency(s.left), 882.0 * std::pow(2.0, 6.001098699871818 / 12.0)), 0.0, 1.0);
    EXPECT_NEAR(cents(frequency(s.right), 882.0 * std::pow(2.0, 6.001098699871818 / 12.0)), 0.0, 1.0);

    // Wheel 0 bends the full range down.
    kiv_channel_set_pitchwheel(font, 0, 0);
    s = render(font, kRate);
    EXPECT_NEAR(cents(frequency(s.left), 441.0), 0.0, 1.0);

    // Back to the centre: the sample plays sample for sample, 50 frames a period.
    kiv_channel_set_pitchwheel(font, 0, 8192);
    render(font, 64);
    const int window = 88 * 50;
    s = render(font, window);
    EXPECT_NEAR(cents(frequency(s.left), 882.0), 0.0, 1.0);
    double centred = rms(s.left);
    EXPECT_NEAR(rms(s.left) / rms(s.right), 1.0, 1e-6);

    // Pan MSB 32 (LSB 0): pan 4096 / 16383, so left / right =
    // sqrt(12287 / 16383) / sqrt(4096 / 16383).
    kiv_channel_midi_control(font, 0, 10, 32);
    s = render(font, window);
    EXPECT_NEAR(rms(s.left) / rms(s.right), 1.731980328807172, 1e-5);
    double panned = rms(s.left);
    EXPECT_NEAR(panned / centred, std::sqrt(12287.0 / 16383.0) / std::sqrt(0.5), 1e-5);

    // Volume MSB 100 and expression MSB 90 (LSBs 127):
    // ((11647 / 16383) * (12927 / 16383))^3 = 0.176512.
    kiv_channel_midi_control(font, 0, 7, 100);
    kiv_channel_midi_control(font, 0, 11, 90);
    s = render(font, window);
    EXPECT_NEAR(rms(s.left) / panned, 0.17651226397205302, 1e-5);

    // Note off: the voice releases and the output falls silent.
    kiv_channel_note_off(font, 0, 60);
    for (int i = 0; i < 100 && kiv_active_voice_count(font) > 0; ++i) render(font, 512);
    EXPECT_EQ(kiv_active_voice_count(font), 0);
    s = render(font, 256);
    EXPECT_EQ(rms(s.left) + rms(s.right), 0.0);
}

// Two channels on different presets, panned apart: each side carries one
// channel's pitch, and a note-off on one channel leaves the other sounding.
TEST(ChannelsPlayback, ChannelsPlayTheirOwnPresetPitchAndPan) {
    FontPtr f = loadSines();
    ASSERT_TRUE(f);
    kiv *font = f.get();
    kiv_channel_midi_control(font, 0, 10, 0);   // hard left, preset index 0 (441 Hz)
    kiv_channel_midi_control(font, 1, 32, 1);   // bank 1 by LSB alone
    ASSERT_EQ(kiv_channel_set_presetnumber(font, 1, 5, 0), 1);
    kiv_channel_midi_control(font, 1, 10, 127);
    kiv_channel_midi_control(font, 1, 42, 127); // hard right
    kiv_channel_set_tuning(font, 1, -12.0f);    // an octave down: 441 Hz again ...
    kiv_channel_set_pitchwheel(font, 1, 16383); // ... and two semitones up
    kiv_channel_note_on(font, 0, 72, 1.0f);     // an octave up: 882 Hz
    kiv_channel_note_on(font, 1, 60, 1.0f);
    render(font, 2048);
    Stereo s = render(font, kRate);
    EXPECT_NEAR(cents(frequency(s.left), 882.0), 0.0, 1.0);
    EXPECT_NEAR(cents(frequency(s.right), 441.0 * std::pow(2.0, 2.0 / 12.0)), 0.0, 1.0);

    kiv_channel_note_off(font, 0, 60); // key 60 sounds on channel 1 only
    kiv_channel_note_off(font, 0, 72);
    for (int i = 0; i < 100 && kiv_active_voice_count(font) > 1; ++i) render(font, 512);
    ASSERT_EQ(kiv_active_voice_count(font), 1);
    s = render(font, 4096);
    EXPECT_EQ(rms(s.left), 0.0);
    EXPECT_GT(rms(s.right), 0.1);

    // All sound off on channel 1 ends the rest quickly.
    kiv_channel_midi_control(font, 1, 120, 0);
    for (int i = 0; i < 10 && kiv_active_voice_count(font) > 0; ++i) render(font, 512);
    EXPECT_EQ(kiv_active_voice_count(font), 0);
}

// A General MIDI font that nobody here made: a drum channel picks the
// standard kit from bank 128, a melodic channel its program from bank 0, and
// a bank without the program falls back to bank 0.
TEST(ChannelsPlayback, GeneralMidiFont) {
    std::string path = kivtest::timGm6mbPath();
    if (path.empty()) path = kivtest::fluidR3Path();
    if (path.empty()) GTEST_SKIP() << "no General MIDI font installed";
    FontPtr f(kiv_load_filename(path.c_str()));
    ASSERT_TRUE(f);
    kiv *font = f.get();
    kiv_set_output(font, KIV_STEREO_INTERLEAVED, kRate, -6.0f);

    ASSERT_EQ(kiv_channel_set_presetnumber(font, 9, 0, 1), 1);
    EXPECT_EQ(kiv_channel_get_preset_bank(font, 9), 0);
    EXPECT_EQ(font->presets[kiv_channel_get_preset_index(font, 9)].bank, 128);
    EXPECT_EQ(kiv_channel_get_preset_number(font, 9), 0);

    kiv_channel_midi_control(font, 0, 0, 100); // a bank the font does not hold
    kiv_channel_midi_control(font, 0, 32, 0);
    ASSERT_EQ(kiv_channel_set_presetnumber(font, 0, 40, 0), 1);
    EXPECT_EQ(font->presets[kiv_channel_get_preset_index(font, 0)].bank, 0);
    EXPECT_EQ(kiv_channel_get_preset_number(font, 0), 40);

    kiv_channel_midi_control(font, 0, 7, 100);
    kiv_channel_midi_control(font, 0, 10, 20);
    kiv_channel_note_on(font, 0, 67, 0.8f);
    kiv_channel_note_on(font, 9, 36, 1.0f);
    kiv_channel_note_on(font, 9, 42, 0.7f);
    ASSERT_GT(kiv_active_voice_count(font), 2);
    double energy = 0;
    for (int block = 0; block < 20; ++block) {
        if (block == 5) kiv_channel_set_pitchwheel(font, 0, 10000);
        if (block == 10) kiv_channel_note_off(font, 0, 67);
        Stereo s = render(font, 1024);
        for (size_t i = 0; i < s.left.size(); ++i) {
            ASSERT_TRUE(std::isfinite(s.left[i]) && std::isfinite(s.right[i]));
            energy += static_cast<double>(s.left[i]) * s.left[i];
        }
    }
    EXPECT_GT(energy, 0.0);
    kiv_channel_midi_control(font, 9, 120, 0);
    kiv_channel_midi_control(font, 0, 120, 0);
    for (int i = 0; i < 20 && kiv_active_voice_count(font) > 0; ++i) render(font, 1024);
    EXPECT_EQ(kiv_active_voice_count(font), 0);
}

} // namespace
