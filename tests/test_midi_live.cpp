// kiv_midi's live input: raw MIDI bytes with frame offsets, the pedals and the
// channel-mode messages, on fonts made with the SoundFont writer.
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"
#include "support/alloc_counter.h"
#include "support/sf2_writer.h"
#include "support/player_ptr.h"
#include "support/test_util.h"

extern "C" {
#include "base/kiv_base.h"
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// A looped constant sample: every voice adds a steady level, so a voice's
// start shows in the very frame it is due.
std::vector<uint8_t> dcFontBytes() {
    sf2::Font font = sf2::simpleFont(std::vector<int16_t>(2000, 16000), true);
    return sf2::write(font);
}

using kivtest::PlayerPtr;

struct Live {
    kivtest::FontPtr font;
    PlayerPtr player;
    explicit Live(const std::vector<uint8_t> &bytes, kiv_output_mode mode = KIV_MONO, kiv_model model = KIV_DEFAULT_MODEL)
        : font(kivtest::load(bytes)) {
        if (font) player.reset(kiv_midi_player_create(font.get(), 44100, mode));
        if (player) kiv_midi_player_set_model(player.get(), model);
        // Messages apply at once here, notes of no length included (the
        // shortest note has a test of its own).
        if (player) kiv_midi_player_set_shortest_note(player.get(), 0.0);
    }
    void send(std::vector<uint8_t> bytes, uint32_t offset = 0) {
        EXPECT_EQ(kiv_midi_player_midi(player.get(), bytes.data(), bytes.size(), offset), 1);
    }
    // Sends and applies at once.
    void now(std::vector<uint8_t> bytes) {
        send(std::move(bytes));
        kiv_midi_player_flush_midi(player.get());
    }
    kiv *f() const { return font.get(); }
};

struct Voices {
    int held = 0, releasing = 0;
};
Voices voicesOf(kiv *f, int key, int channel = -1) {
    Voices v;
    for (int i = 0; i < f->voiceNum; ++i) {
        const kiv_voice &voice = f->voices[i];
        if (voice.presetIndex == -1 || voice.key != key) continue;
        if (channel >= 0 && voice.channel != channel) continue;
        if (voice.ampEnv.segment <= KIV_SEGMENT_SUSTAIN) {
            ++v.held;
        } else {
            ++v.releasing;
        }
    }
    return v;
}

// The first frame of a mono buffer that is not silent, or -1.
long firstSound(const std::vector<float> &buffer) {
    for (size_t i = 0; i < buffer.size(); ++i)
        if (buffer[i] != 0.0f) return static_cast<long>(i);
    return -1;
}

} // namespace

TEST(MidiLive, MessagesLandOnTheirFrameOffsets) {
    struct Case {
        const char *name;
        uint32_t offset;
        int32_t block; // frames per render call
        long frame;    // expected first sounding frame overall
    } cases[] = {
        {"start of the block", 0, 256, 0},
        {"inside the block", 100, 256, 100},
        {"last frame", 255, 256, 255},
        {"carried into the next block", 300, 256, 300},
        {"two blocks on", 600, 256, 600},
        {"odd block size", 77, 7, 77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The basic model starts a note at full level on its frame (the sf2
        // model's shortest attack takes about a millisecond).
        Live live(dcFontBytes(), KIV_MONO, KIV_MODEL_BASIC);
        ASSERT_TRUE(live.player);
        live.send({0x90, 60, 100}, c.offset);
        std::vector<float> all;
        std::vector<float> block(static_cast<size_t>(c.block));
        for (int i = 0; i < 1000 / c.block + 1; ++i) {
            EXPECT_EQ(kiv_midi_player_render_float(live.player.get(), block.data(), c.block), c.block);
            all.insert(all.end(), block.begin(), block.end());
        }
        EXPECT_EQ(firstSound(all), c.frame);
    }
}

TEST(MidiLive, RunningStatusSplitMessagesSysexAndRealtimeBytes) {
    Live live(dcFontBytes());
    ASSERT_TRUE(live.player);
    // Running status: three note-ons after one status byte, with a clock byte
    // (F8) inside the second message and the third split across calls.
    live.now({0x90, 60, 100, 62, 0xF8, 100, 64});
    live.now({100});
    EXPECT_EQ(voicesOf(live.f(), 60).held, 1);
    EXPECT_EQ(voicesOf(live.f(), 62).held, 1);
    EXPECT_EQ(voicesOf(live.f(), 64).held, 1);
    // Running status carries on across calls; velocity 0 is a note-off.
    live.now({64, 0});
    EXPECT_EQ(voicesOf(live.f(), 64).held, 0);
    // A SysEx body is skipped, split or not, and cancels running status:
    // the data bytes after it start nothing.
    live.now({0xF0, 0x43, 0x10, 65, 100});
    live.now({66, 100, 0xF7, 67, 100});
    EXPECT_EQ(voicesOf(live.f(), 65).held + voicesOf(live.f(), 66).held + voicesOf(live.f(), 67).held, 0);
    // System common messages and their data are skipped too (song position F2 takes two bytes).
    live.now({0xF2, 68, 100, 0x90, 69, 100});
    EXPECT_EQ(voicesOf(live.f(), 68).held, 0);
    EXPECT_EQ(voicesOf(live.f(), 69).held, 1);
    // One-byte messages under running status: two program changes.
    live.now({0xC3, 5, 7});
    EXPECT_EQ(kiv_midi_player_get_program(live.player.get(), 3), 7);
    // Note-off status 0x80 on another channel leaves channel 0 alone.
    live.now({0x81, 60, 0});
    EXPECT_EQ(voicesOf(live.f(), 60).held, 1);
}

TEST(MidiLive, ResetMessagesResetTheChannels) {
    const std::vector<std::vector<uint8_t>> resets = {
        {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},                               // GM system on
        {0xF0, 0x7E, 0x10, 0x09, 0x03, 0xF7},                               // GM2 system on
        {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, // GS reset
        {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7},             // XG system on
    };
    // The basic model's channel volume is its own; the sf2 model's is the
    // controller its modulators read, 100 at reset.
    for (kiv_model model : {KIV_MODEL_BASIC, KIV_MODEL_SF2}) {
        const bool sf2 = model == KIV_MODEL_SF2;
        auto volume = [sf2](kiv *f) {
            return sf2 ? static_cast<float>(kiv_channel_get_controller(f, 2, 7)) / 127.0f : kiv_channel_get_volume(f, 2);
        };
        for (const std::vector<uint8_t> &reset : resets) {
            SCOPED_TRACE(testing::Message() << "model " << model << ", reset " << static_cast<int>(reset[1]));
            Live live(dcFontBytes(), KIV_MONO, model);
            ASSERT_TRUE(live.player);
            live.now({0xB2, 7, 20, 0xB2, 64, 127, 0xB2, 93, 50, 0xD2, 80, 0x92, 60, 100, 0xE2, 0, 0x30, 0xC2, 3});
            ASSERT_LT(volume(live.f()), sf2 ? 0.2f : 0.1f);
            live.now(reset);
            EXPECT_EQ(volume(live.f()), sf2 ? 100.0f / 127.0f : 1.0f);
            EXPECT_EQ(kiv_channel_get_pitchwheel(live.f(), 2), 8192);
            EXPECT_EQ(kiv_midi_player_get_controller(live.player.get(), 2, 7), sf2 ? 100 : 127);
            EXPECT_EQ(kiv_midi_player_get_controller(live.player.get(), 2, 64), 0);
            EXPECT_EQ(kiv_midi_player_get_controller(live.player.get(), 2, 93), 0);
            EXPECT_EQ(kiv_midi_player_get_program(live.player.get(), 2), 0);
            EXPECT_EQ(voicesOf(live.f(), 60).held, 0); // ended quickly
            if (sf2) {
                EXPECT_EQ(kiv_channel_get_controller(live.f(), 2, 64), 0);
                EXPECT_EQ(kiv_channel_get_controller(live.f(), 2, 93), 0);
            }
        }
        // Another SysEx of the same length resets nothing.
        Live live(dcFontBytes(), KIV_MONO, model);
        live.now({0xB2, 7, 20, 0xF0, 0x7E, 0x7F, 0x09, 0x04, 0xF7});
        EXPECT_LT(volume(live.f()), sf2 ? 0.2f : 0.1f);
    }
}

TEST(MidiLive, SustainPedalHoldsBackNoteOffs) {
    Live live(dcFontBytes());
    ASSERT_TRUE(live.player);
    live.now({0x90, 60, 100});
    live.now({0xB0, 64, 64}); // 64 is down
    live.now({0x80, 60, 64});
    live.now({0x90, 60, 100}); // struck again under the pedal
    live.now({0x90, 60, 0});   // and released by a velocity-0 note-on
    live.now({0x91, 60, 100, 0x81, 60, 0}); // another channel's pedal is up
    EXPECT_EQ(voicesOf(live.f(), 60).held, 2);
    EXPECT_EQ(voicesOf(live.f(), 60).releasing, 1);
    live.now({0xB0, 64, 63}); // 63 is up: both held-back note-offs arrive
    EXPECT_EQ(voicesOf(live.f(), 60).held, 0);
    EXPECT_EQ(voicesOf(live.f(), 60).releasing, 3);

    // A key still down when the pedal lifts keeps sounding.
    live.now({0xB0, 64, 127, 0x90, 62, 100, 0x90, 63, 100, 0x80, 62, 0});
    live.now({0xB0, 64, 0});
    EXPECT_EQ(voicesOf(live.f(), 62).held, 0);
    EXPECT_EQ(voicesOf(live.f(), 63).held, 1);
}

TEST(MidiLive, SostenutoHoldsOnlyTheNotesDownWhenPressed) {
    Live live(dcFontBytes());
    ASSERT_TRUE(live.player);
    live.now({0x90, 60, 100, 0xB0, 66, 127, 0x90, 64, 100});
    live.now({0x80, 60, 0, 0x80, 64, 0});
    EXPECT_EQ(voicesOf(live.f(), 60).held, 1); // latched
    EXPECT_EQ(voicesOf(live.f(), 64).held, 0); // pressed after the pedal
    // A note struck again after the pedal went down is not latched.
    live.now({0x90, 60, 100, 0x80, 60, 0});
    EXPECT_EQ(voicesOf(live.f(), 60).held, 1);
    // Lifted under the sustain pedal, the latched note waits for that one.
    live.now({0xB0, 64, 127, 0xB0, 66, 0});
    EXPECT_EQ(voicesOf(live.f(), 60).held, 1);
    live.now({0xB0, 64, 0});
    EXPECT_EQ(voicesOf(live.f(), 60).held, 0);
    // Sostenuto alone: released when lifted.
    live.now({0x90, 67, 100, 0xB0, 66, 127, 0x80, 67, 0});
    EXPECT_EQ(voicesOf(live.f(), 67).held, 1);
    live.now({0xB0, 66, 0});
    EXPECT_EQ(voicesOf(live.f(), 67).held, 0);
}

TEST(MidiLive, ChannelModeMessagesAndThePedal) {
    for (int mode : {123, 124, 125, 126, 127}) {
        SCOPED_TRACE(mode);
        Live live(dcFontBytes());
        ASSERT_TRUE(live.player);
        // All notes off (and the mode messages) release the pedalled note; the
        // note-off it held back must not release the key when struck again.
        live.now({0x90, 62, 100, 0xB0, 64, 127, 0x80, 62, 0});
        live.now({0xB0, static_cast<uint8_t>(mode), 0});
        EXPECT_EQ(voicesOf(live.f(), 62).held, 0);
        live.now({0x90, 62, 100, 0xB0, 64, 0});
        EXPECT_EQ(voicesOf(live.f(), 62).held, 1);
        EXPECT_EQ(voicesOf(live.f(), 62).releasing, 1);
    }
    Live live(dcFontBytes());
    ASSERT_TRUE(live.player);
    // All sound off ends the channel's notes, held back or not.
    live.now({0x92, 64, 100, 0xB2, 64, 127, 0x82, 64, 0, 0xB2, 120, 0, 0x92, 64, 100, 0xB2, 64, 0});
    EXPECT_EQ(voicesOf(live.f(), 64).held, 1);
    // Reset all controllers lifts both pedals.
    live.now({0xB2, 64, 127, 0xB2, 66, 127, 0x82, 64, 0});
    EXPECT_EQ(voicesOf(live.f(), 64).held, 1);
    live.now({0xB2, 121, 0});
    EXPECT_EQ(voicesOf(live.f(), 64).held, 0);
    EXPECT_EQ(kiv_midi_player_get_controller(live.player.get(), 2, 64), 0);
}

TEST(MidiLive, ManyHeldBackNoteOffsAreReleasedTogether) {
    // Thousands of notes under the pedal, the same key struck again and again
    // and every key of the keyboard, then one pedal lift.
    Live live(dcFontBytes());
    ASSERT_TRUE(live.player);
    ASSERT_EQ(kiv_midi_player_set_polyphony(live.player.get(), 8192), 1);
    live.now({0xB0, 64, 127});
    for (int i = 0; i < 6000; ++i) {
        const uint8_t key = static_cast<uint8_t>(i % 3 == 0 ? 60 : i % 128);
        live.send({0x90, key, 100, 0x80, key, 0});
        if (i % 1000 == 999) kiv_midi_player_flush_midi(live.player.get());
    }
    EXPECT_EQ(kiv_active_voice_count(live.f()), 6000);
    live.now({0x90, 61, 100}); // a key that stays down
    live.now({0xB0, 64, 0});
    int held = 0;
    for (int key = 0; key < 128; ++key) held += voicesOf(live.f(), key).held;
    EXPECT_EQ(held, 1);
    EXPECT_EQ(voicesOf(live.f(), 61).held, 1);
    // Without a key down, the lift is one release of the channel.
    live.now({0xB0, 64, 127, 0x80, 61, 0, 0xB0, 64, 0});
    EXPECT_EQ(voicesOf(live.f(), 61).held, 0);
}

TEST(MidiLive, NoteOffsReleasedTogetherMatchTheFontsOwnOneByOne) {
    // Under the pedal, keys struck again and again while some stay down; at the
    // lift the player releases what the held-back note-offs release when each
    // goes to the font on its own, in order: the oldest notes of each key.
    // The same keys held on another channel, and notes of the pedalled channel
    // released before, stay as they are. Many note-offs at once go the
    // batched way, a few one by one. (In the sf2 model a note-off covers the
    // whole key: see the restrike test below.)
    for (kiv_model model : {KIV_MODEL_BASIC}) {
      for (int notes : {6, 300}) {
        SCOPED_TRACE(testing::Message() << "model " << model << ", " << notes << " notes");
        Live live(dcFontBytes(), KIV_MONO, model);
        ASSERT_TRUE(live.player);
        kivtest::FontPtr reference = kivtest::load(dcFontBytes());
        kiv *r = reference.get();
        kiv_set_model(r, model);
        kiv_set_max_voices(r, live.f()->voiceNum); // the player's pool, fixed at its polyphony
        kiv_channel_set_presetnumber(r, 15, 0, 0);
        // Notes of the same keys already released when the pedal goes down.
        for (uint8_t key = 60; key < 64; ++key) {
            live.now({0x90, key, 100, 0x80, key, 0});
            kiv_channel_note_on(r, 0, key, 100.0f / 127.0f);
            kiv_channel_note_off(r, 0, key);
        }
        live.now({0xB0, 64, 127});
        std::vector<int> deferred;
        uint32_t seed = 12345;
        for (int i = 0; i < notes; ++i) {
            seed = seed * 1103515245u + 12345u;
            const uint8_t key = static_cast<uint8_t>(60 + (seed >> 16) % 4);
            live.now({0x90, key, 100});
            kiv_channel_note_on(r, 0, key, 100.0f / 127.0f);
            if ((seed >> 8) % 5 != 0) { // four in five are let go, under the pedal
                live.now({0x80, key, 0});
                deferred.push_back(key);
            }
            if (i % 7 == 0) { // the same key held on channel 1
                live.now({0x91, key, 90});
                kiv_channel_note_on(r, 1, key, 90.0f / 127.0f);
            }
        }
        live.now({0xB0, 64, 0});
        for (int key : deferred) kiv_channel_note_off(r, 0, key);
        ASSERT_EQ(live.f()->voiceNum, r->voiceNum);
        int held = 0;
        for (int i = 0; i < r->voiceNum; ++i) {
            const kiv_voice &a = live.f()->voices[i], &b = r->voices[i];
            ASSERT_EQ(a.presetIndex, b.presetIndex) << i;
            ASSERT_EQ(a.key, b.key) << i;
            ASSERT_EQ(a.channel, b.channel) << i;
            ASSERT_EQ(a.ampEnv.segment <= KIV_SEGMENT_SUSTAIN, b.ampEnv.segment <= KIV_SEGMENT_SUSTAIN) << i;
            ASSERT_EQ(a.ampEnv.samplesLeft, b.ampEnv.samplesLeft) << i;
            held += b.presetIndex != -1 && b.ampEnv.segment <= KIV_SEGMENT_SUSTAIN;
        }
        EXPECT_GT(held, 0);
        EXPECT_GT(voicesOf(r, 60, 1).held, 0);
      }
    }
}

TEST(MidiLive, TheLivePathAllocatesNothingOnceThePoolIsFixed) {
    kivtest::FontPtr font = kivtest::load(dcFontBytes());
    ASSERT_TRUE(font);
    kiv_set_max_voices(font.get(), 64);
    PlayerPtr player(kiv_midi_player_create(font.get(), 48000, KIV_STEREO_INTERLEAVED));
    ASSERT_TRUE(player);
    std::vector<float> floats(2 * 512);
    std::vector<int16_t> shorts(2 * 512);
    const std::vector<uint8_t> traffic = {
        0x90, 60, 100, 64, 90, 67, 80,                   // a chord under running status
        0xB0, 64, 127, 0x80, 60, 0, 0xB0, 66, 127,       // pedals
        0xB0, 7, 90, 0xB0, 10, 30, 0xE0, 0, 0x50,        // volume, pan, bend
        0xC0, 1, 0xF0, 1, 2, 3, 0xF7, 0xF8,              // program, SysEx, clock
        0x80, 64, 0, 0xB0, 64, 0, 0xB0, 66, 0, 0xB0, 123, 0,
        0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7,              // GM reset
    };
    auto cycle = [&] {
        for (uint32_t offset = 0; offset < 400; offset += 100)
            kiv_midi_player_midi(player.get(), traffic.data(), traffic.size(), offset);
        kiv_midi_player_render_float(player.get(), floats.data(), 512);
        kiv_midi_player_midi(player.get(), traffic.data(), traffic.size(), 3);
        kiv_midi_player_render_short(player.get(), shorts.data(), 512);
    };
    kivtest::expectWarmCallsAllocateNothing(cycle);
}

TEST(MidiLive, AFullQueueDropsMessagesAndSaysSo) {
    Live live(dcFontBytes());
    ASSERT_TRUE(live.player);
    std::vector<uint8_t> many;
    for (int i = 0; i < 5000; ++i) many.insert(many.end(), {0xB0, 1, static_cast<uint8_t>(i & 0x7F)});
    EXPECT_EQ(kiv_midi_player_midi(live.player.get(), many.data(), many.size(), 0), 0);
    std::vector<float> block(64);
    kiv_midi_player_render_float(live.player.get(), block.data(), 64);
    // 4096 were kept and applied in order: the last kept value is (4095 & 127).
    EXPECT_EQ(kiv_midi_player_get_controller(live.player.get(), 0, 1), 4095 & 0x7F);
    EXPECT_EQ(kiv_midi_player_midi(live.player.get(), many.data(), 3, 0), 1);
}

TEST(MidiLive, Sf2ModelRestrikesAndNoteOffsCoverTheWholeKey) {
    // Each step sends its messages at once; then the notes held and the ones
    // releasing on key 60 are counted (one voice per note).
    struct Case {
        const char *name;
        kiv_model model;
        std::vector<std::vector<uint8_t>> steps;
        int held, releasing;
    };
    const std::vector<uint8_t> on = {0x90, 60, 100}, off = {0x80, 60, 0};
    const std::vector<uint8_t> pedalDown = {0xB0, 64, 127}, pedalUp = {0xB0, 64, 0};
    const Case cases[] = {
        {"a restrike ends the sounding note", KIV_MODEL_SF2, {on, on}, 1, 1},
        {"a note-off after restrikes ends the key", KIV_MODEL_SF2, {on, on, on, off}, 0, 3},
        {"under the pedal restrikes pile up", KIV_MODEL_SF2, {pedalDown, on, on, off}, 2, 0},
        {"lifting the pedal ends what it held", KIV_MODEL_SF2, {pedalDown, on, on, off, pedalUp}, 0, 2},
        {"a key still down outlasts the pedal", KIV_MODEL_SF2, {pedalDown, on, off, on, pedalUp}, 1, 1},
        {"the basic model keeps every note", KIV_MODEL_BASIC, {on, on}, 2, 0},
        {"the basic model releases the oldest", KIV_MODEL_BASIC, {on, on, off}, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Live live(dcFontBytes(), KIV_MONO, c.model);
        ASSERT_TRUE(live.player);
        for (const std::vector<uint8_t> &step : c.steps) live.now(step);
        const Voices v = voicesOf(live.f(), 60);
        EXPECT_EQ(v.held, c.held);
        EXPECT_EQ(v.releasing, c.releasing);
    }
}

namespace {

// The key of each sounding voice, by slot, -1 for a free slot.
std::vector<int> keysOf(kiv *f) {
    std::vector<int> keys;
    for (int i = 0; i < f->voiceNum; ++i) keys.push_back(f->voices[i].presetIndex == -1 ? -1 : f->voices[i].key);
    return keys;
}

} // namespace

TEST(MidiLive, PolyphonyStealsTheLeastMissedVoices) {
    // Polyphony 4 over one-voice notes, in the basic model (velocity is the
    // voice's gain): what a fifth note ends, case by case.
    struct Case {
        const char *name;
        std::vector<uint8_t> before; // with four notes 60..63 at velocity 100 already down
        std::vector<int> keys;       // the voices' keys by slot after the fifth note, 70
    } cases[] = {
        {"the oldest", {}, {70, 61, 62, 63}},
        {"a released one first", {0x82, 62, 0}, {60, 61, 70, 63}},
        // 63 released, then struck again quietly (taking the released voice's
        // slot): the quiet note goes, though the others are older.
        {"the quietest, though young", {0x82, 63, 0, 0x92, 63, 8}, {60, 61, 62, 70}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Live live(dcFontBytes(), KIV_MONO, KIV_MODEL_BASIC);
        ASSERT_TRUE(live.player);
        EXPECT_EQ(kiv_midi_player_polyphony(live.player.get()), KIV_MIDI_DEFAULT_POLYPHONY);
        ASSERT_EQ(kiv_midi_player_set_polyphony(live.player.get(), 4), 1);
        for (uint8_t key = 60; key < 64; ++key) live.now({0x92, key, 100});
        if (!c.before.empty()) live.now(c.before);
        const uint64_t stolenBefore = kiv_midi_player_stolen_voices(live.player.get());
        live.now({0x92, 70, 100});
        EXPECT_EQ(kiv_active_voice_count(live.f()), 4);
        std::vector<int> keys = keysOf(live.f());
        keys.resize(4);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(kiv_midi_player_stolen_voices(live.player.get()) - stolenBefore, 1u);
    }
}

TEST(MidiLive, ANoteOfMoreLayersThanThePolyphonyGetsWhatThereIs) {
    // Six layers of one key at polyphony 4: the note takes all four voices,
    // ending the one note sounding before; a bound outside 1..65535 is refused.
    sf2::Font font;
    const int s = font.addSample("dc", std::vector<int16_t>(2000, 16000), 44100, 60);
    sf2::Instrument inst{"layers", {}};
    for (int i = 0; i < 6; ++i)
        inst.zones.push_back(sf2::Zone{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, s)}, {}});
    font.addPresetOver(inst, "layers", 0, 0);
    Live live(sf2::write(font));
    ASSERT_TRUE(live.player);
    for (int32_t bad : {0, -3, KIV_MIDI_MAX_POLYPHONY + 1}) EXPECT_EQ(kiv_midi_player_set_polyphony(live.player.get(), bad), 0);
    EXPECT_EQ(kiv_midi_player_set_polyphony(nullptr, 4), 0);
    ASSERT_EQ(kiv_midi_player_set_polyphony(live.player.get(), 4), 1);
    EXPECT_EQ(live.f()->maxVoiceNum, KIV_MIDI_DEFAULT_POLYPHONY); // the pool only ever grows
    live.now({0x90, 50, 100});
    EXPECT_EQ(voicesOf(live.f(), 50).held, 4);
    live.now({0x90, 51, 100});
    EXPECT_EQ(voicesOf(live.f(), 50).held + voicesOf(live.f(), 50).releasing, 0);
    EXPECT_EQ(voicesOf(live.f(), 51).held, 4);
    EXPECT_EQ(kiv_midi_player_stolen_voices(live.player.get()), 4u);
    kiv_midi_player_reset_meter(live.player.get());
    EXPECT_EQ(kiv_midi_player_stolen_voices(live.player.get()), 0u);
}

TEST(MidiLive, Sf2ModelNotesLastAtLeastTheShortestNote) {
    // A note-off 64 frames after its note-on takes effect at 441 (10 ms at
    // 44100 Hz); one at 600 at once. Under the pedal a due note-off is held
    // back as any other. The basic model releases at once.
    struct Case {
        const char *name;
        kiv_model model;
        uint32_t offAt;
        bool pedal;
        uint32_t releasedAt; // the frame the note is first seen releasing, in steps of 1
    } cases[] = {
        {"early", KIV_MODEL_SF2, 64, false, 441},
        {"late", KIV_MODEL_SF2, 600, false, 600},
        {"basic", KIV_MODEL_BASIC, 64, false, 64},
        {"pedal", KIV_MODEL_SF2, 64, true, UINT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::FontPtr font = kivtest::load(dcFontBytes());
        PlayerPtr p(kiv_midi_player_create(font.get(), 44100, KIV_MONO));
        ASSERT_TRUE(p);
        kiv_midi_player_set_model(p.get(), c.model);
        const uint8_t on[] = {0xB0, 64, static_cast<uint8_t>(c.pedal ? 127 : 0), 0x90, 60, 100};
        const uint8_t off[] = {0x80, 60, 0};
        kiv_midi_player_midi(p.get(), on, sizeof on, 0);
        kiv_midi_player_midi(p.get(), off, sizeof off, c.offAt);
        float frame[1];
        uint32_t releasedAt = UINT32_MAX;
        for (uint32_t f = 0; f < 1000 && releasedAt == UINT32_MAX; ++f) {
            kiv_midi_player_render_float(p.get(), frame, 1);
            if (voicesOf(font.get(), 60).releasing > 0) releasedAt = f + 1;
        }
        EXPECT_EQ(releasedAt, c.releasedAt);
    }
}
