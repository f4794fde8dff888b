// Failed allocations in kiv_midi, one place after another: a whole player
// scenario (an effects unit, a player, a song, live notes on channels with
// different sends, a change of model, a seek, float and 16-bit output in
// every layout) is played with allocations failing from the n-th one on, for
// every n, through each of the three places memory comes from (operator new,
// the library's own allocator and the effects' delay memory). Every failure
// gives null, a refused step or a quieter mix, never an abort or a bad
// access; the sanitizers' leak check (and valgrind) prove nothing leaks; and
// once memory returns the same scenario plays as it did before.
#include "base/kiv_base.h"
#include "smf_writer.h"
#include "support/alloc_counter.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"
#include "zeroed_floats.h"

#include "kiv/kiv_effects.h"
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

constexpr int32_t kRate = 22050;

// Two presets over a looped sine, the second with reverb and chorus sends of
// its own.
std::vector<uint8_t> fontBytes() {
    sf2::Font font;
    const int s = font.addSample("sine", kivtest::sine(50, 2000), kRate, 60);
    for (uint16_t p = 0; p < 2; ++p) {
        sf2::Zone z;
        z.gens = {sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::releaseVolEnv, -3000)};
        if (p == 1) {
            z.gens.push_back(sf2::Gen(sf2::reverbEffectsSend, 300));
            z.gens.push_back(sf2::Gen(sf2::chorusEffectsSend, 500));
        }
        z.gens.push_back(sf2::Gen(sf2::sampleID, s));
        font.addPresetOver(sf2::Instrument{"i" + std::to_string(p), {z}}, "p" + std::to_string(p), 0, p);
    }
    return sf2::write(font);
}

std::vector<uint8_t> songBytes() {
    kivmidi::TrackWriter t;
    for (int i = 0; i < 6; ++i) t.note(60 * static_cast<uint64_t>(i), 200, i % 3, 55 + i, 100);
    t.endAt(600);
    return kivmidi::writeMidiFile(0, 480, {t});
}

// Buffers of the scenario, made before allocations fail.
struct Scratch {
    std::vector<float> heard, f, quiet;
    std::vector<int16_t> i16;
    Scratch() : f(2 * 700), quiet(2 * 256), i16(2 * 700) { heard.reserve(6 * 2 * 700); }
};

// Ends whatever still sounds in the font, with memory to spare.
void quiet(kiv *font, Scratch &x) {
    kiv_reset(font);
    kiv_set_output(font, KIV_STEREO_INTERLEAVED, kRate, 0.0f);
    for (int i = 0; i < 100 && kiv_active_voice_count(font) > 0; ++i) kiv_render_float(font, x.quiet.data(), 256, 0);
}

// The scenario; what it rendered, in order (less where a step was refused).
const std::vector<float> &play(kiv *font, const std::vector<uint8_t> &song, kiv_output_mode mode, Scratch &x) {
    x.heard.clear();
    kiv_effects *fx = kiv_effects_create(kRate);
    kiv_reverb_settings hall;
    kiv_reverb_preset("hall", &hall);
    kiv_effects_set_reverb(fx, &hall);
    kiv_midi_player *p = kiv_midi_player_create(font, kRate, mode);
    kiv_midi_song *s = kiv_midi_song_load_memory(song.data(), song.size(), nullptr);
    if (p) {
        kiv_midi_player_set_effects(p, fx);
        kiv_midi_player_set_song(p, s);
        const uint8_t live[] = {0xB3, 91, 90, 0xB3, 93, 20, 0xC3, 1, 0x93, 64, 90, 0xB4, 91, 10, 0x94, 67, 80,
                                0xC5, 1, 0x95, 71, 100};
        kiv_midi_player_midi(p, live, sizeof live, 100);
        const size_t values = mode == KIV_MONO ? 700 : 2 * 700;
        for (int call = 0; call < 6; ++call) {
            if (call == 2) kiv_midi_player_set_model(p, KIV_MODEL_BASIC);
            if (call == 4) kiv_midi_player_seek(p, 0.2);
            if (call % 2) {
                kiv_midi_player_render_short(p, x.i16.data(), 700);
                for (size_t i = 0; i < values; ++i) x.heard.push_back(x.i16[i]);
            } else {
                kiv_midi_player_render_float(p, x.f.data(), 700);
                x.heard.insert(x.heard.end(), x.f.begin(), x.f.begin() + static_cast<long>(values));
            }
        }
        kiv_midi_player_destroy(p);
    }
    kiv_midi_song_free(s);
    kiv_effects_free(fx);
    return x.heard;
}

bool allFinite(const std::vector<float> &v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

struct Place {
    const char *name;
    std::function<void(int64_t)> failFrom; // 0: no failures; returns nothing
    std::function<int64_t()> count;       // calls since the last failFrom
};

TEST(PlayerFaults, EveryFailedAllocationOfAPlayerScenarioIsClean) {
    const std::vector<uint8_t> bytes = fontBytes(), song = songBytes();
    const Place places[] = {
        {"operator new", [](int64_t n) { kivtest::newFailFrom(n); },
         [] {
             static int64_t last = 0;
             const int64_t now = kivtest::newCalls(), made = now - last;
             last = now;
             return made;
         }},
        {"the library's allocator", [](int64_t n) { kiv_mem_fail_from(n); }, [] { return kiv_mem_fail_from(0); }},
        {"the effects' delay memory", [](int64_t n) { kivfx::zeroedFailFrom(n); },
         [] { return kivfx::zeroedFailFrom(0); }},
    };
    for (kiv_output_mode mode : {KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE, KIV_MONO}) {
        SCOPED_TRACE(mode);
        for (const Place &place : places) {
            SCOPED_TRACE(place.name);
            kivtest::FontPtr font = kivtest::load(bytes);
            ASSERT_TRUE(font);
            Scratch x;
            quiet(font.get(), x);
            const std::vector<float> want = play(font.get(), song, mode, x);
            ASSERT_FALSE(want.empty());
            quiet(font.get(), x);
            place.count();
            play(font.get(), song, mode, x);
            const int64_t total = place.count();
            ASSERT_GT(total, 0);
            for (int64_t n = 1; n <= total; ++n) {
                SCOPED_TRACE(n);
                quiet(font.get(), x);
                place.failFrom(n);
                play(font.get(), song, mode, x);
                place.failFrom(0);
                EXPECT_TRUE(allFinite(x.heard));
                // Memory is back: the font plays the scenario as before.
                quiet(font.get(), x);
                EXPECT_EQ(play(font.get(), song, mode, x), want);
            }
        }
    }
}

TEST(PlayerFaults, CreateGivesNullWhenMemoryRunsOutWithAFixedPool) {
    // With a fixed pool the player's set-up allocates its tables at once;
    // each failure gives null, and a later player plays.
    const std::vector<uint8_t> bytes = fontBytes();
    kivtest::FontPtr font = kivtest::load(bytes);
    ASSERT_TRUE(font);
    kiv_set_max_voices(font.get(), 64);
    int nulls = 0;
    for (int64_t n = 1; n <= 8; ++n) {
        kivtest::NewFailsFrom failing(n);
        kiv_midi_player *p = kiv_midi_player_create(font.get(), kRate, KIV_MONO);
        nulls += p == nullptr;
        kiv_midi_player_destroy(p);
    }
    EXPECT_GT(nulls, 0);
    kiv_midi_player *p = kiv_midi_player_create(font.get(), kRate, KIV_MONO);
    EXPECT_NE(p, nullptr);
    kiv_midi_player_destroy(p);
}

} // namespace
