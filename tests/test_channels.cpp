// Channel table, per-channel settings and notes by channel.
#include "channels/channels.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kivtest::FontPtr;

struct PresetId {
    uint16_t bank;
    uint16_t preset;
};

std::vector<int16_t> sine(int period, int length) {
    std::vector<int16_t> data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        data[static_cast<size_t>(i)] = static_cast<int16_t>(lround(16000.0 * std::sin(2.0 * M_PI * i / period)));
    return data;
}

// Presets at the given banks and numbers, all over one instrument that loops
// a sine at root key 60. instrumentGens go into the instrument zone.
sf2::Font toneFont(const std::vector<PresetId> &presets, std::vector<sf2::Gen> instrumentGens = {}) {
    sf2::Font font;
    int s = font.addSample("sine", sine(100, 1000));
    sf2::Zone iz;
    iz.gens = std::move(instrumentGens);
    iz.gens.push_back(sf2::Gen(sf2::sampleModes, 1));
    iz.gens.push_back(sf2::Gen(sf2::sampleID, s));
    font.instruments.push_back(sf2::Instrument{"inst", {iz}});
    for (const PresetId &id : presets) {
        sf2::Preset p;
        p.name = "b" + std::to_string(id.bank) + "p" + std::to_string(id.preset);
        p.bank = id.bank;
        p.preset = id.preset;
        p.zones.push_back(sf2::Zone{{sf2::Gen(sf2::instrument, 0)}, {}});
        font.presets.push_back(p);
    }
    return font;
}

FontPtr loadTone(const std::vector<PresetId> &presets = {{0, 0}}, std::vector<sf2::Gen> instrumentGens = {}) {
    FontPtr f = kivtest::load(toneFont(presets, std::move(instrumentGens)));
    if (f) kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    return f;
}

std::vector<kiv_voice *> voicesOf(kiv *f, int channel) {
    std::vector<kiv_voice *> out;
    for (int i = 0; i < f->voiceNum; ++i)
        if (f->voices[i].presetIndex != -1 && f->voices[i].channel == channel) out.push_back(&f->voices[i]);
    return out;
}

bool held(const kiv_voice *v) { return v->ampEnv.segment <= KIV_SEGMENT_SUSTAIN; }

void expectDefaults(const kiv_channel &c) {
    EXPECT_EQ(c.presetIndex, 0);
    EXPECT_EQ(c.bank, 0);
    EXPECT_EQ(c.pitchWheel, 8192);
    EXPECT_EQ(c.midiPan, 8192);
    EXPECT_EQ(c.midiVolume, 16383);
    EXPECT_EQ(c.midiExpression, 16383);
    EXPECT_EQ(c.midiRpn, 0xFFFF);
    EXPECT_EQ(c.midiData, 0);
    EXPECT_EQ(c.panOffset, 0.0f);
    EXPECT_EQ(c.gainDB, 0.0f);
    EXPECT_EQ(c.pitchRange, 2.0f);
    EXPECT_EQ(c.tuning, 0.0f);
}

void expectDefaultGetters(kiv *f, int channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    EXPECT_EQ(kiv_channel_get_preset_index(f, channel), 0);
    EXPECT_EQ(kiv_channel_get_preset_bank(f, channel), 0);
    EXPECT_EQ(kiv_channel_get_preset_number(f, channel), 0);
    EXPECT_EQ(kiv_channel_get_pan(f, channel), 0.5f);
    EXPECT_EQ(kiv_channel_get_volume(f, channel), 1.0f);
    EXPECT_EQ(kiv_channel_get_pitchwheel(f, channel), 8192);
    EXPECT_EQ(kiv_channel_get_pitchrange(f, channel), 2.0f);
    EXPECT_EQ(kiv_channel_get_tuning(f, channel), 0.0f);
}

TEST(Channels, TableIsCreatedLazilyUpToTheTouchedChannel) {
    FontPtr f = loadTone({{0, 0}, {0, 1}});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channels, nullptr);

    // Getters and note operations create nothing.
    expectDefaultGetters(f.get(), 5);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_channel_note_off(f.get(), 0, 60);
    kiv_channel_note_off_all(f.get(), 0);
    kiv_channel_sounds_off_all(f.get(), 0);
    EXPECT_EQ(f->channels, nullptr);
    EXPECT_EQ(kiv_active_voice_count(f.get()), 0);

    kiv_channel_set_pan(f.get(), 9, 0.25f);
    ASSERT_NE(f->channels, nullptr);
    EXPECT_EQ(f->channels->channelNum, 10);
    EXPECT_EQ(f->channels->activeChannel, 0);
    EXPECT_EQ(f->channels->setupVoice, &kiv_channel_setup_voice);
    for (int ch = 0; ch < 9; ++ch) {
        SCOPED_TRACE(ch);
        expectDefaults(f->channels->channels[ch]);
    }
    EXPECT_EQ(f->channels->channels[9].panOffset, -0.25f);

    // Channel 3 plays preset index 0 with the default settings.
    kiv_channel_note_on(f.get(), 3, 60, 1.0f);
    EXPECT_EQ(f->channels->activeChannel, 3);
    std::vector<kiv_voice *> v = voicesOf(f.get(), 3);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->presetIndex, 0);
    EXPECT_EQ(v[0]->gainDB, 0.0f);
    EXPECT_EQ(v[0]->pitchCents, 6000.0);
    EXPECT_FLOAT_EQ(v[0]->panLeft, std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(v[0]->panRight, std::sqrt(0.5f));

    // A channel at or above channelNum does not exist: nothing starts and
    // the active channel stays.
    kiv_channel_note_on(f.get(), 10, 60, 1.0f);
    EXPECT_EQ(kiv_active_voice_count(f.get()), 1);
    EXPECT_EQ(f->channels->activeChannel, 3);
    EXPECT_EQ(f->channels->channelNum, 10);

    // A note-on made by preset index takes the settings of the active channel.
    kiv_channel_set_tuning(f.get(), 3, 1.0f);
    kiv_note_on(f.get(), 1, 60, 1.0f);
    v = voicesOf(f.get(), 3);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1]->presetIndex, 1);
    EXPECT_DOUBLE_EQ(v[1]->pitchCents, 6100.0);

    // A higher channel extends the table and keeps the entries already there.
    kiv_channel_set_pitchwheel(f.get(), 12, 0);
    EXPECT_EQ(f->channels->channelNum, 13);
    EXPECT_EQ(f->channels->channels[9].panOffset, -0.25f);
    EXPECT_EQ(f->channels->channels[3].tuning, 1.0f);
    for (int ch = 10; ch < 12; ++ch) expectDefaults(f->channels->channels[ch]);
    EXPECT_EQ(f->channels->channels[12].pitchWheel, 0);
}

TEST(Channels, OutOfRangePresetIndexStartsNothing) {
    FontPtr f = loadTone({{0, 7}});
    ASSERT_TRUE(f);
    kiv_channel_set_presetindex(f.get(), 0, 1); // one past the last preset
    EXPECT_EQ(kiv_channel_get_preset_number(f.get(), 0), 0);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    EXPECT_EQ(kiv_active_voice_count(f.get()), 0);
    // Stored in 16 bits without a test: -1 becomes 65535.
    kiv_channel_set_presetindex(f.get(), 0, -1);
    EXPECT_EQ(kiv_channel_get_preset_index(f.get(), 0), 65535);
    EXPECT_EQ(kiv_channel_get_preset_number(f.get(), 0), 0);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    EXPECT_EQ(kiv_active_voice_count(f.get()), 0);
}

// Negative numbers name no channel, and a number whose table size cannot be
// represented cannot be created: every operation does nothing.
TEST(Channels, ChannelNumbersThatCannotExistChangeNothing) {
    for (int ch : {-1, -16, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(ch);
        FontPtr f = loadTone();
        ASSERT_TRUE(f);
        kiv *font = f.get();
        EXPECT_EQ(kiv_channel_init(font, ch), nullptr);
        kiv_channel_set_presetindex(font, ch, 0);
        EXPECT_EQ(kiv_channel_set_presetnumber(font, ch, 0, 0), 0);
        EXPECT_EQ(kiv_channel_set_presetnumber(font, ch, 0, 1), 0);
        kiv_channel_set_bank(font, ch, 1);
        EXPECT_EQ(kiv_channel_set_bank_preset(font, ch, 0, 0), 0);
        kiv_channel_set_pan(font, ch, 1.0f);
        kiv_channel_set_volume(font, ch, 0.5f);
        kiv_channel_set_pitchwheel(font, ch, 0);
        kiv_channel_set_pitchrange(font, ch, 12.0f);
        kiv_channel_set_tuning(font, ch, 1.0f);
        kiv_channel_note_on(font, ch, 60, 1.0f);
        kiv_channel_midi_control(font, ch, 7, 0);
        EXPECT_EQ(font->channels, nullptr);
        EXPECT_EQ(kiv_active_voice_count(font), 0);
        expectDefaultGetters(font, ch);

        // With a table in place: it does not grow and no voice changes.
        kiv_channel_set_pan(font, 3, 0.5f);
        kiv_channel_note_on(font, 0, 60, 1.0f);
        ASSERT_EQ(kiv_active_voice_count(font), 1);
        kiv_voice before = font->voices[0];
        EXPECT_EQ(kiv_channel_init(font, ch), nullptr);
        kiv_channel_set_pan(font, ch, 1.0f);
        kiv_channel_set_volume(font, ch, 0.5f);
        kiv_channel_set_pitchwheel(font, ch, 0);
        kiv_channel_set_tuning(font, ch, 1.0f);
        kiv_channel_note_on(font, ch, 60, 1.0f);
        kiv_channel_note_off(font, ch, 60);
        kiv_channel_note_off_all(font, ch);
        kiv_channel_sounds_off_all(font, ch);
        kiv_channel_midi_control(font, ch, 121, 0);
        EXPECT_EQ(font->channels->channelNum, 4);
        EXPECT_EQ(kiv_active_voice_count(font), 1);
        EXPECT_EQ(std::memcmp(&before, &font->voices[0], sizeof before), 0);
        expectDefaultGetters(font, ch);
    }
}

// Voices started while the font had no channel table belong to no channel,
// not even to channel -1.
TEST(Channels, VoicesStartedWithoutTableBelongToNoChannel) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    kiv_note_on(f.get(), 0, 60, 1.0f);
    ASSERT_EQ(kiv_active_voice_count(f.get()), 1);
    EXPECT_EQ(f->voices[0].channel, -1);
    kiv_voice before = f->voices[0];
    for (int ch : {-1, 0}) {
        kiv_channel_set_pan(f.get(), ch, 0.0f);
        kiv_channel_set_volume(f.get(), ch, 0.5f);
        kiv_channel_set_pitchwheel(f.get(), ch, 0);
        kiv_channel_set_tuning(f.get(), ch, 3.0f);
        kiv_channel_note_off(f.get(), ch, 60);
        kiv_channel_note_off_all(f.get(), ch);
        kiv_channel_sounds_off_all(f.get(), ch);
    }
    EXPECT_EQ(std::memcmp(&before, &f->voices[0], sizeof before), 0);
}

TEST(Channels, FailedAllocationLeavesTheFontAsItWas) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    // The table itself, then the channel array of a new table.
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        kiv_mem_fail_from(failing);
        kiv_channel_set_pan(f.get(), 4, 0.0f);
        EXPECT_EQ(kiv_channel_set_presetnumber(f.get(), 4, 0, 0), 0);
        kiv_channel_midi_control(f.get(), 4, 7, 0);
        kiv_mem_fail_from(0);
        EXPECT_EQ(f->channels, nullptr);
    }

    // Growing an existing table.
    kiv_channel_set_pan(f.get(), 1, 0.0f);
    ASSERT_NE(f->channels, nullptr);
    kiv_channel *array = f->channels->channels;
    kiv_mem_fail_from(1);
    kiv_channel_set_pan(f.get(), 40, 1.0f);
    kiv_channel_set_tuning(f.get(), 1, 2.0f); // existing channels need no allocation
    kiv_mem_fail_from(0);
    EXPECT_EQ(f->channels->channelNum, 2);
    EXPECT_EQ(f->channels->channels, array);
    EXPECT_EQ(kiv_channel_get_pan(f.get(), 1), 0.0f);
    EXPECT_EQ(kiv_channel_get_tuning(f.get(), 1), 2.0f);
    EXPECT_EQ(kiv_channel_get_pan(f.get(), 40), 0.5f);

    // And it grows normally afterwards.
    kiv_channel_set_pan(f.get(), 40, 1.0f);
    EXPECT_EQ(f->channels->channelNum, 41);
    EXPECT_EQ(kiv_channel_get_pan(f.get(), 40), 1.0f);
}

struct PitchCase {
    int wheel;
    float range;
    float tuning;
    double shift; // semitones, worked out by hand
};

// The centred wheel bends by nothing, whatever the range; else the shift is
// range * (2 * wheel - 16383) / 16383 + tuning.
const PitchCase kPitchCases[] = {
    {8192, 2.0f, 0.0f, 0.0},
    {8191, 2.0f, 0.0f, -2.0 / 16383},           // one step below the centre
    {8191, 12.0f, 0.0f, -12.0 / 16383},
    {0, 2.0f, 0.0f, -2.0},
    {16383, 2.0f, 0.0f, 2.0},
    {0, 12.0f, 0.0f, -12.0},
    {16383, 0.5f, 0.0f, 0.5},
    {12288, 2.0f, 0.0f, 1.000183116645303},    // 2 * 8193 / 16383
    {8192, 12.0f, 0.5f, 0.5},
    {4096, 12.0f, -0.25f, -6.249633766709394}, // -12 * 8191 / 16383 - 0.25
};

TEST(Channels, PitchShiftFromWheelRangeAndTuning) {
    for (const PitchCase &c : kPitchCases) {
        SCOPED_TRACE("wheel " + std::to_string(c.wheel) + " range " + std::to_string(c.range) + " tuning " +
                     std::to_string(c.tuning));
        FontPtr f = loadTone();
        ASSERT_TRUE(f);
        // Channel 1 is sounding before the change (re-pitching); channel 0
        // starts after it (voice setup).
        kiv_channel_set_pan(f.get(), 1, 0.5f);
        kiv_channel_note_on(f.get(), 1, 60, 1.0f);
        for (int ch : {0, 1}) {
            kiv_channel_set_pitchrange(f.get(), ch, c.range);
            kiv_channel_set_tuning(f.get(), ch, c.tuning);
            kiv_channel_set_pitchwheel(f.get(), ch, c.wheel);
        }
        kiv_channel_note_on(f.get(), 0, 60, 1.0f);
        for (int ch : {0, 1}) {
            std::vector<kiv_voice *> v = voicesOf(f.get(), ch);
            ASSERT_EQ(v.size(), 1u);
            EXPECT_NEAR(v[0]->pitchCents, 100.0 * (60.0 + c.shift), 1e-3) << "channel " << ch;
        }
        EXPECT_EQ(kiv_channel_get_pitchwheel(f.get(), 0), c.wheel);
        EXPECT_EQ(kiv_channel_get_pitchrange(f.get(), 0), c.range);
        EXPECT_EQ(kiv_channel_get_tuning(f.get(), 0), c.tuning);
    }
}

// Setters that receive the stored value, and a range change under a centred
// wheel, walk no voice; a marked pitch shows whether a voice was re-pitched.
TEST(Channels, UnchangedPitchSettingsRepitchNothing) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    kiv_channel_set_pan(f.get(), 1, 0.5f);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_channel_note_on(f.get(), 1, 60, 1.0f);
    kiv_voice *v0 = voicesOf(f.get(), 0).at(0);
    kiv_voice *v1 = voicesOf(f.get(), 1).at(0);
    const double marked = 1234.5;

    v0->pitchCents = marked;
    kiv_channel_set_pitchrange(f.get(), 0, 12.0f); // wheel centred
    kiv_channel_set_pitchwheel(f.get(), 0, 8192);
    kiv_channel_set_tuning(f.get(), 0, 0.0f);
    EXPECT_EQ(v0->pitchCents, marked);

    // The new range acts at the next wheel change; channel 1 stays.
    v1->pitchCents = marked;
    kiv_channel_set_pitchwheel(f.get(), 0, 16383);
    EXPECT_DOUBLE_EQ(v0->pitchCents, 7200.0);
    EXPECT_EQ(v1->pitchCents, marked);

    v0->pitchCents = marked;
    kiv_channel_set_pitchwheel(f.get(), 0, 16383);
    kiv_channel_set_pitchrange(f.get(), 0, 12.0f);
    EXPECT_EQ(v0->pitchCents, marked);

    // With the wheel off centre a range change re-pitches, releasing voices too.
    kiv_channel_note_off(f.get(), 0, 60);
    ASSERT_FALSE(held(v0));
    kiv_channel_set_pitchrange(f.get(), 0, 7.0f);
    EXPECT_DOUBLE_EQ(v0->pitchCents, 6700.0);
    kiv_channel_set_tuning(f.get(), 0, -7.0f);
    EXPECT_DOUBLE_EQ(v0->pitchCents, 6000.0);
    EXPECT_EQ(v1->pitchCents, marked);
}

struct PanCase {
    int regionPan; // generator value, tenths of a percent
    float channelPan;
    float left, right;
};

const PanCase kPanCases[] = {
    {0, 0.5f, 0.70710678f, 0.70710678f},
    {400, 1.0f, 0.0f, 1.0f},   // p = 0.9: right only
    {-400, 0.0f, 1.0f, 0.0f},  // p = -0.9: left only
    {0, 1.0f, 0.0f, 1.0f},     // p = 0.5 exactly
    {0, 0.0f, 1.0f, 0.0f},     // p = -0.5 exactly
    {0, 0.75f, 0.5f, 0.8660254f},
    {250, 0.25f, 0.70710678f, 0.70710678f},
    {-250, 0.5f, 0.8660254f, 0.5f},
    {50, 1.0f, 0.0f, 1.0f},    // p = 0.55: just past the right end
    {-50, 0.0f, 1.0f, 0.0f},   // p = -0.55
};

TEST(Channels, PanLawWithClamps) {
    for (const PanCase &c : kPanCases) {
        SCOPED_TRACE("region " + std::to_string(c.regionPan) + " channel " + std::to_string(c.channelPan));
        FontPtr f = loadTone({{0, 0}}, {sf2::Gen(sf2::pan, c.regionPan)});
        ASSERT_TRUE(f);
        kiv_channel_set_pan(f.get(), 1, 0.5f);
        kiv_channel_note_on(f.get(), 1, 60, 1.0f); // sounding when the pan changes
        kiv_channel_set_pan(f.get(), 0, c.channelPan);
        kiv_channel_set_pan(f.get(), 1, c.channelPan);
        kiv_channel_note_on(f.get(), 0, 60, 1.0f); // started after it
        for (int ch : {0, 1}) {
            std::vector<kiv_voice *> v = voicesOf(f.get(), ch);
            ASSERT_EQ(v.size(), 1u);
            EXPECT_NEAR(v[0]->panLeft, c.left, 1e-6) << "channel " << ch;
            EXPECT_NEAR(v[0]->panRight, c.right, 1e-6) << "channel " << ch;
        }
        EXPECT_EQ(kiv_channel_get_pan(f.get(), 0), c.channelPan);
    }
}

TEST(Channels, VolumeIsADecibelDifferenceAddedToSoundingVoices) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    const float half = -6.0206f; // 20 log10(0.5)
    kiv_channel_set_pan(f.get(), 1, 0.5f);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_channel_note_on(f.get(), 1, 60, 1.0f);
    kiv_voice *a = voicesOf(f.get(), 0).at(0);
    kiv_voice *other = voicesOf(f.get(), 1).at(0);
    ASSERT_EQ(a->gainDB, 0.0f);

    kiv_channel_set_volume(f.get(), 0, 0.5f);
    EXPECT_NEAR(a->gainDB, half, 1e-4);
    EXPECT_NEAR(kiv_channel_get_volume(f.get(), 0), 0.5f, 1e-6);

    // A new note takes the channel gain on top of its velocity gain.
    kiv_channel_note_on(f.get(), 0, 64, 0.5f);
    kiv_voice *b = voicesOf(f.get(), 0).at(1);
    EXPECT_NEAR(b->gainDB, 2 * half, 1e-4);

    // The same volume again walks no voice: marks stay.
    a->gainDB = 3.0f;
    kiv_channel_set_volume(f.get(), 0, 0.5f);
    EXPECT_EQ(a->gainDB, 3.0f);

    kiv_channel_set_volume(f.get(), 0, 0.25f);
    EXPECT_NEAR(a->gainDB, 3.0f + half, 1e-4);
    EXPECT_NEAR(b->gainDB, 3 * half, 1e-4);
    EXPECT_EQ(other->gainDB, 0.0f);

    // Silence is -100 dB.
    kiv_channel_set_volume(f.get(), 0, 0.0f);
    EXPECT_EQ(f->channels->channels[0].gainDB, -100.0f);
    EXPECT_EQ(kiv_channel_get_volume(f.get(), 0), 0.0f);
    EXPECT_NEAR(b->gainDB, half - 100.0f, 1e-3); // 3 half + (-100 - 2 half)
}

struct PresetNumberCase {
    const char *name;
    std::vector<PresetId> presets;
    int channelBank;
    int number;
    int drums;
    int found;         // expected result
    PresetId expected; // preset chosen when found
};

const PresetNumberCase kPresetNumberCases[] = {
    {"drum variant of the bank first", {{0, 5}, {1, 5}, {128, 0}, {128, 5}, {129, 5}}, 1, 5, 1, 1, {129, 5}},
    {"then the drum bank", {{0, 5}, {1, 5}, {128, 0}, {128, 5}}, 1, 5, 1, 1, {128, 5}},
    {"then the standard kit", {{0, 5}, {1, 5}, {128, 0}}, 1, 5, 1, 1, {128, 0}},
    {"then the channel's bank", {{0, 5}, {1, 5}}, 1, 5, 1, 1, {1, 5}},
    {"then bank 0", {{0, 5}, {2, 5}}, 1, 5, 1, 1, {0, 5}},
    {"drums on bank 0 use bank 128", {{0, 5}, {128, 5}}, 0, 5, 1, 1, {128, 5}},
    {"drum variant drops bit 15 and sets bit 7", {{1, 5}, {129, 5}}, 0x8001, 5, 1, 1, {129, 5}},
    {"drum variant of a two-byte bank", {{0, 5}, {385, 5}, {128, 5}}, 0x101, 5, 1, 1, {385, 5}},
    {"standard kit for any number", {{128, 0}}, 0, 77, 1, 1, {128, 0}},
    {"melodic: the channel's bank", {{0, 5}, {1, 5}, {128, 5}, {129, 5}}, 1, 5, 0, 1, {1, 5}},
    {"melodic: bit 15 dropped", {{0, 5}, {1, 5}}, 0x8001, 5, 0, 1, {1, 5}},
    {"melodic: bank 0, never a drum bank", {{0, 5}, {128, 5}, {129, 5}, {128, 0}}, 1, 5, 0, 1, {0, 5}},
    {"melodic: not found", {{1, 4}, {128, 5}}, 1, 5, 0, 0, {0, 0}},
    {"drums: not found", {{3, 5}, {128, 4}}, 1, 5, 1, 0, {0, 0}},
};

TEST(Channels, SetPresetNumberTriesBanksInOrder) {
    for (const PresetNumberCase &c : kPresetNumberCases) {
        SCOPED_TRACE(c.name);
        FontPtr f = loadTone(c.presets);
        ASSERT_TRUE(f);
        kiv_channel_set_bank(f.get(), 2, c.channelBank);
        kiv_channel_set_presetindex(f.get(), 2, 7); // kept when nothing is found
        EXPECT_EQ(kiv_channel_set_presetnumber(f.get(), 2, c.number, c.drums), c.found);
        EXPECT_EQ(f->channels->channels[2].bank, static_cast<uint16_t>(c.channelBank));
        int index = kiv_channel_get_preset_index(f.get(), 2);
        if (!c.found) {
            EXPECT_EQ(index, 7);
            continue;
        }
        ASSERT_LT(index, f->presetNum);
        EXPECT_EQ(f->presets[index].bank, c.expected.bank);
        EXPECT_EQ(f->presets[index].preset, c.expected.preset);
        EXPECT_EQ(kiv_channel_get_preset_number(f.get(), 2), c.expected.preset);
    }
}

TEST(Channels, SetBankPresetLooksUpExactly) {
    FontPtr f = loadTone({{0, 0}, {0, 3}, {8, 3}});
    ASSERT_TRUE(f);
    EXPECT_EQ(kiv_channel_set_bank_preset(f.get(), 0, 8, 3), 1);
    EXPECT_EQ(f->presets[kiv_channel_get_preset_index(f.get(), 0)].bank, 8);
    EXPECT_EQ(kiv_channel_get_preset_bank(f.get(), 0), 8);
    EXPECT_EQ(kiv_channel_get_preset_number(f.get(), 0), 3);
    int index = kiv_channel_get_preset_index(f.get(), 0);

    EXPECT_EQ(kiv_channel_set_bank_preset(f.get(), 0, 9, 3), 0);
    EXPECT_EQ(kiv_channel_set_bank_preset(f.get(), 0, 8, 0), 0);
    EXPECT_EQ(kiv_channel_get_preset_index(f.get(), 0), index);
    EXPECT_EQ(kiv_channel_get_preset_bank(f.get(), 0), 8);

    // A miss still creates the channel.
    EXPECT_EQ(kiv_channel_set_bank_preset(f.get(), 5, 9, 9), 0);
    EXPECT_EQ(f->channels->channelNum, 6);
}

TEST(Channels, NoteOffReleasesOnlyTheOldestNoteOfItsChannel) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    kiv_channel_set_pan(f.get(), 1, 0.5f);
    // Same preset and key on two channels; two notes on channel 0.
    kiv_channel_note_on(f.get(), 1, 60, 1.0f);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_voice *ch1 = voicesOf(f.get(), 1).at(0);
    std::vector<kiv_voice *> ch0 = voicesOf(f.get(), 0);
    ASSERT_EQ(ch0.size(), 2u);
    kiv_voice *older = ch0[0]->startOrder < ch0[1]->startOrder ? ch0[0] : ch0[1];
    kiv_voice *newer = older == ch0[0] ? ch0[1] : ch0[0];

    kiv_channel_note_off(f.get(), 0, 61); // no such key
    kiv_channel_note_off(f.get(), 2, 60); // no voice on that channel
    EXPECT_TRUE(held(older) && held(newer) && held(ch1));

    kiv_channel_note_off(f.get(), 0, 60);
    EXPECT_FALSE(held(older));
    EXPECT_TRUE(held(newer));
    EXPECT_TRUE(held(ch1)); // the oldest voice of that key, but on another channel

    kiv_channel_note_off(f.get(), 0, 60);
    EXPECT_FALSE(held(newer));
    EXPECT_TRUE(held(ch1));

    kiv_channel_note_off(f.get(), 1, 60);
    EXPECT_FALSE(held(ch1));
}

// The oldest note's voices can lie apart in the pool with a newer note's
// voice between them; the release walk must leave that one held.
TEST(Channels, NoteOffSkipsNewerVoicesBetweenTheOldestNotesVoices) {
    sf2::Font font = toneFont({{0, 0}, {0, 1}});
    font.presets[0].zones.push_back(font.presets[0].zones[0]); // preset 0: two regions per key
    FontPtr f = kivtest::load(font);
    ASSERT_TRUE(f);
    kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    kiv_channel_set_presetindex(f.get(), 0, 1);
    kiv_channel_note_on(f.get(), 0, 50, 1.0f); // slot 0
    kiv_channel_note_on(f.get(), 0, 51, 1.0f); // slot 1
    kiv_voice_kill(&f->voices[0]);
    kiv_voice_pool_rescan(f.get()); // as rendering does after freeing
    kiv_channel_set_presetindex(f.get(), 0, 0);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f); // older note: slots 0 and 2
    kiv_voice_kill(&f->voices[1]);
    kiv_voice_pool_rescan(f.get());
    kiv_channel_note_on(f.get(), 0, 60, 1.0f); // newer note: slots 1 and 3
    ASSERT_EQ(f->voiceNum, 4);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(f->voices[i].key, 60);
    ASSERT_EQ(f->voices[0].startOrder, f->voices[2].startOrder);
    ASSERT_EQ(f->voices[1].startOrder, f->voices[3].startOrder);

    kiv_channel_note_off(f.get(), 0, 60);
    EXPECT_FALSE(held(&f->voices[0]));
    EXPECT_TRUE(held(&f->voices[1]));
    EXPECT_FALSE(held(&f->voices[2]));
    EXPECT_TRUE(held(&f->voices[3]));
}

TEST(Channels, VelocityZeroNoteOnReleasesByPresetOnAnyChannel) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    kiv_channel_set_pan(f.get(), 1, 0.5f);
    kiv_channel_note_on(f.get(), 1, 62, 1.0f);
    kiv_voice *v = voicesOf(f.get(), 1).at(0);
    kiv_channel_note_on(f.get(), 0, 62, 0.0f);
    EXPECT_FALSE(held(v));
    EXPECT_EQ(kiv_active_voice_count(f.get()), 1);
}

// Releasing notes: all notes off releases the held voices of the channel;
// sounds off ends every voice of the channel quickly, releasing ones too,
// but leaves a voice that already ends with no release time as it is.
TEST(Channels, NotesOffAndSoundsOffActOnTheirChannelOnly) {
    // Release 0 timecents: one second.
    FontPtr f = loadTone({{0, 0}}, {sf2::Gen(sf2::releaseVolEnv, 0)});
    ASSERT_TRUE(f);
    kiv_channel_set_pan(f.get(), 1, 0.5f);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_channel_note_on(f.get(), 0, 62, 1.0f);
    kiv_channel_note_on(f.get(), 0, 64, 1.0f);
    kiv_channel_note_on(f.get(), 1, 60, 1.0f);
    std::vector<kiv_voice *> ch0 = voicesOf(f.get(), 0);
    ASSERT_EQ(ch0.size(), 3u);
    kiv_voice *other = voicesOf(f.get(), 1).at(0);

    kiv_channel_note_off(f.get(), 0, 62);   // releasing normally
    kiv_voice_endquick(f.get(), ch0[2]);    // already ending with no release time
    std::vector<float> block(2 * 64);
    kiv_render_float(f.get(), block.data(), 64, 0);
    ASSERT_EQ(kiv_active_voice_count(f.get()), 4);
    kiv_voice_envelope quickBefore = ch0[2]->ampEnv;

    kiv_channel_note_off_all(f.get(), 0);
    EXPECT_FALSE(held(ch0[0]));
    EXPECT_GT(ch0[0]->ampEnv.params.release, 0.5f);
    EXPECT_TRUE(held(other));

    kiv_channel_sounds_off_all(f.get(), 0);
    EXPECT_EQ(ch0[0]->ampEnv.params.release, 0.0f);
    EXPECT_EQ(ch0[1]->ampEnv.params.release, 0.0f);
    EXPECT_EQ(std::memcmp(&quickBefore, &ch0[2]->ampEnv, sizeof quickBefore), 0);
    EXPECT_TRUE(held(other));
    EXPECT_GT(other->ampEnv.params.release, 0.5f);
}

TEST(Channels, GettersGiveDefaultsOnMissingChannelsAndAfterReset) {
    FontPtr f = loadTone({{0, 0}, {5, 3}, {5, 4}});
    ASSERT_TRUE(f);
    kiv_channel_set_bank(f.get(), 2, 5);
    ASSERT_EQ(kiv_channel_set_presetnumber(f.get(), 2, 4, 0), 1);
    kiv_channel_set_pan(f.get(), 2, 0.2f);
    kiv_channel_set_volume(f.get(), 2, 0.5f);
    kiv_channel_set_pitchwheel(f.get(), 2, 100);
    kiv_channel_set_pitchrange(f.get(), 2, 5.0f);
    kiv_channel_set_tuning(f.get(), 2, 1.5f);
    kiv_channel_midi_control(f.get(), 2, 0, 3); // bank MSB pending: bit 15 is not seen

    EXPECT_EQ(kiv_channel_get_preset_index(f.get(), 2), 2);
    EXPECT_EQ(kiv_channel_get_preset_bank(f.get(), 2), 3);
    EXPECT_EQ(kiv_channel_get_preset_number(f.get(), 2), 4);
    EXPECT_FLOAT_EQ(kiv_channel_get_pan(f.get(), 2), 0.2f);
    EXPECT_NEAR(kiv_channel_get_volume(f.get(), 2), 0.5f, 1e-6);
    EXPECT_EQ(kiv_channel_get_pitchwheel(f.get(), 2), 100);
    EXPECT_EQ(kiv_channel_get_pitchrange(f.get(), 2), 5.0f);
    EXPECT_EQ(kiv_channel_get_tuning(f.get(), 2), 1.5f);
    expectDefaultGetters(f.get(), 3);
    expectDefaultGetters(f.get(), -2);
    EXPECT_EQ(f->channels->channelNum, 3);

    kiv_channel_note_on(f.get(), 2, 60, 1.0f);
    kiv_reset(f.get());
    EXPECT_EQ(f->channels, nullptr);
    for (int ch : {0, 1, 2}) expectDefaultGetters(f.get(), ch);

    // The next setter starts a fresh table with defaults.
    kiv_channel_set_pitchwheel(f.get(), 1, 0);
    ASSERT_NE(f->channels, nullptr);
    EXPECT_EQ(f->channels->channelNum, 2);
    EXPECT_EQ(f->channels->activeChannel, 0);
    expectDefaults(f->channels->channels[0]);
}

TEST(Channels, PresetNumberOfAFontWithoutPresets) {
    sf2::Font font = toneFont({});
    FontPtr f = kivtest::load(font);
    if (!f) GTEST_SKIP() << "a font without presets does not load";
    kiv_channel_set_presetindex(f.get(), 0, 0);
    EXPECT_EQ(kiv_channel_get_preset_number(f.get(), 0), 0);
    EXPECT_EQ(kiv_channel_set_presetnumber(f.get(), 0, 0, 1), 0);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    EXPECT_EQ(kiv_active_voice_count(f.get()), 0);
}

} // namespace
