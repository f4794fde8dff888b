// Notes by preset and the voice pool: growth and fixed size, velocity and key
// matching, note-off order, exclusive classes, the active count and reset.
#include "base/kiv_base.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using kivtest::FontPtr;
using sf2::Gen;

// Preset indices of the test font (presets sort by bank, then number).
enum : int {
    kSingle = 0,       // one looped region
    kPair = 1,         // two looped regions over all keys
    kUpper = 2,        // one region, keys 60..72
    kVelSplit = 3,     // region 0: velocities 0..63, region 1: 64..127
    kExclusive = 4,    // two regions in exclusive class 5
    kExclusiveToo = 5, // one region in exclusive class 5
    kSlowRelease = 6,  // looped, volume release 1 s
    kShaped = 7,       // 6 dB attenuation, pan 0.25, cut-off 1500 cents, Q 20 dB, not looped
    kEmptyLoop = 8,    // looped mode over a loop of one sample (loopStart == loopEnd)
    kMixedClass = 9,   // region 0 in no exclusive class, region 1 in class 5
    kBankOne = 10,     // bank 1, preset 0
    kPresetCount = 11
};

// Adds an instrument whose zones play the sample with the given generators, and a preset over it.
void addPreset(sf2::Font &font, uint16_t bank, uint16_t number, int sample, std::vector<std::vector<Gen>> zones,
               bool loop = true) {
    sf2::Instrument inst;
    inst.name = "inst" + std::to_string(font.instruments.size());
    for (auto &gens : zones) {
        sf2::Zone z;
        z.gens = gens;
        if (loop) z.gens.push_back(Gen(sf2::sampleModes, 1));
        z.gens.push_back(Gen(sf2::sampleID, sample));
        inst.zones.push_back(z);
    }
    font.addPresetOver(inst, "preset" + std::to_string(font.presets.size()), bank, number);
}

const std::vector<uint8_t> &fontBytes() {
    static const std::vector<uint8_t> bytes = [] {
        sf2::Font font;
        int tone = font.addSample("tone", std::vector<int16_t>(64, 16384));
        int shortLoop = font.addSample("shortloop", std::vector<int16_t>(64, 16384), 44100, 60,
                                       std::make_pair(10u, 11u));
        addPreset(font, 0, 0, tone, {{}});
        addPreset(font, 0, 1, tone, {{}, {}});
        addPreset(font, 0, 2, tone, {{Gen::range(sf2::keyRange, 60, 72)}});
        addPreset(font, 0, 3, tone, {{Gen::range(sf2::velRange, 0, 63)}, {Gen::range(sf2::velRange, 64, 127)}});
        addPreset(font, 0, 4, tone, {{Gen(sf2::exclusiveClass, 5)}, {Gen(sf2::exclusiveClass, 5)}});
        addPreset(font, 0, 5, tone, {{Gen(sf2::exclusiveClass, 5)}});
        addPreset(font, 0, 6, tone, {{Gen(sf2::releaseVolEnv, 0)}});
        addPreset(font, 0, 7, tone,
                  {{Gen(sf2::initialAttenuation, 60), Gen(sf2::pan, 250), Gen(sf2::initialFilterFc, 1500),
                    Gen(sf2::initialFilterQ, 200)}},
                  false);
        addPreset(font, 0, 8, shortLoop, {{}});
        addPreset(font, 0, 9, tone, {{}, {Gen(sf2::exclusiveClass, 5)}});
        addPreset(font, 1, 0, tone, {{}});
        return sf2::write(font);
    }();
    return bytes;
}

class Notes : public ::testing::Test {
protected:
    FontPtr font;
    kiv *f = nullptr;

    void SetUp() override {
        kiv_mem_fail_from(0);
        font = kivtest::load(fontBytes());
        ASSERT_NE(font, nullptr);
        f = font.get();
        ASSERT_EQ(f->presetNum, kPresetCount);
        kiv_set_output(f, KIV_MONO, 44100, 0.0f);
    }
    void TearDown() override { kiv_mem_fail_from(0); }

    // Renders enough frames for a quick release (0.01 s) to finish.
    void renderAway(int32_t frames = 1024) {
        std::vector<float> buffer(static_cast<size_t>(frames) * 2);
        kiv_render_float(f, buffer.data(), frames, 0);
    }
    const kiv_voice &voice(int slot) const { return f->voices[slot]; }
    bool held(int slot) const { return voice(slot).ampEnv.segment <= KIV_SEGMENT_SUSTAIN; }
    bool releasing(int slot) const { return voice(slot).ampEnv.segment >= KIV_SEGMENT_RELEASE; }
    std::vector<unsigned char> poolBytes() const {
        std::vector<unsigned char> bytes(static_cast<size_t>(f->voiceNum) * sizeof(kiv_voice));
        if (!bytes.empty()) memcpy(bytes.data(), f->voices, bytes.size());
        return bytes;
    }
};

TEST_F(Notes, PoolStartsEmptyAndGrowsByFour) {
    EXPECT_EQ(f->voices, nullptr);
    EXPECT_EQ(f->voiceNum, 0);
    EXPECT_EQ(f->maxVoiceNum, 0);
    EXPECT_EQ(kiv_active_voice_count(f), 0);

    kiv_note_on(f, kSingle, 60, 1.0f);
    EXPECT_EQ(f->voiceNum, 4);
    EXPECT_EQ(kiv_active_voice_count(f), 1);
    for (int key = 61; key <= 63; ++key) kiv_note_on(f, kSingle, key, 1.0f);
    EXPECT_EQ(f->voiceNum, 4);
    EXPECT_EQ(kiv_active_voice_count(f), 4);

    kiv_note_on(f, kSingle, 64, 1.0f);
    EXPECT_EQ(f->voiceNum, 8);
    EXPECT_EQ(f->maxVoiceNum, 0);
    EXPECT_EQ(kiv_active_voice_count(f), 5); // the three other new slots are free
    for (int slot = 0; slot < 5; ++slot) EXPECT_EQ(voice(slot).key, 60 + slot);
}

TEST_F(Notes, SetMaxVoices) {
    struct Case {
        const char *name;
        int notesBefore; // notes of one voice started first (1 note grows the pool to 4)
        int request;
        int32_t voiceNum, maxVoiceNum;
    };
    const Case cases[] = {
        {"8 on an empty pool", 0, 8, 8, 8},          {"0 on an empty pool", 0, 0, 0, 0},
        {"negative on an empty pool", 0, -3, 0, 0}, {"below the pool size", 1, 2, 4, 4},
        {"the pool size", 1, 4, 4, 4},              {"0 on a grown pool", 1, 0, 4, 4},
        {"above the pool size", 1, 6, 6, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (int i = 0; i < c.notesBefore; ++i) kiv_note_on(f, kSingle, 40 + i, 1.0f);
        kiv_set_max_voices(f, c.request);
        EXPECT_EQ(f->voiceNum, c.voiceNum);
        EXPECT_EQ(f->maxVoiceNum, c.maxVoiceNum);
        ASSERT_EQ(kiv_active_voice_count(f), c.notesBefore); // added slots are free, sounding voices stay
        for (int i = 0; i < c.notesBefore; ++i) {
            EXPECT_EQ(voice(i).key, 40 + i);
            EXPECT_TRUE(held(i));
        }

        // Fill the pool and try one more: a fixed pool does not grow, an
        // unfixed one grows by 4.
        int free = c.voiceNum - c.notesBefore;
        for (int i = 0; i <= free; ++i) kiv_note_on(f, kSingle, 60 + i, 1.0f);
        if (c.maxVoiceNum != 0) {
            EXPECT_EQ(f->voiceNum, c.voiceNum);
            EXPECT_EQ(kiv_active_voice_count(f), c.voiceNum);
        } else {
            EXPECT_EQ(f->voiceNum, c.voiceNum + 4);
            EXPECT_EQ(kiv_active_voice_count(f), c.voiceNum + 1);
        }
    }
}

TEST_F(Notes, FullFixedPoolStartsNothingUntilRenderingFreesASlot) {
    kiv_set_max_voices(f, 2);
    kiv_note_on(f, kSingle, 60, 1.0f);
    kiv_note_on(f, kSingle, 61, 1.0f);
    kiv_note_on(f, kSingle, 62, 1.0f);
    EXPECT_EQ(f->voiceNum, 2);
    EXPECT_EQ(kiv_active_voice_count(f), 2);
    EXPECT_EQ(f->voicePlayIndex, 3u); // the third note was accepted but found no slot
    EXPECT_EQ(voice(0).key, 60);
    EXPECT_EQ(voice(1).key, 61);

    kiv_note_off(f, kSingle, 60);
    kiv_note_on(f, kSingle, 63, 1.0f); // still releasing: nothing stolen
    EXPECT_EQ(voice(0).key, 60);
    renderAway();
    EXPECT_EQ(kiv_active_voice_count(f), 1);
    kiv_note_on(f, kSingle, 64, 1.0f);
    EXPECT_EQ(kiv_active_voice_count(f), 2);
    EXPECT_EQ(voice(0).key, 64);
    EXPECT_EQ(voice(0).startOrder, 4u);
}

TEST_F(Notes, BusySlotsAboveFreedOnesStillCountRenderAndRelease) {
    // Only slot 7 keeps sounding once the notes below it have ended: every
    // walk over the pool must still reach it, and the freed slots below are
    // taken again first.
    kiv_set_max_voices(f, 8);
    for (int key = 60; key < 68; ++key) kiv_note_on(f, kSingle, key, 1.0f);
    for (int key = 60; key < 67; ++key) kiv_note_off(f, kSingle, key);
    renderAway();
    ASSERT_EQ(kiv_active_voice_count(f), 1);
    ASSERT_TRUE(held(7));
    std::vector<float> out(16, 0.0f);
    kiv_render_float(f, out.data(), 16, 0);
    EXPECT_NE(out[15], 0.0f); // slot 7 sounds

    kiv_note_on(f, kSingle, 70, 1.0f);
    EXPECT_EQ(voice(0).key, 70);
    EXPECT_EQ(kiv_active_voice_count(f), 2);
    kiv_note_off(f, kSingle, 67);
    EXPECT_TRUE(releasing(7));
    renderAway();
    EXPECT_EQ(kiv_active_voice_count(f), 1);

    // A voice started in a slot above the ones sounding is reached again.
    for (int key = 71; key < 74; ++key) kiv_note_on(f, kSingle, key, 1.0f); // slots 1..3
    kiv_note_off(f, kSingle, 71);
    kiv_note_off(f, kSingle, 72);
    renderAway();
    ASSERT_EQ(kiv_active_voice_count(f), 2);
    kiv_note_off_all(f);
    EXPECT_TRUE(releasing(0));
    EXPECT_TRUE(releasing(3));
    renderAway();
    EXPECT_EQ(kiv_active_voice_count(f), 0);
}

TEST_F(Notes, FullFixedPoolStillTriesTheLaterRegions) {
    kiv_set_max_voices(f, 2);
    kiv_note_on(f, kMixedClass, 60, 1.0f); // fills both slots
    ASSERT_TRUE(held(0));
    ASSERT_TRUE(held(1));
    // Region 0 finds no slot; region 1 still cuts the voice of its class.
    kiv_note_on(f, kMixedClass, 61, 1.0f);
    EXPECT_TRUE(held(0));
    EXPECT_TRUE(releasing(1));
    EXPECT_EQ(voice(1).key, 60);
}

TEST_F(Notes, OutOfMemoryLeavesThePoolAsItWas) {
    // kiv_set_max_voices whose allocation fails, on an empty and on a grown pool.
    kiv_mem_fail_from(1);
    kiv_set_max_voices(f, 1000);
    kiv_mem_fail_from(0);
    EXPECT_EQ(f->voices, nullptr);
    EXPECT_EQ(f->voiceNum, 0);
    EXPECT_EQ(f->maxVoiceNum, 0);

    // Growth failing on the first note: no voice, no pool; the note was still counted.
    kiv_mem_fail_from(1);
    kiv_note_on(f, kPair, 60, 1.0f);
    kiv_mem_fail_from(0);
    EXPECT_EQ(f->voices, nullptr);
    EXPECT_EQ(f->voiceNum, 0);
    EXPECT_EQ(kiv_active_voice_count(f), 0);
    EXPECT_EQ(f->voicePlayIndex, 1u);

    for (int key = 60; key < 64; ++key) kiv_note_on(f, kSingle, key, 1.0f);
    ASSERT_EQ(f->voiceNum, 4);
    std::vector<unsigned char> before = poolBytes();
    kiv_voice *pool = f->voices;

    kiv_mem_fail_from(1);
    kiv_note_on(f, kPair, 70, 1.0f);
    kiv_set_max_voices(f, 1000);
    kiv_mem_fail_from(0);
    EXPECT_EQ(f->voices, pool);
    EXPECT_EQ(f->voiceNum, 4);
    EXPECT_EQ(f->maxVoiceNum, 0);
    EXPECT_EQ(poolBytes(), before);

    // With memory back the pool grows again as usual.
    kiv_note_on(f, kPair, 70, 1.0f);
    EXPECT_EQ(f->voiceNum, 8);
    EXPECT_EQ(kiv_active_voice_count(f), 6);
}

TEST_F(Notes, VelocityAtOrBelowZeroIsANoteOff) {
    const float velocities[] = {0.0f, -0.0f, -0.25f, -std::numeric_limits<float>::infinity()};
    for (float vel : velocities) {
        SCOPED_TRACE(vel);
        SetUp();
        kiv_note_on(f, kPair, 60, 1.0f);
        kiv_note_on(f, kPair, 60, 1.0f);
        ASSERT_EQ(kiv_active_voice_count(f), 4);
        kiv_note_on(f, kPair, 60, vel);
        EXPECT_EQ(f->voicePlayIndex, 2u);
        EXPECT_EQ(kiv_active_voice_count(f), 4);
        EXPECT_TRUE(releasing(0));
        EXPECT_TRUE(releasing(1));
        EXPECT_TRUE(held(2));
        EXPECT_TRUE(held(3));
    }
}

TEST_F(Notes, NanVelocityIsIgnored) {
    kiv_note_on(f, kSingle, 60, 1.0f);
    std::vector<unsigned char> before = poolBytes();
    kiv_note_on(f, kSingle, 60, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(poolBytes(), before);
    EXPECT_EQ(f->voicePlayIndex, 1u);
}

TEST_F(Notes, VelocityNumberSelectsTheVelocityRange) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float velocity;
        int region; // region of kVelSplit that plays, -1 for none
        int16_t velocityNumber;
    };
    const Case cases[] = {
        {1.0f, 1, 127}, {0.5f, 0, 63}, {0.01f, 0, 1}, {1e-30f, 0, 0},
        // Slightly above 1 the number passes 127 and no region covers it.
        {1.01f, -1, 0}, {3.0f, -1, 0}, {1e9f, -1, 0}, {inf, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.velocity);
        SetUp();
        kiv_note_on(f, kVelSplit, 60, c.velocity);
        EXPECT_EQ(f->voicePlayIndex, 1u);
        if (c.region < 0) {
            EXPECT_EQ(kiv_active_voice_count(f), 0);
            continue;
        }
        ASSERT_EQ(kiv_active_voice_count(f), 1);
        EXPECT_EQ(voice(0).region, &f->presets[kVelSplit].regions[c.region]);
        EXPECT_EQ(voice(0).ampEnv.velocity, c.velocityNumber);
        EXPECT_EQ(voice(0).modEnv.velocity, c.velocityNumber);
    }
}

TEST_F(Notes, NotesThatStartNoVoice) {
    // No region covers the key: nothing starts, but the note is counted.
    kiv_note_on(f, kUpper, 59, 1.0f);
    kiv_note_on(f, kUpper, 73, 1.0f);
    EXPECT_EQ(f->voicePlayIndex, 2u);
    EXPECT_EQ(f->voiceNum, 0);
    kiv_note_on(f, kUpper, 60, 1.0f);
    kiv_note_on(f, kUpper, 72, 1.0f);
    EXPECT_EQ(kiv_active_voice_count(f), 2);
    EXPECT_EQ(voice(1).startOrder, 3u);

    // A preset index out of range is ignored and not counted.
    for (int index : {-1, static_cast<int>(kPresetCount), 1 << 30}) {
        kiv_note_on(f, index, 60, 1.0f);
        kiv_note_off(f, index, 60);
    }
    EXPECT_EQ(f->voicePlayIndex, 4u);
    EXPECT_EQ(kiv_active_voice_count(f), 2);
    EXPECT_TRUE(held(0));
    EXPECT_TRUE(held(1));
}

TEST_F(Notes, BankVariantsLookThePresetUp) {
    EXPECT_EQ(kiv_bank_note_on(f, 1, 5, 60, 1.0f), 0);
    EXPECT_EQ(kiv_bank_note_off(f, 2, 0, 60), 0);
    EXPECT_EQ(f->voicePlayIndex, 0u);

    EXPECT_EQ(kiv_bank_note_on(f, 1, 0, 60, 1.0f), 1);
    ASSERT_EQ(kiv_active_voice_count(f), 1);
    EXPECT_EQ(voice(0).presetIndex, kBankOne);
    EXPECT_EQ(kiv_bank_note_on(f, 1, 0, 61, 1.0f), 1);
    EXPECT_EQ(kiv_bank_note_on(f, 1, 0, 61, 0.0f), 1); // acts as a note-off, still found
    EXPECT_TRUE(releasing(1));
    EXPECT_EQ(kiv_bank_note_on(f, 0, 2, 40, 1.0f), 1); // found, no region for the key
    EXPECT_EQ(kiv_active_voice_count(f), 2);

    EXPECT_EQ(kiv_bank_note_off(f, 1, 0, 60), 1);
    EXPECT_TRUE(releasing(0));
    EXPECT_EQ(f->voicePlayIndex, 3u);
}

TEST_F(Notes, NoteOffReleasesTheOldestHeldNoteOnly) {
    kiv_note_on(f, kPair, 60, 1.0f); // slots 0, 1
    kiv_note_on(f, kPair, 60, 1.0f); // slots 2, 3
    kiv_note_on(f, kPair, 61, 1.0f); // slots 4, 5
    kiv_note_on(f, kSingle, 60, 1.0f); // slot 6, other preset
    ASSERT_EQ(kiv_active_voice_count(f), 7);
    EXPECT_EQ(voice(0).startOrder, voice(1).startOrder);

    kiv_note_off(f, kPair, 60);
    EXPECT_TRUE(releasing(0));
    EXPECT_TRUE(releasing(1));
    for (int slot = 2; slot < 7; ++slot) EXPECT_TRUE(held(slot)) << slot;

    kiv_note_off(f, kPair, 60);
    EXPECT_TRUE(releasing(2));
    EXPECT_TRUE(releasing(3));
    for (int slot = 4; slot < 7; ++slot) EXPECT_TRUE(held(slot)) << slot;

    // All voices of that preset and key releasing: a further note-off does nothing.
    // So does one with an index that names no voice (free slots carry -1).
    std::vector<unsigned char> before = poolBytes();
    kiv_note_off(f, kPair, 60);
    kiv_note_off(f, -1, 60);
    kiv_note_off(f, kPair, 62);
    EXPECT_EQ(poolBytes(), before);
}

TEST_F(Notes, NoteOffWithANegativeIndexLeavesFreeSlotsAlone) {
    // A voice whose sample ends is freed while still held, and its slot keeps the key.
    kiv_note_on(f, kShaped, 60, 1.0f);
    renderAway(256);
    ASSERT_EQ(kiv_active_voice_count(f), 0);
    ASSERT_EQ(voice(0).key, 60);
    ASSERT_TRUE(held(0));
    std::vector<unsigned char> before = poolBytes();
    kiv_note_off(f, -1, 60);
    EXPECT_EQ(poolBytes(), before);
}

TEST_F(Notes, NoteOffFindsTheOldestNoteAcrossScatteredSlots) {
    for (int key = 50; key < 54; ++key) kiv_note_on(f, kSingle, key, 1.0f); // slots 0..3
    kiv_note_off(f, kSingle, 50);
    kiv_note_off(f, kSingle, 52);
    renderAway();
    kiv_note_on(f, kPair, 60, 1.0f); // note E: slots 0 and 2
    kiv_note_on(f, kPair, 60, 1.0f); // note F: slots 4 and 5 (grown)
    kiv_note_off(f, kSingle, 51);
    kiv_note_off(f, kSingle, 53);
    renderAway();
    kiv_note_on(f, kPair, 60, 1.0f); // note G: slots 1 and 3
    ASSERT_EQ(kiv_active_voice_count(f), 6);
    const uint32_t e = voice(0).startOrder, g = voice(1).startOrder, fo = voice(4).startOrder;
    ASSERT_EQ(voice(2).startOrder, e);
    ASSERT_EQ(voice(3).startOrder, g);
    ASSERT_LT(e, fo);
    ASSERT_LT(fo, g);

    const int expectReleased[3][2] = {{0, 2}, {4, 5}, {1, 3}};
    for (int step = 0; step < 3; ++step) {
        kiv_note_off(f, kPair, 60);
        for (int slot = 0; slot < 6; ++slot) {
            bool shouldRelease = false;
            for (int s = 0; s <= step; ++s)
                shouldRelease |= slot == expectReleased[s][0] || slot == expectReleased[s][1];
            EXPECT_EQ(releasing(slot), shouldRelease) << "step " << step << " slot " << slot;
        }
    }
}

TEST_F(Notes, NoteOffAllReleasesHeldVoicesOnly) {
    kiv_note_on(f, kSlowRelease, 60, 1.0f);
    kiv_note_off(f, kSlowRelease, 60);
    std::vector<float> block(64);
    kiv_render_float(f, block.data(), 64, 0);
    const int32_t left = voice(0).ampEnv.samplesLeft;
    EXPECT_EQ(left, 44100 - 64);
    kiv_note_on(f, kSlowRelease, 61, 1.0f);
    kiv_note_off_all(f);
    EXPECT_TRUE(releasing(1));
    EXPECT_EQ(voice(1).ampEnv.samplesLeft, 44100);
    EXPECT_EQ(voice(0).ampEnv.samplesLeft, left); // not restarted
}

TEST_F(Notes, ExclusiveClassCutsWithinOnePresetRegardlessOfKey) {
    // The note's second region cuts its first region's voice.
    kiv_note_on(f, kExclusive, 60, 1.0f);
    ASSERT_EQ(kiv_active_voice_count(f), 2);
    EXPECT_TRUE(releasing(0));
    EXPECT_EQ(voice(0).ampEnv.params.release, 0.0f);
    EXPECT_EQ(voice(0).ampEnv.samplesLeft, 441); // the quick release of 0.01 s
    EXPECT_TRUE(held(1));
    renderAway(); // the cut voice counts until rendering frees it
    EXPECT_EQ(kiv_active_voice_count(f), 1);

    // Same class, other preset: nothing is cut.
    kiv_note_on(f, kExclusiveToo, 60, 1.0f);
    EXPECT_TRUE(held(1));
    EXPECT_EQ(voice(0).presetIndex, kExclusiveToo);
    EXPECT_TRUE(held(0));

    // Same preset, other key: the held voice of class 5 is cut.
    kiv_note_on(f, kExclusive, 72, 1.0f);
    EXPECT_TRUE(releasing(1));
    EXPECT_TRUE(held(0));
    EXPECT_EQ(kiv_active_voice_count(f), 4);

    // Class 0 never cuts.
    SetUp();
    kiv_note_on(f, kPair, 60, 1.0f);
    kiv_note_on(f, kPair, 61, 1.0f);
    for (int slot = 0; slot < 4; ++slot) EXPECT_TRUE(held(slot));
}

TEST_F(Notes, ResetEndsVoicesQuicklyAndDropsTheChannelTable) {
    kiv_channel_set_volume(f, 3, 0.5f);
    ASSERT_NE(f->channels, nullptr);
    kiv_set_max_voices(f, 6);
    kiv_note_on(f, kSlowRelease, 60, 1.0f); // held
    kiv_note_on(f, kSlowRelease, 61, 1.0f);
    kiv_note_off(f, kSlowRelease, 61); // releasing over 1 s
    const uint32_t playIndex = f->voicePlayIndex;

    kiv_reset(f);
    EXPECT_EQ(f->channels, nullptr);
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_TRUE(releasing(slot));
        EXPECT_EQ(voice(slot).ampEnv.params.release, 0.0f);
        EXPECT_EQ(voice(slot).ampEnv.samplesLeft, 441);
    }
    EXPECT_EQ(kiv_active_voice_count(f), 2);
    EXPECT_EQ(f->voiceNum, 6);
    EXPECT_EQ(f->maxVoiceNum, 6);
    EXPECT_EQ(f->voicePlayIndex, playIndex);
    EXPECT_EQ(f->outSampleRate, 44100.0f);
    EXPECT_EQ(kiv_channel_get_volume(f, 3), 1.0f);

    // Voices already ending quickly are left alone; the table still goes.
    std::vector<float> block(64);
    kiv_render_float(f, block.data(), 64, 0);
    std::vector<unsigned char> before = poolBytes();
    kiv_channel_set_pan(f, 5, 0.2f); // the voices carry channel 0 from the old table
    ASSERT_NE(f->channels, nullptr);
    kiv_reset(f);
    EXPECT_EQ(f->channels, nullptr);
    EXPECT_EQ(poolBytes(), before);
}

TEST_F(Notes, VoiceStartedWithoutChannelTableBelongsToNoChannel) {
    kiv_channel_set_presetindex(f, 0, kSingle);
    kiv_channel_note_on(f, 0, 60, 1.0f);
    ASSERT_EQ(voice(0).channel, 0);
    kiv_reset(f);
    renderAway();
    ASSERT_EQ(kiv_active_voice_count(f), 0);

    kiv_note_on(f, kSingle, 60, 1.0f); // reuses slot 0
    ASSERT_EQ(kiv_active_voice_count(f), 1);
    EXPECT_EQ(voice(0).channel, -1);
    const float panLeft = voice(0).panLeft;
    kiv_channel_set_pan(f, 0, 1.0f);
    kiv_channel_note_off(f, 0, 60);
    kiv_channel_sounds_off_all(f, 0);
    EXPECT_EQ(voice(0).panLeft, panLeft);
    EXPECT_TRUE(held(0));
}

TEST_F(Notes, NoteOnWithAChannelTableGoesThroughItsSetup) {
    kiv_channel_set_volume(f, 0, 0.5f);
    kiv_note_on(f, kSingle, 60, 1.0f);
    EXPECT_EQ(voice(0).channel, 0);
    EXPECT_NEAR(voice(0).gainDB, -6.0206f, 1e-4f);
}

TEST_F(Notes, NoteOnSetsTheVoiceUpFromItsRegion) {
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, 44100, -3.0f);
    const kiv_region &shaped = f->presets[kShaped].regions[0];

    // Play it once so the slot holds filter state and a position, then reuse it.
    kiv_note_on(f, kShaped, 60, 1.0f);
    std::vector<float> block(2 * 128);
    kiv_render_float(f, block.data(), 32, 0);
    ASSERT_EQ(kiv_active_voice_count(f), 1);
    ASSERT_NE(voice(0).lowpass.z1, 0.0);
    kiv_reset(f);
    renderAway();
    ASSERT_EQ(kiv_active_voice_count(f), 0);

    kiv_note_on(f, kShaped, 64, 0.5f);
    const kiv_voice &v = voice(0);
    EXPECT_EQ(v.region, &shaped);
    EXPECT_EQ(v.presetIndex, kShaped);
    EXPECT_EQ(v.key, 64);
    EXPECT_EQ(v.startOrder, 1u);
    EXPECT_EQ(v.channel, -1);
    // -3 dB global, 6 dB attenuation and about 6.02 dB for velocity 0.5.
    EXPECT_NEAR(v.gainDB, -15.0206f, 1e-4f);
    EXPECT_FLOAT_EQ(v.panLeft, 0.5f);
    EXPECT_FLOAT_EQ(v.panRight, std::sqrt(0.75f));
    EXPECT_DOUBLE_EQ(v.pitchCents, 6400.0);
    EXPECT_EQ(v.samplePosition, static_cast<double>(shaped.start));
    EXPECT_EQ(v.loopStart, 0u); // not looped
    EXPECT_EQ(v.loopEnd, 0u);
    EXPECT_EQ(v.ampEnv.segment, KIV_SEGMENT_SUSTAIN);
    EXPECT_TRUE(v.ampEnv.isAmpEnv);
    EXPECT_FALSE(v.modEnv.isAmpEnv);
    EXPECT_TRUE(v.lowpass.active); // 1500 cents, about 19 Hz
    EXPECT_NEAR(v.lowpass.qInv, 0.1, 1e-12); // 20 dB of resonance
    EXPECT_EQ(v.lowpass.z1, 0.0);
    EXPECT_EQ(v.lowpass.z2, 0.0);
    EXPECT_NE(v.lowpass.a0, 0.0);

    // A looped region passes its loop on; a loop of one sample is no loop.
    kiv_note_on(f, kSingle, 60, 1.0f);
    const kiv_region &looped = f->presets[kSingle].regions[0];
    ASSERT_LT(looped.loopStart, looped.loopEnd);
    EXPECT_EQ(voice(1).loopStart, looped.loopStart);
    EXPECT_EQ(voice(1).loopEnd, looped.loopEnd);
    EXPECT_EQ(voice(1).lowpass.qInv, 1.0);
    EXPECT_TRUE(voice(1).lowpass.active); // 13500 cents at 44100 Hz: fc about 0.45
    kiv_note_on(f, kEmptyLoop, 60, 1.0f);
    ASSERT_EQ(f->presets[kEmptyLoop].regions[0].loopMode, KIV_LOOP_CONTINUOUS);
    EXPECT_EQ(voice(2).loopStart, 0u);
    EXPECT_EQ(voice(2).loopEnd, 0u);
    ASSERT_NE(f->presets[kEmptyLoop].regions[0].start, 0u);
    EXPECT_EQ(voice(2).samplePosition, static_cast<double>(f->presets[kEmptyLoop].regions[0].start));

    // At 22050 Hz the 13500-cent cut-off lies above 0.499 of the rate: no filter.
    kiv_set_output(f, KIV_MONO, 22050, 0.0f);
    kiv_note_on(f, kSingle, 60, 1.0f);
    EXPECT_FALSE(voice(3).lowpass.active);
    EXPECT_EQ(voice(3).gainDB, 0.0f);
}

} // namespace
