// MIDI control-change messages on channels.
#include "base/kiv_base.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using kivtest::FontPtr;
using Messages = std::vector<std::pair<int, int>>; // controller, value

// The amplitude of 16000 is under half the int16_t range, so the rounded value always fits the
// cast. With period 100 and length 1000, as used below, the data holds exactly ten whole cycles.
std::vector<int16_t> sine(int period, int length) {
    std::vector<int16_t> data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        data[static_cast<size_t>(i)] = static_cast<int16_t>(lround(16000.0 * std::sin(2.0 * M_PI * i / period)));
    return data;
}

// One preset over a looped sine at root key 60.
FontPtr loadTone(std::vector<sf2::Gen> instrumentGens = {}) {
    // The generators are taken by value and moved on, so a test can pass a temporary list; without
    // one the instrument gets no extra generators.
    FontPtr f = kivtest::load(sf2::simpleFont(sine(100, 1000), true, std::move(instrumentGens)));
    // A failed load skips the output setup and returns the null pointer as it is, which is why
    // each test asserts the result before using it.
    if (f) kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    return f;
}

// The order of the pairs matters: a bank LSB uses the MSB sent before it, and data entry acts on
// the parameter selected at that moment.
void send(kiv *f, int channel, const Messages &messages) {
    for (const auto &m : messages) kiv_channel_midi_control(f, channel, m.first, m.second);
}

// A presetIndex of -1 marks a free slot. The pointers lead into f->voices itself, so they show
// later changes to a voice, but they hold only while that array stays in place. The result follows
// slot order.
std::vector<kiv_voice *> voicesOf(kiv *f, int channel) {
    std::vector<kiv_voice *> out;
    for (int i = 0; i < f->voiceNum; ++i)
        if (f->voices[i].presetIndex != -1 && f->voices[i].channel == channel) out.push_back(&f->voices[i]);
    return out;
}

// Relies on the order of the segment constants: everything up to and including sustain counts as
// held, and release comes after it.
bool held(const kiv_voice *v) { return v->ampEnv.segment <= KIV_SEGMENT_SUSTAIN; }

// One row of messages sent to a fresh channel, with the raw fields expected afterwards. A row
// lists every field, so a controller that disturbs a neighbouring one fails too.
struct FieldCase {
    const char *name;
    Messages messages;
    // Each pair of controllers forms MSB x 128 + LSB. In bank, bit 15 marks an MSB still waiting
    // for its LSB: MSB 1 gives 0x8001, then LSB 2 gives 128 + 2 = 130 and clears the mark, so a
    // further LSB 3 gives just 3. In midiRpn, 0xFFFF means no parameter is selected; the first
    // half to arrive then counts the other half as 0, so MSB 1 alone gives 128.
    uint16_t bank, midiVolume, midiPan, midiExpression, midiRpn, midiData;
};

// Defaults: bank 0, volume 16383, pan 8192, expression 16383, no parameter, data 0.
const FieldCase kFieldCases[] = {
    {"volume MSB keeps the default LSB", {{7, 64}}, 0, 64 * 128 + 127, 8192, 16383, 0xFFFF, 0},
    {"volume LSB keeps the MSB", {{39, 0}}, 0, 16256, 8192, 16383, 0xFFFF, 0},
    {"volume LSB then MSB", {{39, 5}, {7, 1}}, 0, 133, 8192, 16383, 0xFFFF, 0},
    {"LSB clears bits 14 and 15", {{7, 255}, {39, 0}}, 0, 16256, 8192, 16383, 0xFFFF, 0},
    {"pan MSB 0 is hard left", {{10, 0}}, 0, 16383, 0, 16383, 0xFFFF, 0},
    {"pan LSB", {{42, 5}}, 0, 16383, 8197, 16383, 0xFFFF, 0},
    {"expression halves", {{11, 64}, {43, 1}}, 0, 16383, 8192, 8193, 0xFFFF, 0},
    {"bank MSB then LSB", {{0, 1}, {32, 2}}, 130, 16383, 8192, 16383, 0xFFFF, 0},
    {"bank MSB alone waits in bit 15", {{0, 1}}, 0x8001, 16383, 8192, 16383, 0xFFFF, 0},
    {"bank LSB alone", {{32, 5}}, 5, 16383, 8192, 16383, 0xFFFF, 0},
    {"second bank LSB has no MSB", {{0, 1}, {32, 2}, {32, 3}}, 3, 16383, 8192, 16383, 0xFFFF, 0},
    {"largest bank", {{0, 127}, {32, 127}}, 16383, 16383, 8192, 16383, 0xFFFF, 0},
    {"RPN 0", {{101, 0}, {100, 0}}, 0, 16383, 8192, 16383, 0, 0},
    {"RPN LSB alone", {{100, 1}}, 0, 16383, 8192, 16383, 1, 0},
    {"RPN MSB alone", {{101, 1}}, 0, 16383, 8192, 16383, 128, 0},
    {"RPN LSB keeps the MSB", {{101, 1}, {100, 2}, {100, 3}}, 0, 16383, 8192, 16383, 131, 0},
    {"null RPN", {{101, 127}, {100, 127}}, 0, 16383, 8192, 16383, 0x3FFF, 0},
    {"NRPN MSB deselects", {{101, 0}, {100, 0}, {99, 3}}, 0, 16383, 8192, 16383, 0xFFFF, 0},
    {"NRPN LSB deselects", {{101, 0}, {100, 1}, {98, 3}}, 0, 16383, 8192, 16383, 0xFFFF, 0},
    {"data entry with no parameter only stores", {{6, 12}, {38, 3}}, 0, 16383, 8192, 16383, 0xFFFF, 1539},
    {"data entry after NRPN only stores", {{99, 0}, {98, 0}, {6, 12}}, 0, 16383, 8192, 16383, 0xFFFF, 1536},
    // Values outside 0..127 are used as given and kept in 16 bits.
    {"oversized bank MSB", {{0, 200}}, 0x8000 | 200, 16383, 8192, 16383, 0xFFFF, 0},
    {"negative volume MSB", {{7, -1}}, 0, 0xFFFF, 8192, 16383, 0xFFFF, 0},
    {"oversized volume LSB", {{39, 0x1FF}}, 0, 0x3FFF, 8192, 16383, 0xFFFF, 0},
    {"large RPN MSB", {{101, 1000}}, 0, 16383, 8192, 16383, 0xF400, 0},
    {"most negative pan MSB", {{10, INT_MIN}}, 0, 16383, 0, 16383, 0xFFFF, 0},
};

// The oversized rows follow from 16-bit arithmetic. Volume MSB 255 over the default LSB gives
// 0x7FFF, and LSB 0 then keeps only bits 7 to 13, which is 16256. RPN MSB 1000 gives 128000 =
// 0x1F400, stored as 0xF400.
TEST(MidiControl, AssemblesFourteenBitControllers) {
    for (const FieldCase &c : kFieldCases) {
        SCOPED_TRACE(c.name);
        // A new font for each row, because channel state lasts between messages and would leak
        // into the next row.
        FontPtr f = loadTone();
        ASSERT_TRUE(f);
        send(f.get(), 3, c.messages);
        ASSERT_NE(f->channels, nullptr);
        // Using channel 3 creates every channel up to it, hence four.
        ASSERT_EQ(f->channels->channelNum, 4);
        const kiv_channel &ch = f->channels->channels[3];
        EXPECT_EQ(ch.bank, c.bank);
        EXPECT_EQ(ch.midiVolume, c.midiVolume);
        EXPECT_EQ(ch.midiPan, c.midiPan);
        EXPECT_EQ(ch.midiExpression, c.midiExpression);
        EXPECT_EQ(ch.midiRpn, c.midiRpn);
        EXPECT_EQ(ch.midiData, c.midiData);
        // The getter hides the waiting mark in bit 15: a stored 0x8001 reads as bank 1.
        EXPECT_EQ(kiv_channel_get_preset_bank(f.get(), 3), c.bank & 0x7FFF);
        // No row enters data while a registered parameter is selected, so bend range and tuning
        // keep their defaults throughout.
        EXPECT_EQ(ch.pitchRange, 2.0f);
        EXPECT_EQ(ch.tuning, 0.0f);
    }
}

// The linear gain is (volume / 16383 x expression / 16383)^3, so in decibels the two controllers
// simply add. The steps below build on each other, since each message changes only one half of one
// controller.
TEST(MidiControl, VolumeAndExpressionGiveTheCubeOfTheirProduct) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    kiv_channel_midi_control(f.get(), 0, 7, 127); // creates the channel
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_voice *v = voicesOf(f.get(), 0).at(0);
    ASSERT_EQ(v->gainDB, 0.0f);

    // Volume MSB 127 on a fresh channel: 16383 again, gain 1, no voice touched.
    v->gainDB = 1.5f;
    kiv_channel_midi_control(f.get(), 0, 7, 127);
    // The 1.5 dB was written straight into the voice as a marker; it survives only if the
    // unchanged volume leaves the voice alone.
    EXPECT_EQ(v->gainDB, 1.5f);
    v->gainDB = 0.0f;

    // (8319 / 16383)^3 = 0.130928..., about -17.66 dB.
    kiv_channel_midi_control(f.get(), 0, 7, 64);
    // The LSB is still 127 from the default, so MSB 64 means 64 x 128 + 127 = 8319, not 8192.
    EXPECT_NEAR(kiv_channel_get_volume(f.get(), 0), 0.1309282f, 1e-6);
    EXPECT_NEAR(v->gainDB, -17.65934f, 1e-4);
    // Expression the same: ((8319 / 16383)^2)^3, -35.32 dB.
    kiv_channel_midi_control(f.get(), 0, 11, 64);
    EXPECT_NEAR(v->gainDB, -35.31868f, 1e-4);
    // Volume LSB 0 under MSB 127: (16256 / 16383 * 8319 / 16383)^3.
    kiv_channel_midi_control(f.get(), 0, 7, 127);
    kiv_channel_midi_control(f.get(), 0, 39, 0);
    // Volume is now 127 x 128 + 0 = 16256, and (16256 / 16383)^3 = 0.976924. The second factor is
    // the expression, still at 8319.
    EXPECT_NEAR(kiv_channel_get_volume(f.get(), 0), 0.9769240f * 0.1309282f, 1e-6);
    // Expression LSB back to full leaves only the volume LSB.
    kiv_channel_midi_control(f.get(), 0, 11, 127);
    kiv_channel_midi_control(f.get(), 0, 43, 127);
    EXPECT_NEAR(kiv_channel_get_volume(f.get(), 0), 0.9769240f, 1e-6);
    // Expression 0 silences: -100 dB.
    kiv_channel_midi_control(f.get(), 0, 11, 0);
    // The LSB has to go to 0 as well: with only the MSB at 0 the expression would still be 127 out
    // of 16383.
    kiv_channel_midi_control(f.get(), 0, 43, 0);
    EXPECT_EQ(f->channels->channels[0].gainDB, -100.0f);
    // The getter returns exactly 0 at the -100 dB floor, where a plain conversion from decibels
    // would give 0.00001.
    EXPECT_EQ(kiv_channel_get_volume(f.get(), 0), 0.0f);
}

TEST(MidiControl, PanControllersSetTheChannelPan) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    kiv_channel_midi_control(f.get(), 0, 42, 0); // 8192: a hair right of the centre
    EXPECT_EQ(kiv_channel_get_pan(f.get(), 0), 8192.0f / 16383.0f);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_voice *v = voicesOf(f.get(), 0).at(0);
    // The LSB is already 0 from the first message, so this MSB alone reaches the hard left
    // position.
    kiv_channel_midi_control(f.get(), 0, 10, 0);
    EXPECT_EQ(kiv_channel_get_pan(f.get(), 0), 0.0f);
    EXPECT_EQ(v->panLeft, 1.0f);
    EXPECT_EQ(v->panRight, 0.0f);
    kiv_channel_midi_control(f.get(), 0, 10, 127);
    // Full right needs both halves at 127: 127 x 128 + 127 = 16383. The MSB alone would stop at
    // 16256.
    kiv_channel_midi_control(f.get(), 0, 42, 127);
    EXPECT_EQ(kiv_channel_get_pan(f.get(), 0), 1.0f);
    EXPECT_EQ(v->panLeft, 0.0f);
    EXPECT_EQ(v->panRight, 1.0f);
    // 4096 / 16383: p = -0.24997, left sqrt(12287 / 16383), right sqrt(4096 / 16383).
    kiv_channel_midi_control(f.get(), 0, 10, 32);
    // Clears the 127 left in the LSB, so that the value is 32 x 128 = 4096.
    kiv_channel_midi_control(f.get(), 0, 42, 0);
    // The pan law keeps the power constant: the squares of the two gains are 12287 / 16383 and
    // 4096 / 16383, which add up to 1.
    EXPECT_NEAR(v->panLeft, 0.8660166f, 1e-6);
    EXPECT_NEAR(v->panRight, 0.5000153f, 1e-6);
}

// One row of messages that may select a parameter and enter data, with the bend range and tuning
// in semitones expected afterwards. An untouched channel reads 2 and tuningBefore.
struct DataEntryCase {
    const char *name;
    float tuningBefore;
    Messages messages;
    float range, tuning;
};

// RPN 0 sets the range to MSB semitones plus LSB cents: 12 and 50 give 12.5. RPN 1 keeps the whole
// semitones, cut toward zero, and adds (data - 8192) / 8192: 64 and 64 make 8256, so 64 / 8192 =
// 0.0078125. RPN 2 keeps the fraction and sets the whole part to MSB - 64: from -1.75, MSB 62
// gives -2 - 0.75 = -2.75.
const DataEntryCase kDataEntryCases[] = {
    {"bend range MSB", 0.0f, {{101, 0}, {100, 0}, {6, 12}}, 12.0f, 0.0f},
    {"bend range MSB then LSB cents", 0.0f, {{101, 0}, {100, 0}, {6, 12}, {38, 50}}, 12.5f, 0.0f},
    {"bend range LSB first", 0.0f, {{101, 0}, {100, 0}, {38, 50}}, 0.5f, 0.0f},
    {"bend range with the RPN LSB first", 0.0f, {{100, 0}, {101, 0}, {6, 3}}, 3.0f, 0.0f},
    {"no parameter selected", 0.0f, {{6, 12}, {38, 50}}, 2.0f, 0.0f},
    {"NRPN switches data entry off", 0.0f, {{101, 0}, {100, 0}, {99, 0}, {6, 12}}, 2.0f, 0.0f},
    {"null parameter", 0.0f, {{101, 127}, {100, 127}, {6, 12}}, 2.0f, 0.0f},
    {"RPN 3 is not supported", 0.0f, {{101, 0}, {100, 3}, {6, 12}}, 2.0f, 0.0f},
    {"parameter stays selected", 0.0f, {{101, 0}, {100, 0}, {6, 12}, {6, 24}}, 24.0f, 0.0f},
    {"coarse tuning keeps the fraction", 0.25f, {{101, 0}, {100, 2}, {6, 66}}, 2.0f, 2.25f},
    {"coarse then fine tuning", 0.25f, {{101, 0}, {100, 2}, {6, 66}, {101, 0}, {100, 1}, {6, 0}}, 2.0f, 1.0f},
    {"coarse tuning ignores the LSB", 0.25f, {{101, 0}, {100, 2}, {38, 100}}, 2.0f, 0.25f},
    {"coarse tuning below 64", -1.75f, {{101, 0}, {100, 2}, {6, 62}}, 2.0f, -2.75f},
    {"fine tuning centre keeps whole semitones", 2.75f, {{101, 0}, {100, 1}, {6, 64}}, 2.0f, 2.0f},
    {"fine tuning truncates toward zero", -1.75f, {{101, 0}, {100, 1}, {6, 64}}, 2.0f, -1.0f},
    {"fine tuning from both halves", 0.0f, {{101, 0}, {100, 1}, {6, 64}, {38, 64}}, 2.0f, 0.0078125f},
    {"fine tuning at the top", 0.0f, {{101, 0}, {100, 1}, {6, 127}, {38, 127}}, 2.0f, 8191.0f / 8192.0f},
};

TEST(MidiControl, DataEntrySetsTheSelectedRegisteredParameter) {
    for (const DataEntryCase &c : kDataEntryCases) {
        SCOPED_TRACE(c.name);
        FontPtr f = loadTone();
        ASSERT_TRUE(f);
        kiv_channel_set_tuning(f.get(), 0, c.tuningBefore);
        send(f.get(), 0, c.messages);
        // Exact comparison works because each expected value is a fraction that single precision
        // holds without rounding.
        EXPECT_EQ(kiv_channel_get_pitchrange(f.get(), 0), c.range);
        EXPECT_EQ(kiv_channel_get_tuning(f.get(), 0), c.tuning);
    }
}

TEST(MidiControl, DataEntryRepitchesSoundingVoices) {
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    // The wheel is set before the note, so the voice starts bent: key 60 is 6000 cents, and the
    // full wheel adds the default range of 2 semitones.
    kiv_channel_set_pitchwheel(f.get(), 0, 16383);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_voice *v = voicesOf(f.get(), 0).at(0);
    EXPECT_DOUBLE_EQ(v->pitchCents, 6200.0);
    send(f.get(), 0, {{101, 0}, {100, 0}, {6, 12}});
    EXPECT_DOUBLE_EQ(v->pitchCents, 7200.0);
    // Only the LSB of the parameter number is sent; the MSB 0 from the selection above remains, so
    // this selects RPN 2. MSB 63 then means 63 - 64 = -1 semitone, 100 cents down from 7200.
    send(f.get(), 0, {{100, 2}, {6, 63}});
    EXPECT_DOUBLE_EQ(v->pitchCents, 7100.0);
}

TEST(MidiControl, ResetAllControllersKeepsWheelTuningPresetAndParameter) {
    FontPtr f = kivtest::load([] {
        sf2::Font font = sf2::simpleFont(sine(100, 1000), true);
        // A copy by value, because push_back may move the elements and leave a reference into
        // presets dangling.
        sf2::Preset second = font.presets[0];
        second.preset = 1;
        font.presets.push_back(second);
        return font;
    }());
    ASSERT_TRUE(f);
    kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    // Index 1 rather than the default 0, so that a reset of the preset would be noticed below.
    kiv_channel_set_presetindex(f.get(), 0, 1);
    kiv_channel_set_pitchwheel(f.get(), 0, 0);
    kiv_channel_set_tuning(f.get(), 0, 1.0f);
    send(f.get(), 0, {{0, 1}, {32, 2}, {7, 10}, {11, 20}, {10, 0}, {101, 0}, {100, 0}, {6, 12}, {38, 7}});
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_voice *v = voicesOf(f.get(), 0).at(0);
    EXPECT_NEAR(v->pitchCents, 6000.0 - 1207.0 + 100.0, 1e-3); // wheel 0, range 12.07, tuning 1
    kiv_channel_midi_control(f.get(), 0, 121, 0);

    const kiv_channel &c = f->channels->channels[0];
    EXPECT_EQ(c.bank, 0);
    EXPECT_EQ(c.midiVolume, 16383);
    EXPECT_EQ(c.midiExpression, 16383);
    EXPECT_EQ(c.midiPan, 8192);
    EXPECT_EQ(kiv_channel_get_volume(f.get(), 0), 1.0f);
    EXPECT_EQ(kiv_channel_get_pan(f.get(), 0), 0.5f); // the exact centre, not 8192 / 16383
    EXPECT_EQ(kiv_channel_get_pitchrange(f.get(), 0), 2.0f);
    EXPECT_EQ(kiv_channel_get_pitchwheel(f.get(), 0), 0);
    EXPECT_EQ(kiv_channel_get_tuning(f.get(), 0), 1.0f);
    EXPECT_EQ(kiv_channel_get_preset_index(f.get(), 0), 1);
    // RPN 0 stays selected and the data value stays stored, even though the bend range they
    // produced went back to 2.
    EXPECT_EQ(c.midiRpn, 0);
    EXPECT_EQ(c.midiData, 12 * 128 + 7);
    // The sounding voice follows: still bent, now by 2 semitones, at unit gain
    // and centred.
    EXPECT_NEAR(v->pitchCents, 6000.0 - 200.0 + 100.0, 1e-3);
    EXPECT_NEAR(v->gainDB, 0.0f, 1e-4);
    EXPECT_FLOAT_EQ(v->panLeft, std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(v->panRight, std::sqrt(0.5f));
}

// Controllers without a meaning here create the channel and do nothing else.
TEST(MidiControl, UnlistedControllersOnlyCreateTheChannel) {
    // Besides ordinary controller numbers the list has values outside 0..127, including both ends
    // of int, which must be ignored in the same way.
    for (int controller : {1, 64, 122, 124, 127, 2, 5, 8, 33, 97, 102, 119, 200, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(controller);
        FontPtr f = loadTone();
        ASSERT_TRUE(f);
        kiv_channel_midi_control(f.get(), 4, controller, 0);
        ASSERT_NE(f->channels, nullptr);
        EXPECT_EQ(f->channels->channelNum, 5);
        kiv_channel_note_on(f.get(), 4, 60, 1.0f);
        ASSERT_EQ(kiv_active_voice_count(f.get()), 1);
        // Both copies are taken after the first message, with a note sounding. Comparing them as
        // whole blocks of bytes catches a change in any field, not just the ones a test would
        // think to name.
        kiv_channel before = f->channels->channels[4];
        kiv_voice voice = f->voices[0];
        for (int value : {0, 64, 127}) kiv_channel_midi_control(f.get(), 4, controller, value);
        EXPECT_EQ(std::memcmp(&before, &f->channels->channels[4], sizeof before), 0);
        EXPECT_EQ(std::memcmp(&voice, &f->voices[0], sizeof voice), 0);
        // The copy already followed one message of this controller, so default values here show
        // that the first message changed nothing either.
        EXPECT_EQ(before.midiRpn, 0xFFFF);
        EXPECT_EQ(before.midiVolume, 16383);
        EXPECT_EQ(before.pitchRange, 2.0f);
    }
}

TEST(MidiControl, AllNotesOffReleasesAllSoundOffCutsReleasingToo) {
    FontPtr f = loadTone({sf2::Gen(sf2::releaseVolEnv, 0)}); // one second of release
    ASSERT_TRUE(f);
    // Brings channels 0 and 1 into being before the notes are played; the centre position leaves
    // the sound as it is.
    kiv_channel_set_pan(f.get(), 1, 0.5f);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    kiv_channel_note_on(f.get(), 0, 62, 1.0f);
    kiv_channel_note_on(f.get(), 1, 60, 1.0f);
    std::vector<kiv_voice *> ch0 = voicesOf(f.get(), 0);
    kiv_voice *other = voicesOf(f.get(), 1).at(0);
    kiv_channel_note_off(f.get(), 0, 62);
    // A snapshot of the voice for key 62, which is already in release. All notes off must leave it
    // byte for byte the same, since releasing it again would disturb a fade under way.
    kiv_voice_envelope releasing = ch0[1]->ampEnv;

    kiv_channel_midi_control(f.get(), 0, 123, 0);
    EXPECT_FALSE(held(ch0[0]));
    EXPECT_GT(ch0[0]->ampEnv.params.release, 0.5f); // a normal release
    EXPECT_EQ(std::memcmp(&releasing, &ch0[1]->ampEnv, sizeof releasing), 0);
    EXPECT_TRUE(held(other));

    // All sound off reaches voices in release as well as held ones and sets their release time to
    // 0, while channel 1 plays on.
    kiv_channel_midi_control(f.get(), 0, 120, 0);
    for (kiv_voice *v : ch0) {
        EXPECT_FALSE(held(v));
        EXPECT_EQ(v->ampEnv.params.release, 0.0f);
    }
    EXPECT_TRUE(held(other));
    // Nothing is rendered in this test, so the cut voices have not run out yet and still occupy
    // their slots.
    EXPECT_EQ(kiv_active_voice_count(f.get()), 3);
}

// Channel numbers that cannot exist: nothing is created for any controller;
// odd values on a real channel stay free of undefined behaviour.
TEST(MidiControl, ImpossibleChannelsAndOddValues) {
    // The controllers that have an effect, followed by 1, which has none.
    const int controllers[] = {0, 6, 7, 10, 11, 32, 38, 39, 42, 43, 98, 99, 100, 101, 120, 121, 123, 1};
    const int values[] = {0, 127, 128, 255, -1, -128, 65535, 1 << 20, INT_MIN, INT_MAX};
    FontPtr f = loadTone();
    ASSERT_TRUE(f);
    // Channel n needs n + 1 channels, a count that INT_MAX would push past the range of int.
    for (int ch : {-1, INT_MIN, INT_MAX})
        for (int controller : controllers)
            for (int value : values) kiv_channel_midi_control(f.get(), ch, controller, value);
    EXPECT_EQ(f->channels, nullptr);

    kiv_channel_midi_control(f.get(), 0, 7, 127);
    kiv_channel_note_on(f.get(), 0, 60, 1.0f);
    for (int rpn : {0, 1, 2})
        for (int controller : controllers)
            for (int value : values) {
                // The parameter is selected anew for each message, because controllers 98 to 101
                // in the list change the selection themselves.
                kiv_channel_midi_control(f.get(), 0, 101, 0);
                kiv_channel_midi_control(f.get(), 0, 100, rpn);
                kiv_channel_midi_control(f.get(), 0, controller, value);
            }
    EXPECT_EQ(f->channels->channelNum, 1);

    // Coarse tuning from the most negative value: INT_MIN - 64 semitones
    // without an overflow, -2^31 once rounded to single precision.
    kiv_channel_set_tuning(f.get(), 0, 0.0f);
    send(f.get(), 0, {{101, 0}, {100, 2}, {6, INT_MIN}});
    EXPECT_EQ(kiv_channel_get_tuning(f.get(), 0), -2147483648.0f);
    // Bend range from a data value whose MSB half went past 7 bits.
    send(f.get(), 0, {{101, 0}, {100, 0}, {38, 0}, {6, 300}});
    // 300 x 128 = 38400 still fits in 16 bits, and the range is read from everything above the low
    // 7 bits, so it is 300 and not 300 modulo 128. The LSB 0 sent first keeps stray cents out.
    EXPECT_EQ(f->channels->channels[0].midiData, 300 * 128);
    EXPECT_EQ(kiv_channel_get_pitchrange(f.get(), 0), 300.0f);
}

} // namespace
