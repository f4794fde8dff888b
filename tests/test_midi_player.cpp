// kiv_midi's songs and player: loading with byte offsets, sample-accurate
// timing in buffers of any size, seek, loop, the tail and the end, the
// synthesis model and what it decides (controller defaults, the velocity
// curve, the controllers and pressures the font reads), metering and the hooks.
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"
#include "smf_writer.h"
#include "support/sf2_writer.h"
#include "support/player_ptr.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kivtest::PlayerPtr;
struct SongCloser {
    void operator()(kiv_midi_song *s) const { kiv_midi_song_free(s); }
};
using SongPtr = std::unique_ptr<kiv_midi_song, SongCloser>;

// A looped constant sample with no attack and the quick default release: a
// note sounds at a steady level from its first frame.
sf2::Font dcFont(std::vector<sf2::Gen> gens = {}) {
    return sf2::simpleFont(std::vector<int16_t>(2000, 16000), true, std::move(gens));
}

SongPtr songOf(const std::vector<kivmidi::TrackWriter> &tracks, uint16_t ppq = 480) {
    const std::vector<uint8_t> bytes = kivmidi::writeMidiFile(tracks.size() == 1 ? 0 : 1, ppq, tracks);
    kiv_midi_error error;
    SongPtr song(kiv_midi_song_load_memory(bytes.data(), bytes.size(), &error));
    EXPECT_TRUE(song) << error.message;
    return song;
}

// A player in the basic model. The tests of timing hear a note's first frame:
// the basic model starts a note at full level at once, where the sf2 model's
// shortest attack takes about a millisecond.
PlayerPtr basicPlayer(kiv *font, int32_t rate, kiv_output_mode mode) {
    PlayerPtr p(kiv_midi_player_create(font, rate, mode));
    if (p) kiv_midi_player_set_model(p.get(), KIV_MODEL_BASIC);
    return p;
}

// Renders until finished in calls of the given size; returns every frame up to the end.
std::vector<float> renderAll(kiv_midi_player *p, int32_t block) {
    std::vector<float> all, buffer(static_cast<size_t>(block) * kiv_midi_player_channel_count(p));
    for (int guard = 0; guard < 100000 && !kiv_midi_player_finished(p); ++guard) {
        const int32_t n = kiv_midi_player_render_float(p, buffer.data(), block);
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(n) * kiv_midi_player_channel_count(p));
    }
    return all;
}

// Frames where the mono signal goes from silence to sound.
std::vector<size_t> onsets(const std::vector<float> &s) {
    std::vector<size_t> at;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] != 0.0f && (i == 0 || s[i - 1] == 0.0f)) at.push_back(i);
    return at;
}

// Three short notes: ticks 100, 580 and 1060 (480 PPQ, 120 BPM), 100 ticks each.
kivmidi::TrackWriter threeNotes() {
    kivmidi::TrackWriter t;
    for (int i = 0; i < 3; ++i) t.note(100 + 480 * static_cast<uint64_t>(i), 100, 0, 60 + i, 100);
    return t;
}

} // namespace

TEST(MidiSong, LoadErrorsCarryTheirByteOffset) {
    std::vector<uint8_t> good = kivmidi::writeMidiFile(0, 480, {threeNotes()});
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int64_t offset;
        const char *text;
    } cases[] = {
        {"empty", {}, 0, "byte 0: not a Standard MIDI File"},
        {"cut", std::vector<uint8_t>(good.begin(), good.end() - 4), 18, "byte 18: track 1 length"},
        {"format 2", good, 8, "byte 8: format 2"},
    };
    cases[2].bytes[9] = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_midi_error error;
        EXPECT_EQ(kiv_midi_song_load_memory(c.bytes.data(), c.bytes.size(), &error), nullptr);
        EXPECT_EQ(error.offset, c.offset);
        EXPECT_EQ(std::string(error.message).rfind(c.text, 0), 0u) << error.message;
    }
    kiv_midi_error error;
    EXPECT_EQ(kiv_midi_song_load_file("/nonexistent/x.mid", &error), nullptr);
    EXPECT_EQ(error.offset, -1);
    EXPECT_EQ(std::string(error.message).rfind("cannot open", 0), 0u) << error.message;
    EXPECT_EQ(kiv_midi_song_load_memory(nullptr, 4, nullptr), nullptr);

    SongPtr song = songOf({threeNotes()});
    ASSERT_TRUE(song);
    EXPECT_EQ(kiv_midi_song_event_count(song.get()), 6);
    EXPECT_DOUBLE_EQ(kiv_midi_song_length(song.get()), 1160.0 / 960.0);
}

TEST(MidiPlayer, EventsLandOnTheirFramesWhateverTheBlockSize) {
    kivtest::FontPtr font = kivtest::load(dcFont());
    ASSERT_TRUE(font);
    SongPtr song = songOf({threeNotes()});
    for (int32_t block : {1, 37, 64, 1000, 4096, 100000}) {
        SCOPED_TRACE(block);
        PlayerPtr p = basicPlayer(font.get(), 44100, KIV_MONO);
        ASSERT_TRUE(p);
        ASSERT_EQ(kiv_midi_player_set_song(p.get(), song.get()), 1);
        // The end of track at tick 1160 is frame floor(1160 / 960 x 44100) = 53287.
        EXPECT_EQ(kiv_midi_player_length_frame(p.get()), 53287u);
        EXPECT_EQ(kiv_midi_player_finished(p.get()), 0);
        const std::vector<float> s = renderAll(p.get(), block);
        // Ticks 100, 580, 1060: frames floor(t / 960 x 44100).
        EXPECT_EQ(onsets(s), (std::vector<size_t>{4593, 26643, 48693}));
        // The last note ends at tick 1160 with the song: the tail runs 10 ms of
        // release and ends at the next 256-frame check after it.
        EXPECT_GT(s.size(), 53287u + 441u);
        EXPECT_LE(s.size(), 53287u + 441u + 64u + 256u);
        EXPECT_EQ((s.size() - 53287u) % 256u, 0u);
        EXPECT_EQ(kiv_midi_player_finished(p.get()), 1);
        EXPECT_EQ(kiv_midi_player_position_frame(p.get()), s.size());
    }
}

TEST(MidiPlayer, TailLimitFramesLeftAndPosition) {
    kivtest::FontPtr font = kivtest::load(dcFont());
    kivmidi::TrackWriter held; // a note held past the end of its track: the tail has it
    held.noteOn(0, 0, 60, 100);
    held.endAt(480);
    SongPtr song = songOf({held});
    PlayerPtr p(kiv_midi_player_create(font.get(), 8000, KIV_MONO));
    ASSERT_TRUE(kiv_midi_player_set_song(p.get(), song.get()));
    kiv_midi_player_set_tail(p.get(), 0.5);
    EXPECT_EQ(kiv_midi_player_length_frame(p.get()), 4000u);
    EXPECT_EQ(kiv_midi_player_frames_left(p.get()), 8000u);
    std::vector<float> block(1000);
    kiv_midi_player_render_float(p.get(), block.data(), 1000);
    EXPECT_EQ(kiv_midi_player_position_frame(p.get()), 1000u);
    EXPECT_DOUBLE_EQ(kiv_midi_player_position(p.get()), 0.125);
    EXPECT_EQ(kiv_midi_player_frames_left(p.get()), 7000u);
    // The song's end releases the note; its 10 ms release is over long before
    // the tail limit, so the render stops at the first check after it.
    const std::vector<float> rest = renderAll(p.get(), 3000);
    EXPECT_EQ(rest.size(), 3000u + 256u);
    // With tail 0 the render ends at the song's end exactly.
    kiv_midi_player_set_song(p.get(), song.get());
    kiv_midi_player_set_tail(p.get(), 0.0);
    EXPECT_EQ(renderAll(p.get(), 3000).size(), 4000u);
    // A tail cut shorter than what was rendered of it leaves nothing to render.
    kiv_midi_player_set_song(p.get(), song.get());
    kiv_midi_player_set_tail(p.get(), 0.5);
    std::vector<float> most(4100);
    kiv_midi_player_render_float(p.get(), most.data(), 4100);
    kiv_midi_player_set_tail(p.get(), 0.001);
    EXPECT_EQ(kiv_midi_player_frames_left(p.get()), 0u);
    EXPECT_EQ(kiv_midi_player_finished(p.get()), 1);
    // Without a song the player is finished and renders live input only.
    kiv_midi_player_set_song(p.get(), nullptr);
    EXPECT_EQ(kiv_midi_player_finished(p.get()), 1);
    EXPECT_EQ(kiv_midi_player_length_frame(p.get()), 0u);
    EXPECT_EQ(kiv_midi_player_render_float(p.get(), block.data(), 1000), 1000);
}

TEST(MidiPlayer, SeekReplaysTheStateAndGoesOnFromThere) {
    // Preset 0 plays the sample at its own pitch, preset 5 an octave up.
    sf2::Font font = dcFont();
    sf2::Instrument up;
    up.name = "up";
    up.zones.push_back({{sf2::Gen(sf2::coarseTune, 12), sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
    font.addPresetOver(up, "Up", 0, 5);
    kivtest::FontPtr f = kivtest::load(font);
    ASSERT_TRUE(f);
    const int upIndex = kiv_get_presetindex(f.get(), 0, 5);
    kivmidi::TrackWriter t;
    t.program(0, 0, 5);
    t.control(10, 0, 7, 64);
    t.note(0, 100, 0, 60, 100);
    t.note(960, 100, 0, 62, 100); // 1 s
    t.note(1920, 100, 0, 64, 100); // 2 s
    SongPtr song = songOf({t});
    for (kiv_model model : {KIV_MODEL_BASIC, KIV_MODEL_SF2}) {
        SCOPED_TRACE(model);
        PlayerPtr p(kiv_midi_player_create(f.get(), 44100, KIV_MONO));
        ASSERT_TRUE(kiv_midi_player_set_model(p.get(), model));
        ASSERT_TRUE(kiv_midi_player_set_song(p.get(), song.get()));
        std::vector<float> block(4410);
        kiv_midi_player_render_float(p.get(), block.data(), 4410);
        ASSERT_GT(kiv_active_voice_count(f.get()), 0);

        kiv_midi_player_seek(p.get(), 1.5);
        EXPECT_EQ(kiv_midi_player_position_frame(p.get()), 66150u);
        EXPECT_EQ(kiv_channel_get_preset_index(f.get(), 0), upIndex);
        EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 0, 7), 64);
        // The font has the volume again: the basic model's channel volume,
        // the controller the sf2 model's modulators read.
        EXPECT_EQ(kiv_channel_get_controller(f.get(), 0, 7), 64);
        if (model == KIV_MODEL_BASIC) {
            EXPECT_LT(kiv_channel_get_volume(f.get(), 0), 0.2f);
        }
        // Everything that sounded has ended quickly; the next note comes 0.5 s on.
        const std::vector<float> s = renderAll(p.get(), 1000);
        const std::vector<size_t> at = onsets(s);
        ASSERT_FALSE(at.empty());
        EXPECT_LT(at[0], 1000u); // the quick release of what sounded before
        if (model == KIV_MODEL_BASIC) {
            EXPECT_EQ(at.back(), 88200u - 66150u);
        } else { // the sf2 model's shortest attack: sound within the block of 64 frames after
            EXPECT_GE(at.back(), 88200u - 66150u);
            EXPECT_LE(at.back(), 88200u - 66150u + 64u);
        }
        // Seeking past the end clamps to it; NaN seeks to the start.
        kiv_midi_player_seek(p.get(), 1e9);
        EXPECT_EQ(kiv_midi_player_position_frame(p.get()), kiv_midi_player_length_frame(p.get()));
        kiv_midi_player_seek(p.get(), std::nan(""));
        EXPECT_EQ(kiv_midi_player_position_frame(p.get()), 0u);
    }
}

TEST(MidiPlayer, LoopsStartTheSongAgainOnTheFrameItEnds) {
    kivtest::FontPtr font = kivtest::load(dcFont());
    kivmidi::TrackWriter t;
    t.note(0, 100, 0, 60, 100);
    t.endAt(480); // 0.5 s: 22050 frames
    SongPtr song = songOf({t});
    PlayerPtr p = basicPlayer(font.get(), 44100, KIV_MONO);
    ASSERT_TRUE(kiv_midi_player_set_song(p.get(), song.get()));
    kiv_midi_player_set_loop(p.get(), 2);
    EXPECT_EQ(kiv_midi_player_frames_left(p.get()), 3u * 22050u + 441000u);
    const std::vector<float> s = renderAll(p.get(), 999);
    EXPECT_EQ(onsets(s), (std::vector<size_t>{0, 22050, 44100}));
    // The last pass's note has died away by its end, so nothing follows it.
    EXPECT_EQ(s.size(), 3u * 22050u);
    EXPECT_EQ(kiv_midi_player_finished(p.get()), 1);
}

TEST(MidiPlayer, SongsTooShortToLoopPlayOnce) {
    // One tick at 480 PPQ and 120 BPM is 46 frames, under the 441 of the
    // shortest loop: played once whatever the count. Twenty ticks (919
    // frames, long enough for the note's 10 ms release to end) loop.
    kivtest::FontPtr font = kivtest::load(dcFont());
    struct Case {
        uint64_t ticks;
        int32_t loops;
        size_t passes;
    } cases[] = {{1, -1, 1}, {1, 3, 1}, {20, 2, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ticks);
        kivmidi::TrackWriter t;
        t.note(0, 1, 0, 60, 100);
        t.endAt(c.ticks);
        SongPtr song = songOf({t});
        PlayerPtr p = basicPlayer(font.get(), 44100, KIV_MONO);
        ASSERT_TRUE(kiv_midi_player_set_song(p.get(), song.get()));
        kiv_midi_player_set_loop(p.get(), c.loops);
        const uint64_t length = kiv_midi_player_length_frame(p.get());
        EXPECT_EQ(kiv_midi_player_frames_left(p.get()), c.passes * length + 441000u);
        const std::vector<float> s = renderAll(p.get(), 512);
        EXPECT_EQ(kiv_midi_player_finished(p.get()), 1);
        EXPECT_EQ(onsets(s).size(), c.passes);
    }
}

TEST(MidiPlayer, AFontTakesOnePlayerAndEachRenderKeepsItsLayout) {
    kivtest::FontPtr font = kivtest::load(dcFont());
    kivtest::FontPtr twin = kivtest::load(dcFont());
    PlayerPtr p = basicPlayer(font.get(), 44100, KIV_MONO);
    PlayerPtr t = basicPlayer(twin.get(), 44100, KIV_MONO);
    ASSERT_TRUE(p && t);
    // A second player on the font is refused; one on a shared record of it plays.
    EXPECT_EQ(kiv_midi_player_create(font.get(), 44100, KIV_STEREO_INTERLEAVED), nullptr);
    kivtest::FontPtr shared(kiv_font_share(font.get()));
    PlayerPtr other(kiv_midi_player_create(shared.get(), 44100, KIV_STEREO_INTERLEAVED));
    EXPECT_TRUE(other);
    const uint8_t on[] = {0x90, 60, 100};
    kiv_midi_player_midi(p.get(), on, sizeof on, 0);
    kiv_midi_player_midi(t.get(), on, sizeof on, 0);
    // The host sets the font interleaved at another rate behind the mono
    // player: it renders its own frames at its own rate all the same.
    kiv_set_output(font.get(), KIV_STEREO_INTERLEAVED, 22050, 0.0f);
    std::vector<float> got(2 * 300, -7.0f), want(300);
    EXPECT_EQ(kiv_midi_player_render_float(p.get(), got.data(), 300), 300);
    kiv_midi_player_render_float(t.get(), want.data(), 300);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 300), want);
    EXPECT_EQ(std::vector<float>(got.begin() + 300, got.end()), std::vector<float>(300, -7.0f));
    EXPECT_GT(want[10], 0.1f);
    // Once the player is gone the font takes another.
    p.reset();
    PlayerPtr again(kiv_midi_player_create(font.get(), 44100, KIV_STEREO_INTERLEAVED));
    EXPECT_TRUE(again);
}

TEST(MidiPlayer, PauseHoldsTheSongAndReleasesItsNotes) {
    kivtest::FontPtr font = kivtest::load(dcFont());
    kivmidi::TrackWriter t;
    t.note(0, 960, 0, 60, 100);
    t.note(480, 100, 0, 62, 100);
    SongPtr song = songOf({t});
    PlayerPtr p = basicPlayer(font.get(), 44100, KIV_MONO);
    ASSERT_TRUE(kiv_midi_player_set_song(p.get(), song.get()));
    std::vector<float> block(11025);
    kiv_midi_player_render_float(p.get(), block.data(), 11025);
    kiv_midi_player_set_paused(p.get(), 1);
    EXPECT_EQ(kiv_midi_player_paused(p.get()), 1);
    for (int i = 0; i < 4; ++i) kiv_midi_player_render_float(p.get(), block.data(), 11025);
    EXPECT_EQ(kiv_midi_player_position_frame(p.get()), 11025u);
    EXPECT_EQ(kiv_active_voice_count(font.get()), 0);
    EXPECT_EQ(block[11024], 0.0f);
    kiv_midi_player_set_paused(p.get(), 0);
    std::vector<float> resumed(22050);
    kiv_midi_player_render_float(p.get(), resumed.data(), 22050);
    EXPECT_EQ(onsets(resumed), (std::vector<size_t>{11025}));
}

namespace {

// The steady level of one note at a velocity, with the given curve, in the basic model.
double levelDB(kiv *font, int velocity, int curve, int *layer = nullptr, int *velocityNumber = nullptr) {
    PlayerPtr p(kiv_midi_player_create(font, 44100, KIV_MONO));
    kiv_midi_player_set_model(p.get(), KIV_MODEL_BASIC);
    kiv_midi_player_set_velocity_curve(p.get(), curve);
    const uint8_t on[] = {0x90, 60, static_cast<uint8_t>(velocity)};
    kiv_midi_player_midi(p.get(), on, 3, 0);
    std::vector<float> block(8820);
    kiv_midi_player_render_float(p.get(), block.data(), 8820);
    for (int i = 0; i < font->voiceNum; ++i) {
        const kiv_voice &v = font->voices[i];
        if (v.presetIndex == -1) continue;
        if (layer) *layer = v.region->loVel;
        if (velocityNumber) *velocityNumber = v.ampEnv.velocity;
    }
    double sum = 0.0;
    for (size_t i = 4410; i < block.size(); ++i) sum += std::fabs(block[i]);
    kiv_midi_player_reset_channels(p.get());
    return 20.0 * std::log10(sum / static_cast<double>(block.size() - 4410));
}

} // namespace

TEST(MidiPlayer, BasicModelVelocityCurveIsTheStandardsAndKeepsTheLayer) {
    // Two velocity layers of the same sample: 1..63 and 64..127.
    sf2::Font font = dcFont();
    sf2::Instrument layers;
    layers.name = "layers";
    layers.zones.push_back({{sf2::Gen::range(sf2::velRange, 1, 63), sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
    layers.zones.push_back({{sf2::Gen::range(sf2::velRange, 64, 127), sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
    font.presets.clear();
    font.instruments.clear();
    font.addPresetOver(layers, "Layers", 0, 0);
    kivtest::FontPtr f = kivtest::load(font);
    ASSERT_TRUE(f);
    const double full = levelDB(f.get(), 127, KIV_MIDI_VELOCITY_SF2);
    const double fullLinear = levelDB(f.get(), 127, KIV_MIDI_VELOCITY_LINEAR);
    EXPECT_NEAR(full, fullLinear, 1e-6);
    for (int v : {1, 16, 63, 64, 127}) {
        SCOPED_TRACE(v);
        int layer = -1, number = -1;
        // The standard's curve: 960 cB x concave, 40 x log10(127 / v) dB below full velocity.
        const double curve = levelDB(f.get(), v, KIV_MIDI_VELOCITY_SF2, &layer, &number) - full;
        EXPECT_NEAR(curve, -40.0 * std::log10(127.0 / v), 0.1);
        EXPECT_EQ(layer, v < 64 ? 1 : 64);
        EXPECT_EQ(number, v);
        const double linear = levelDB(f.get(), v, KIV_MIDI_VELOCITY_LINEAR, &layer, &number) - full;
        EXPECT_NEAR(linear, -20.0 * std::log10(127.0 / v), 0.1);
        EXPECT_EQ(layer, v < 64 ? 1 : 64);
        EXPECT_EQ(number, v);
    }
    // The curve comes as each note's own gain; the font's global gain stays.
    EXPECT_EQ(f->globalGainDB, 0.0f);
}

namespace {

// A mono render of one note through a player of the model, velocity curve
// and gain given, on a font of its own: 2048 frames in calls of 512.
std::vector<float> playerNote(const std::vector<uint8_t> &bytes, kiv_model model, int curve, float gainDB,
                              int velocity) {
    kivtest::FontPtr font = kivtest::load(bytes);
    PlayerPtr p(kiv_midi_player_create(font.get(), 44100, KIV_MONO));
    kiv_midi_player_set_model(p.get(), model);
    kiv_midi_player_set_velocity_curve(p.get(), curve);
    kiv_midi_player_set_gain(p.get(), gainDB);
    const uint8_t on[] = {0x90, 60, static_cast<uint8_t>(velocity)};
    kiv_midi_player_midi(p.get(), on, 3, 0);
    std::vector<float> out(2048);
    for (size_t at = 0; at < out.size(); at += 512) kiv_midi_player_render_float(p.get(), out.data() + at, 512);
    return out;
}

} // namespace

TEST(MidiPlayer, BasicModelVelocityCurveAddsToTheFontsOwnNoteExactly) {
    // The same note straight from the font, with the gain the player adds
    // worked out here: the player's gain plus, for the standard's curve, the
    // difference -20 x log10(127 / v) dB between the curves, rounded to float.
    // Started both ways the core makes of a gain (the global gain, as the
    // player had it before notes took a gain of their own, and the note's own
    // extra gain), the samples must be the same bits.
    const std::vector<uint8_t> bytes = sf2::write(dcFont({sf2::Gen(sf2::initialAttenuation, 37)}));
    for (int curve : {KIV_MIDI_VELOCITY_SF2, KIV_MIDI_VELOCITY_LINEAR}) {
        for (float gainDB : {0.0f, -6.0f, 3.7f}) {
            for (int velocity : {1, 37, 64, 100, 126, 127}) {
                SCOPED_TRACE(testing::Message() << "curve " << curve << ", gain " << gainDB << ", velocity " << velocity);
                const float curveDB =
                    curve == KIV_MIDI_VELOCITY_SF2 ? static_cast<float>(-20.0 * std::log10(127.0 / velocity)) : 0.0f;
                const float extraDB = gainDB + curveDB;
                const std::vector<float> got = playerNote(bytes, KIV_MODEL_BASIC, curve, gainDB, velocity);
                for (bool global : {false, true}) {
                    SCOPED_TRACE(global ? "as the global gain" : "as the note's gain");
                    kivtest::FontPtr ref = kivtest::load(bytes);
                    kiv_set_output(ref.get(), KIV_MONO, 44100, global ? extraDB : 0.0f);
                    kiv_channel_set_presetnumber(ref.get(), 15, 0, 0);
                    kiv_channel_note_on_gain(ref.get(), 0, 60, static_cast<float>(velocity) / 127.0f,
                                             global ? 0.0f : extraDB);
                    std::vector<float> want(2048);
                    for (size_t at = 0; at < want.size(); at += 512) kiv_render_float(ref.get(), want.data() + at, 512, 0);
                    ASSERT_GT(std::fabs(want[100]), 0.0f);
                    EXPECT_EQ(got, want);
                }
            }
        }
    }
}

TEST(MidiPlayer, TheModelIsTheDefaultReachesTheFontAndGivesTheResetState) {
    static_assert(KIV_DEFAULT_MODEL == KIV_MODEL_SF2, "players start in the sf2 model");
    kivtest::FontPtr font = kivtest::load(dcFont());
    ASSERT_TRUE(font);
    kiv *f = font.get();
    ASSERT_EQ(kiv_get_model(f), KIV_MODEL_BASIC); // as loaded
    PlayerPtr p(kiv_midi_player_create(f, 44100, KIV_MONO));
    ASSERT_TRUE(p);
    struct Step {
        const char *name;
        kiv_model set; // -1: none, the player as created
        int result;
        kiv_model model;
    };
    const Step steps[] = {
        {"as created", -1, 1, KIV_MODEL_SF2},
        {"basic", KIV_MODEL_BASIC, 1, KIV_MODEL_BASIC},
        {"unknown, kept", 2, 0, KIV_MODEL_BASIC},
        {"sf2", KIV_MODEL_SF2, 1, KIV_MODEL_SF2},
        {"negative, kept", -7, 0, KIV_MODEL_SF2},
        {"basic again", KIV_MODEL_BASIC, 1, KIV_MODEL_BASIC},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // Channel 3's controllers and pressure moved, and a note held.
        const uint8_t moved[] = {0xB3, 7, 20, 0xB3, 10, 5, 0xB3, 91, 99, 0xB3, 64, 127, 0xD3, 90, 0x93, 60, 100};
        kiv_midi_player_midi(p.get(), moved, sizeof moved, 0);
        kiv_midi_player_flush_midi(p.get());
        if (step.set != -1) {
            EXPECT_EQ(kiv_midi_player_set_model(p.get(), step.set), step.result);
        }
        EXPECT_EQ(kiv_midi_player_get_model(p.get()), step.model);
        EXPECT_EQ(kiv_get_model(f), step.model);
        if (step.result == 0) {
            EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 3, 7), 20); // nothing was reset
            continue;
        }
        const bool sf2 = step.model == KIV_MODEL_SF2;
        if (step.set != -1) {
            // Set now: the channels were reset into the model's state, what
            // sounded ends quickly.
            for (int ch : {0, 3, 15}) {
                SCOPED_TRACE(ch);
                EXPECT_EQ(kiv_midi_player_get_controller(p.get(), ch, 7), sf2 ? 100 : 127);
                EXPECT_EQ(kiv_midi_player_get_controller(p.get(), ch, 10), 64);
                EXPECT_EQ(kiv_midi_player_get_controller(p.get(), ch, 91), sf2 ? 0 : 40); // the models' reverb sends
                EXPECT_EQ(kiv_midi_player_get_controller(p.get(), ch, 64), 0);
                EXPECT_EQ(kiv_channel_get_pan(f, ch), 0.5f);
                if (sf2) {
                    // What the modulators read.
                    EXPECT_EQ(kiv_channel_get_controller(f, ch, 7), 100);
                    EXPECT_EQ(kiv_channel_get_controller(f, ch, 10), 64);
                    EXPECT_EQ(kiv_channel_get_controller(f, ch, 91), 0);
                    EXPECT_EQ(kiv_channel_get_controller(f, ch, 64), 0);
                } else {
                    EXPECT_EQ(kiv_channel_get_volume(f, ch), 1.0f);
                }
            }
            int held = 0;
            for (int i = 0; i < f->voiceNum; ++i)
                held += f->voices[i].presetIndex != -1 && f->voices[i].ampEnv.segment <= KIV_SEGMENT_SUSTAIN;
            EXPECT_EQ(held, 0);
        }
    }
    EXPECT_EQ(kiv_midi_player_set_model(nullptr, KIV_MODEL_SF2), 0);
    EXPECT_EQ(kiv_midi_player_get_model(nullptr), -1);
    // A GM reset gives the model's reset values too (on a new player: the font takes one at a time).
    p.reset();
    PlayerPtr q(kiv_midi_player_create(f, 44100, KIV_MONO));
    const uint8_t volume[] = {0xB5, 7, 33, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    kiv_midi_player_midi(q.get(), volume, sizeof volume, 0);
    kiv_midi_player_flush_midi(q.get());
    EXPECT_EQ(kiv_midi_player_get_controller(q.get(), 5, 7), 100);
    EXPECT_EQ(kiv_channel_get_controller(f, 5, 7), 100);
}

namespace {

// Two presets over the constant sample whose modulators make the pressures
// audible: channel pressure (preset 0) and key pressure (preset 1) each take
// up to 48 dB off.
sf2::Font pressureFont() {
    sf2::Font font = dcFont();
    font.presets.clear();
    font.instruments.clear();
    const uint16_t sources[2] = {0x000D, 0x000A}; // the general controllers: channel and key pressure
    for (int i = 0; i < 2; ++i) {
        sf2::Instrument inst;
        inst.name = i == 0 ? "channel" : "key";
        sf2::Zone zone{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}};
        zone.mods.push_back({sources[i], sf2::initialAttenuation, 480, 0, 0});
        inst.zones.push_back(zone);
        font.addPresetOver(inst, inst.name, 0, static_cast<uint16_t>(i));
    }
    return font;
}

// The mean magnitude of a mono buffer over [from, to).
double meanLevel(const std::vector<float> &x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += std::fabs(x[i]);
    return sum / static_cast<double>(to - from);
}

} // namespace

TEST(MidiPlayer, Sf2ModelHandsTheFontEveryControllerAndBothPressures) {
    kivtest::FontPtr font = kivtest::load(pressureFont());
    ASSERT_TRUE(font);
    kiv *f = font.get();
    PlayerPtr p(kiv_midi_player_create(f, 44100, KIV_MONO));
    ASSERT_EQ(kiv_midi_player_get_model(p.get()), KIV_MODEL_SF2);
    // Controllers the basic model has no use for, the pedals and a mode message.
    const uint8_t controls[] = {0xB2, 1, 90, 0xB2, 74, 33, 0xB2, 64, 127, 0xB2, 66, 100, 0xB2, 16, 7, 0xB2, 126, 1};
    kiv_midi_player_midi(p.get(), controls, sizeof controls, 0);
    kiv_midi_player_flush_midi(p.get());
    for (auto [number, value] : {std::pair<int, int>{1, 90}, {74, 33}, {64, 127}, {66, 100}, {16, 7}, {126, 1}}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(kiv_channel_get_controller(f, 2, number), value);
        EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 2, number), value);
    }
    // The pressures, heard through the modulators: a note on channel 0
    // (channel pressure) and one on channel 1 (key pressure on its key only).
    struct Case {
        const char *name;
        uint8_t program;
        std::vector<uint8_t> press;
        bool quieter;
    };
    const Case cases[] = {
        {"channel pressure", 0, {0xD0, 127}, true},
        {"key pressure on the note's key", 1, {0xA0, 60, 127}, true},
        {"key pressure on another key", 1, {0xA0, 61, 127}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_midi_player_reset_channels(p.get());
        std::vector<uint8_t> start = {0xC0, c.program, 0x90, 60, 100};
        kiv_midi_player_midi(p.get(), start.data(), start.size(), 0);
        kiv_midi_player_midi(p.get(), c.press.data(), c.press.size(), 4096);
        std::vector<float> out(8192);
        kiv_midi_player_render_float(p.get(), out.data(), 8192);
        const double before = meanLevel(out, 2048, 4096), after = meanLevel(out, 6144, 8192);
        ASSERT_GT(before, 0.01);
        if (c.quieter) {
            EXPECT_LT(after, 0.5 * before);
        } else {
            EXPECT_EQ(after, before);
        }
    }
    // A seek gives the font the song's pressure again.
    kivmidi::TrackWriter t;
    t.pressure(0, 0, 127);
    t.note(960, 480, 0, 60, 100);
    SongPtr song = songOf({t});
    kiv_midi_player_reset_channels(p.get());
    ASSERT_TRUE(kiv_midi_player_set_song(p.get(), song.get()));
    std::vector<float> played(44100 + 4096);
    kiv_midi_player_render_float(p.get(), played.data(), static_cast<int32_t>(played.size()));
    kiv_midi_player_seek(p.get(), 0.5);
    std::vector<float> seeked(22050 + 4096);
    kiv_midi_player_render_float(p.get(), seeked.data(), static_cast<int32_t>(seeked.size()));
    const double pressed = meanLevel(played, 44100 + 2048, 44100 + 4096);
    EXPECT_GT(pressed, 0.0);
    EXPECT_EQ(meanLevel(seeked, 22050 + 2048, 22050 + 4096), pressed);
}

TEST(MidiPlayer, Sf2ModelAddsNoVelocityCurveOfItsOwn) {
    // The font's own default modulator applies the curve: the player's curve
    // setting changes nothing, its gain still applies, and the velocity layer
    // is the MIDI velocity's.
    sf2::Font layered = dcFont();
    sf2::Instrument layers;
    layers.name = "layers";
    layers.zones.push_back({{sf2::Gen::range(sf2::velRange, 1, 63), sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
    layers.zones.push_back({{sf2::Gen::range(sf2::velRange, 64, 127), sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
    layered.presets.clear();
    layered.instruments.clear();
    layered.addPresetOver(layers, "Layers", 0, 0);
    const std::vector<uint8_t> font = sf2::write(layered);
    for (int velocity : {16, 63, 64, 127}) {
        SCOPED_TRACE(velocity);
        const std::vector<float> standard = playerNote(font, KIV_MODEL_SF2, KIV_MIDI_VELOCITY_SF2, 0.0f, velocity);
        EXPECT_EQ(playerNote(font, KIV_MODEL_SF2, KIV_MIDI_VELOCITY_LINEAR, 0.0f, velocity), standard);
        // -6.0206 dB is half the amplitude.
        const std::vector<float> half = playerNote(font, KIV_MODEL_SF2, KIV_MIDI_VELOCITY_SF2, -6.0206f, velocity);
        EXPECT_NEAR(meanLevel(half, 1024, 2048) / meanLevel(standard, 1024, 2048), 0.5, 1e-4);
    }
    // Softer notes are quieter, by the font's curve.
    EXPECT_LT(meanLevel(playerNote(font, KIV_MODEL_SF2, KIV_MIDI_VELOCITY_SF2, 0.0f, 16), 1024, 2048),
              meanLevel(playerNote(font, KIV_MODEL_SF2, KIV_MIDI_VELOCITY_SF2, 0.0f, 127), 1024, 2048));
}

TEST(MidiPlayer, OutputLayoutsShortOutputAndMetering) {
    kivtest::FontPtr font = kivtest::load(dcFont({sf2::Gen(sf2::pan, 250)}));
    SongPtr song = songOf({threeNotes()});
    auto render = [&](kiv_output_mode mode, bool asShort, float gainDB) {
        PlayerPtr p(kiv_midi_player_create(font.get(), 22050, mode));
        kiv_midi_player_set_song(p.get(), song.get());
        kiv_midi_player_set_gain(p.get(), gainDB);
        std::vector<float> f(2 * 5000);
        std::vector<int16_t> s(2 * 5000);
        std::vector<float> out;
        while (!kiv_midi_player_finished(p.get())) {
            const int32_t n = asShort ? kiv_midi_player_render_short(p.get(), s.data(), 5000)
                                      : kiv_midi_player_render_float(p.get(), f.data(), 5000);
            for (int32_t i = 0; i < 2 * n; ++i) out.push_back(asShort ? s[i] : f[i]);
            if (mode == KIV_STEREO_SEPARATE) // right half starts at 5000 whatever n is
                for (int32_t i = 0; i < n; ++i) out[out.size() - 2 * n + n + i] = asShort ? s[5000 + i] : f[5000 + i];
        }
        return std::make_pair(out, std::make_pair(kiv_midi_player_peak(p.get()), kiv_midi_player_clipped_count(p.get())));
    };
    const auto interleaved = render(KIV_STEREO_INTERLEAVED, false, 0.0f);
    const auto separate = render(KIV_STEREO_SEPARATE, false, 0.0f);
    ASSERT_EQ(interleaved.first.size(), separate.first.size());
    // Each call's n frames: the interleaved pairs against the separate halves.
    float peak = 0.0f;
    for (float v : interleaved.first) peak = std::max(peak, std::fabs(v));
    EXPECT_EQ(interleaved.second.first, peak);
    EXPECT_EQ(interleaved.second.second, 0u);
    EXPECT_EQ(separate.second.first, peak);
    // 16-bit output is the font's own conversion of the float mix.
    const auto shorts = render(KIV_STEREO_INTERLEAVED, true, 0.0f);
    ASSERT_EQ(shorts.first.size(), interleaved.first.size());
    for (size_t i = 0; i < shorts.first.size(); ++i)
        ASSERT_EQ(shorts.first[i], static_cast<float>(static_cast<int16_t>(interleaved.first[i] * 32767.5f))) << i;
    // 20 dB more clips, and the meter counts it.
    const auto loud = render(KIV_STEREO_INTERLEAVED, true, 20.0f);
    uint64_t over = 0;
    for (float v : render(KIV_STEREO_INTERLEAVED, false, 20.0f).first) over += std::fabs(v) > 1.0f;
    EXPECT_GT(over, 0u);
    EXPECT_EQ(loud.second.second, over);
    EXPECT_GT(loud.second.first, 1.0f);
}

TEST(MidiPlayer, HooksSeeTheMixAndTheMissingPrograms) {
    sf2::Font font = dcFont();
    sf2::Instrument inst;
    inst.name = "kit";
    inst.zones.push_back({{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
    font.addPresetOver(inst, "Kit", 128, 0);
    kivtest::FontPtr f = kivtest::load(font);
    PlayerPtr p(kiv_midi_player_create(f.get(), 44100, KIV_STEREO_INTERLEAVED));
    struct Seen {
        std::vector<std::vector<int>> programs;
        int32_t longest = 0;
        int calls = 0;
    } seen;
    kiv_midi_player_set_program_hook(
        p.get(),
        [](void *user, int32_t channel, int32_t bank, int32_t program, int32_t index) {
            static_cast<Seen *>(user)->programs.push_back({channel, bank, program, index});
        },
        &seen);
    kiv_midi_player_set_mix_hook(
        p.get(),
        [](void *user, kiv_midi_player *, float *mix, int32_t frames, int32_t channels) {
            Seen *s = static_cast<Seen *>(user);
            s->longest = std::max(s->longest, frames);
            ++s->calls;
            EXPECT_EQ(channels, 2);
            for (int32_t i = 0; i < frames * channels; ++i) mix[i] = 0.25f;
        },
        &seen);
    const uint8_t messages[] = {0xC0, 0,  0xC1, 7, 0xB2, 0, 3, 0xC2, 0, 0xC9, 0, 0xC9, 40,
                                0xB0, 91, 70, 0xB0, 93, 20};
    kiv_midi_player_midi(p.get(), messages, sizeof messages, 0);
    std::vector<float> block(2 * 3000);
    kiv_midi_player_render_float(p.get(), block.data(), 3000);
    // Program 7 is missing (bank 0 program 0 stays), bank 3 falls back to bank 0,
    // drum kit 40 falls back to kit 0; programs the font holds say nothing.
    const int melodic = kiv_get_presetindex(f.get(), 0, 0), kit = kiv_get_presetindex(f.get(), 128, 0);
    EXPECT_EQ(seen.programs, (std::vector<std::vector<int>>{{1, 0, 7, melodic}, {2, 3, 0, melodic}, {9, 128, 40, kit}}));
    EXPECT_EQ(seen.longest, 1024);
    EXPECT_EQ(seen.calls, 3);
    EXPECT_EQ(block[5999], 0.25f);
    EXPECT_EQ(kiv_midi_player_peak(p.get()), 0.25f);
    // The effect sends as the effects will read them, with their defaults elsewhere (the
    // reverb send starts at 0 in the sf2 model, the player's).
    EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 0, 91), 70);
    EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 0, 93), 20);
    EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 1, 91), 0);
    EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 1, 93), 0);
    EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 16, 91), -1);
    EXPECT_EQ(kiv_midi_player_get_controller(p.get(), 0, 128), -1);
    // The master gain scales what the hook left, at once.
    kiv_midi_player_set_master_gain(p.get(), 0.5f);
    kiv_midi_player_render_float(p.get(), block.data(), 100);
    EXPECT_EQ(block[0], 0.125f);
}

TEST(MidiPlayer, BadArgumentsAreRefusedOrIgnored) {
    kivtest::FontPtr font = kivtest::load(dcFont());
    EXPECT_EQ(kiv_midi_player_create(nullptr, 44100, KIV_MONO), nullptr);
    EXPECT_EQ(kiv_midi_player_create(font.get(), 0, KIV_MONO), nullptr);
    EXPECT_EQ(kiv_midi_player_create(font.get(), 1000001, KIV_MONO), nullptr);
    EXPECT_EQ(kiv_midi_player_create(font.get(), 44100, 3), nullptr);
    PlayerPtr p(kiv_midi_player_create(font.get(), 44100, KIV_MONO));
    ASSERT_TRUE(p);
    float block[16];
    EXPECT_EQ(kiv_midi_player_render_float(p.get(), block, 0), 0);
    EXPECT_EQ(kiv_midi_player_render_float(p.get(), block, -5), 0);
    EXPECT_EQ(kiv_midi_player_render_float(p.get(), nullptr, 16), 0);
    EXPECT_EQ(kiv_midi_player_midi(p.get(), nullptr, 3, 0), 0);
    kiv_midi_player_set_gain(p.get(), std::nanf(""));
    kiv_midi_player_set_master_gain(p.get(), -1.0f);
    kiv_midi_player_set_tail(p.get(), std::nan(""));
    kiv_midi_player_set_drum_channel(p.get(), 16, 1);
    kiv_midi_player_set_velocity_curve(p.get(), 7);
    EXPECT_EQ(font->globalGainDB, 0.0f);
    // Null players are harmless everywhere.
    kiv_midi_player_destroy(nullptr);
    EXPECT_EQ(kiv_midi_player_finished(nullptr), 1);
    EXPECT_EQ(kiv_midi_player_render_short(nullptr, nullptr, 10), 0);
    kiv_midi_song_free(nullptr);
    EXPECT_EQ(kiv_midi_song_length(nullptr), 0.0);
}

TEST(MidiPlayer, GainSettersKeepTheOutputFinite) {
    // Gains no output can follow are ignored; large ones are held to the
    // documented ranges. The peak then tells what each gain gave.
    kivtest::FontPtr font = kivtest::load(dcFont({}));
    SongPtr song = songOf({threeNotes()});
    auto peakWith = [&](float gainDB, float master) {
        PlayerPtr p = basicPlayer(font.get(), 22050, KIV_STEREO_INTERLEAVED);
        kiv_midi_player_set_song(p.get(), song.get());
        kiv_midi_player_set_gain(p.get(), gainDB);
        kiv_midi_player_set_master_gain(p.get(), master);
        std::vector<float> out = renderAll(p.get(), 512);
        for (float x : out)
            if (!std::isfinite(x)) return -1.0f;
        return kiv_midi_player_peak(p.get());
    };
    const float plain = peakWith(0.0f, 1.0f);
    ASSERT_GT(plain, 0.0f);
    struct Case {
        const char *name;
        float gainDB, master;
        float expected; // the peak, as a factor of plain
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"+inf dB ignored", inf, 1.0f, 1.0f},
        {"-inf dB ignored", -inf, 1.0f, 1.0f},
        {"800 dB held to +60", 800.0f, 1.0f, 1000.0f},
        {"FLT_MAX dB held to +60", FLT_MAX, 1.0f, 1000.0f},
        {"infinite master ignored", 0.0f, inf, 1.0f},
        {"FLT_MAX master held to 1000", 0.0f, FLT_MAX, 1000.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const float peak = peakWith(c.gainDB, c.master);
        ASSERT_GE(peak, 0.0f) << "output not finite";
        EXPECT_NEAR(peak / plain, c.expected, c.expected * 1e-4f);
    }
}
