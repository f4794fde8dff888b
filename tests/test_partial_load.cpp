// Partial loads: a font loaded for a song renders that song exactly as the
// font loaded in full, converts only what its chosen presets reach (each
// shared or overlapping run once), and leaves the other presets silent.
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"
#include "base/kiv_base.h"
#include "loading/loader.h"
#include "smf_writer.h"
#include "support/file_bytes.h"
#include "support/player_ptr.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using kivtest::FontPtr;

namespace {

struct SongCloser {
    void operator()(kiv_midi_song *s) const { kiv_midi_song_free(s); }
};
using SongPtr = std::unique_ptr<kiv_midi_song, SongCloser>;

SongPtr songOf(const std::vector<uint8_t> &bytes) {
    return SongPtr(kiv_midi_song_load_memory(bytes.data(), bytes.size(), nullptr));
}

// Several programs, bank changes (to banks a GM font lacks, so the player
// falls back, and to bank 8, which FluidR3 and TimGM6mb hold variants in),
// and drums on channel 9 with a kit change.
std::vector<uint8_t> mixedSong() {
    kivmidi::TrackWriter t;
    const int ppq = 480;
    t.program(0, 0, 0);
    t.program(0, 1, 24);
    t.control(0, 2, 0, 8);
    t.program(0, 2, 4);
    t.program(0, 3, 48);
    t.program(0, 9, 0);
    for (int beat = 0; beat < 12; ++beat) {
        const uint64_t at = static_cast<uint64_t>(beat) * ppq;
        t.note(at, ppq, 0, 48 + beat * 3, 100);
        t.note(at, ppq / 2, 1, 60 + (beat % 5) * 2, 90);
        t.note(at, ppq, 2, 72 - beat, 80);
        t.note(at, 2 * ppq, 3, 55 + beat, 70);
        t.note(at, ppq / 4, 9, 36 + (beat % 4) * 2, 110);
        t.note(at + ppq / 2, ppq / 4, 9, 42, 90);
    }
    // Halfway: new programs and banks, and another drum kit.
    const uint64_t half = 6 * ppq;
    t.control(half, 0, 0, 1);
    t.control(half, 0, 32, 3);
    t.program(half, 0, 19);
    t.control(half, 1, 0, 0);
    t.program(half, 1, 33);
    t.program(half, 9, 16);
    t.endAt(13 * ppq);
    return kivmidi::writeMidiFile(0, ppq, {t});
}

// Renders a song through a fresh record of the font in one model and
// interpolation, for at most maxFrames frames.
std::vector<float> renderSong(const kiv *font, const kiv_midi_song *song, kiv_model model, kiv_interpolation interp,
                              int64_t maxFrames) {
    FontPtr f(kiv_font_share(font));
    kivtest::PlayerPtr p(kiv_midi_player_create(f.get(), 44100, KIV_STEREO_INTERLEAVED));
    EXPECT_NE(p, nullptr);
    if (!p) return {};
    kiv_midi_player_set_model(p.get(), model);
    kiv_midi_player_set_interpolation(p.get(), interp);
    kiv_midi_player_set_song(p.get(), song);
    std::vector<float> out;
    std::vector<float> block(2 * 1024);
    for (int64_t done = 0; done < maxFrames && !kiv_midi_player_finished(p.get()); done += 1024) {
        kiv_midi_player_render_float(p.get(), block.data(), 1024);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

struct Mode {
    kiv_model model;
    kiv_interpolation interpolation;
};
const Mode kModes[] = {
    {KIV_MODEL_BASIC, KIV_INTERPOLATION_LINEAR}, {KIV_MODEL_BASIC, KIV_INTERPOLATION_CUBIC},
    {KIV_MODEL_BASIC, KIV_INTERPOLATION_SINC},   {KIV_MODEL_SF2, KIV_INTERPOLATION_LINEAR},
    {KIV_MODEL_SF2, KIV_INTERPOLATION_CUBIC},    {KIV_MODEL_SF2, KIV_INTERPOLATION_SINC},
};

// Every value of two renders, with the first that differs.
void expectSameRender(const std::vector<float> &full, const std::vector<float> &part, const std::string &what) {
    ASSERT_EQ(full.size(), part.size()) << what;
    for (size_t i = 0; i < full.size(); ++i)
        if (std::memcmp(&full[i], &part[i], sizeof(float)) != 0) {
            ADD_FAILURE() << what << ": value " << i << " is " << part[i] << ", not " << full[i];
            return;
        }
}

bool anyNonZero(const std::vector<float> &v) {
    for (float x : v)
        if (x != 0.0f) return true;
    return false;
}

std::vector<kiv_sample_range> rangesOf(const kiv *f, const std::vector<uint8_t> &chosen, uint32_t count) {
    kiv_sample_range *runs = nullptr;
    const int32_t n = kiv_partial_ranges(f, chosen.data(), count, &runs);
    std::vector<kiv_sample_range> out(runs, runs + (n > 0 ? n : 0));
    kiv_mem_free(runs);
    return out;
}

// A bound on the samples a font holds that its regions reach: the greatest
// region end (never past the samples loaded).
uint32_t reachedCount(const kiv *f) {
    uint32_t count = 0;
    for (int32_t p = 0; p < f->presetNum; ++p)
        for (int32_t r = 0; r < f->presets[p].regionNum; ++r) count = std::max(count, f->presets[p].regions[r].end);
    return count;
}

void chooseFirst(void *user, const kiv *structure, uint8_t *chosen) {
    const std::vector<int> *wanted = static_cast<const std::vector<int> *>(user);
    for (int p : *wanted)
        if (p < kiv_get_presetcount(structure)) chosen[p] = 1;
}

void chooseAll(void *, const kiv *structure, uint8_t *chosen) {
    std::memset(chosen, 1, static_cast<size_t>(kiv_get_presetcount(structure)));
}

// ---- Real fonts ----------------------------------------------------------------

struct RealFont {
    const char *name;
    std::string path;
    bool fromFile; // the partial load from the file, else from the bytes in memory
};

TEST(PartialLoad, RealFontSongsRenderAsTheFullLoad) {
    const RealFont fonts[] = {{"FluidR3_GM", kivtest::fluidR3Path(), true},
                              {"TimGM6mb", kivtest::timGm6mbPath(), false}};
    const std::vector<uint8_t> demoBytes = readFileBytes(std::string(KIV_SOURCE_DIR) + "/kiv/examples/demo.mid");
    ASSERT_FALSE(demoBytes.empty());
    SongPtr demo = songOf(demoBytes), mixed = songOf(mixedSong());
    ASSERT_NE(demo, nullptr);
    ASSERT_NE(mixed, nullptr);
    const std::pair<const char *, const kiv_midi_song *> songs[] = {{"demo", demo.get()}, {"mixed", mixed.get()}};
    bool any = false;
    for (const RealFont &font : fonts) {
        if (font.path.empty()) continue;
        any = true;
        const std::vector<uint8_t> bytes = readFileBytes(font.path);
        FontPtr full(kiv_load_filename(font.path.c_str()));
        ASSERT_NE(full, nullptr) << font.name;
        for (const auto &[songName, song] : songs) {
            FontPtr part(font.fromFile ? kiv_midi_load_font_for_song(font.path.c_str(), song)
                                       : kiv_midi_load_font_memory_for_song(bytes.data(),
                                                                            static_cast<int32_t>(bytes.size()), song));
            ASSERT_NE(part, nullptr) << font.name;
            for (const Mode &m : kModes) {
                // The first 5 seconds: every program of the mixed song, the
                // demo's opening instruments.
                const std::vector<float> a = renderSong(full.get(), song, m.model, m.interpolation, 5 * 44100);
                const std::vector<float> b = renderSong(part.get(), song, m.model, m.interpolation, 5 * 44100);
                ASSERT_TRUE(anyNonZero(a));
                expectSameRender(a, b,
                                 std::string(font.name) + " " + songName + " " + kiv_model_name(m.model) + " " +
                                     kiv_interpolation_name(m.interpolation));
            }
        }
        // A program outside the mixed song's set: silent on its font.
        FontPtr part(kiv_midi_load_font_for_song(font.path.c_str(), mixed.get()));
        const int violin = kiv_get_presetindex(part.get(), 0, 40);
        ASSERT_GE(violin, 0);
        FontPtr record(kiv_font_share(part.get()));
        kiv_set_output(record.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
        kiv_note_on(record.get(), violin, 60, 1.0f);
        std::vector<float> out(2 * 4096);
        kiv_render_float(record.get(), out.data(), 4096, 0);
        EXPECT_FALSE(anyNonZero(out)) << font.name;
    }
    if (!any) GTEST_SKIP() << "neither FluidR3_GM.sf2 nor TimGM6mb.sf2 is installed";
}

// A song whose channels select every bank number and program (and drums on
// channel 9) marks every preset, and its load holds every sample any region
// reaches, as the full load does.
TEST(PartialLoad, SongSelectingEverythingLoadsEverything) {
    kivmidi::TrackWriter t;
    for (int v = 0; v < 128; ++v) {
        t.control(0, 0, 0, v);
        t.control(0, 0, 32, v);
        t.program(0, 0, v);
        t.program(0, 9, v);
    }
    t.endAt(10);
    SongPtr song = songOf(kivmidi::writeMidiFile(0, 480, {t}));
    ASSERT_NE(song, nullptr);
    bool any = false;
    for (const std::string &path : {kivtest::fluidR3Path(), kivtest::timGm6mbPath()}) {
        if (path.empty()) continue;
        any = true;
        FontPtr full(kiv_load_filename(path.c_str()));
        FontPtr part(kiv_midi_load_font_for_song(path.c_str(), song.get()));
        ASSERT_NE(full, nullptr);
        ASSERT_NE(part, nullptr);
        std::vector<uint8_t> chosen(static_cast<size_t>(kiv_get_presetcount(full.get())), 0);
        EXPECT_EQ(kiv_midi_song_mark_presets(song.get(), full.get(), KIV_MIDI_DEFAULT_DRUM_CHANNELS, chosen.data()),
                  kiv_get_presetcount(full.get()))
            << path;
        const uint32_t count = reachedCount(full.get());
        for (const kiv_sample_range &run : rangesOf(full.get(), chosen, count))
            ASSERT_EQ(std::memcmp(full->fontSamples + run.first, part->fontSamples + run.first,
                                  sizeof(float) * (run.end - run.first)),
                      0)
                << path << " at " << run.first;
    }
    if (!any) GTEST_SKIP() << "neither FluidR3_GM.sf2 nor TimGM6mb.sf2 is installed";
}

// ---- Fonts built here ----------------------------------------------------------

// 1000 samples, none zero, and four sample headers: 0 at 100..300 and 1 at
// 250..500 overlap, 2 at 600..700, 3 at 800..900 loops 820..880.
// Preset 0 plays sample 0 twice (its key halves) and sample 1; preset 1
// sample 2; preset 2 sample 3, looped; preset 3 sample 2 with a modulator
// that moves its start back by the velocity (up to 500 samples).
sf2::Font runFont() {
    sf2::Font f;
    for (int i = 0; i < 1000; ++i) f.sampleData.push_back(static_cast<int16_t>(1000 + 37 * i));
    auto sample = [&](uint32_t start, uint32_t end, uint32_t loopStart, uint32_t loopEnd) {
        sf2::Sample s;
        s.name = "s" + std::to_string(f.samples.size());
        s.start = start;
        s.end = end;
        s.startLoop = loopStart;
        s.endLoop = loopEnd;
        f.samples.push_back(s);
    };
    sample(100, 300, 150, 250);
    sample(250, 500, 300, 400);
    sample(600, 700, 610, 690);
    sample(800, 900, 820, 880);
    sf2::Instrument overlapping{"overlapping", {}};
    overlapping.zones.push_back({{sf2::Gen::range(sf2::keyRange, 0, 63), sf2::Gen(sf2::sampleID, 0)}, {}});
    overlapping.zones.push_back({{sf2::Gen::range(sf2::keyRange, 64, 127), sf2::Gen(sf2::sampleID, 0)}, {}});
    overlapping.zones.push_back({{sf2::Gen(sf2::sampleID, 1)}, {}});
    f.addPresetOver(overlapping, "overlapping", 0, 0);
    f.addPresetOver(sf2::Instrument{"apart", {{{sf2::Gen(sf2::sampleID, 2)}, {}}}}, "apart", 0, 1);
    f.addPresetOver(sf2::Instrument{"looped", {{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, 3)}, {}}}},
                    "looped", 0, 2);
    sf2::Mod back;
    back.srcOper = 0x0002; // note-on velocity, linear, unipolar
    back.destOper = sf2::startAddrsOffset;
    back.amount = -500;
    f.addPresetOver(sf2::Instrument{"moved", {{{sf2::Gen(sf2::sampleID, 2)}, {back}}}}, "moved", 0, 3);
    return f;
}

// Renders notes of one preset in a model: key 40 and key 80 at full
// velocity, 2048 frames.
std::vector<float> playPreset(const kiv *font, int preset, kiv_model model, kiv_interpolation interp) {
    FontPtr f(kiv_font_share(font));
    kiv_set_model(f.get(), model);
    kiv_set_interpolation(f.get(), interp);
    kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    kiv_note_on(f.get(), preset, 40, 1.0f);
    kiv_note_on(f.get(), preset, 80, 1.0f);
    std::vector<float> out(2 * 2048);
    kiv_render_float(f.get(), out.data(), 2048, 0);
    return out;
}

TEST(PartialLoad, SharedAndOverlappingRunsConvertOnce) {
    const std::vector<uint8_t> bytes = sf2::write(runFont());
    FontPtr full(kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size())));
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(kiv_get_presetcount(full.get()), 4);
    // Regions end one past the header's end, and the sample at the end is
    // read as well: 0 and 1 merge into 100..501, the loop stays inside 800..901.
    struct Case {
        std::vector<int> presets;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
    };
    const Case cases[] = {
        {{0}, {{100, 502}}},
        {{1}, {{600, 702}}},
        {{0, 2}, {{100, 502}, {800, 902}}},
        {{3}, {{0, 702}}}, // the start modulator may move it back to 0
        {{}, {}},
    };
    // The file form reads the same runs from the file.
    const std::string path = std::string(KIV_BINARY_DIR) + "/partial_load_runs.sf2";
    {
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }
    for (const Case &c : cases) {
        std::vector<uint8_t> chosen(4, 0);
        for (int p : c.presets) chosen[static_cast<size_t>(p)] = 1;
        const std::vector<kiv_sample_range> runs = rangesOf(full.get(), chosen, 1000);
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, c.runs[i].first);
            EXPECT_EQ(runs[i].end, c.runs[i].second);
        }
        std::vector<int> wanted = c.presets;
        FontPtr fromMemory(kiv_load_memory_partial(bytes.data(), static_cast<int32_t>(bytes.size()), chooseFirst, &wanted));
        FontPtr fromFile(kiv_load_filename_partial(path.c_str(), chooseFirst, &wanted));
        for (const kiv *part : {fromMemory.get(), fromFile.get()}) {
            ASSERT_NE(part, nullptr);
            // Inside the runs the full load's samples, outside them nothing.
            for (uint32_t i = 0, r = 0; i < 1000; ++i) {
                while (r < runs.size() && runs[r].end <= i) ++r;
                const bool inside = r < runs.size() && runs[r].first <= i;
                ASSERT_EQ(part->fontSamples[i], inside ? full->fontSamples[i] : 0.0f) << i;
            }
            for (int p = 0; p < 4; ++p) {
                const bool wantedHere = std::find(wanted.begin(), wanted.end(), p) != wanted.end();
                for (const Mode &m : kModes) {
                    const std::vector<float> a = playPreset(full.get(), p, m.model, m.interpolation);
                    const std::vector<float> b = playPreset(part, p, m.model, m.interpolation);
                    // Preset 2's run is apart from every other; preset 1's lies
                    // inside preset 3's.
                    const bool apart = p == 2 || (p == 1 && std::find(wanted.begin(), wanted.end(), 3) == wanted.end());
                    if (wantedHere) {
                        expectSameRender(a, b, "preset " + std::to_string(p));
                    } else if (apart) {
                        EXPECT_FALSE(anyNonZero(b)) << p;
                    }
                }
            }
        }
    }
    std::remove(path.c_str());
}

// Damaged fonts give the full load's result: a sample header reaching past
// the data, one starting past it, a "smpl" chunk cut short, no data at all.
TEST(PartialLoad, BadInputLoadsAsTheFullLoad) {
    sf2::Font past = runFont();
    past.samples[2].end = 5000;
    past.samples[2].endLoop = 4000;
    sf2::Font beyond = runFont();
    beyond.samples[2].start = 2000;
    beyond.samples[2].end = 3000;
    // The hydra first, then a "smpl" that ends 300 samples early: the full
    // load keeps what arrived.
    sf2::Chunk hydraFirst = sf2::build(runFont());
    std::optional<sf2::Chunk> pdta = hydraFirst.remove("pdta");
    ASSERT_TRUE(pdta.has_value());
    hydraFirst.children.insert(hydraFirst.children.begin() + 1, *pdta);
    std::vector<uint8_t> cut = sf2::serialize(hydraFirst);
    cut.resize(cut.size() - 600);
    sf2::Chunk noPdta = sf2::build(runFont());
    noPdta.remove("pdta");
    const std::pair<const char *, std::vector<uint8_t>> cases[] = {
        {"past the data", sf2::write(past)},
        {"beyond the data", sf2::write(beyond)},
        {"smpl cut short", cut},
        {"no pdta", sf2::serialize(noPdta)},
        {"nothing", {}},
    };
    for (const auto &[what, bytes] : cases) {
        FontPtr full(kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size())));
        FontPtr part(kiv_load_memory_partial(bytes.data(), static_cast<int32_t>(bytes.size()), chooseAll, nullptr));
        ASSERT_EQ(full == nullptr, part == nullptr) << what;
        if (!full) continue;
        // The same presets and regions, and the same samples wherever a region reaches.
        ASSERT_EQ(full->presetNum, part->presetNum) << what;
        for (int32_t p = 0; p < full->presetNum; ++p) {
            ASSERT_EQ(full->presets[p].regionNum, part->presets[p].regionNum) << what;
            EXPECT_EQ(std::memcmp(full->presets[p].regions, part->presets[p].regions,
                                  sizeof(kiv_region) * static_cast<size_t>(full->presets[p].regionNum)),
                      0)
                << what;
        }
        std::vector<uint8_t> chosen(static_cast<size_t>(full->presetNum), 1);
        for (const kiv_sample_range &run : rangesOf(full.get(), chosen, reachedCount(full.get())))
            EXPECT_EQ(std::memcmp(full->fontSamples + run.first, part->fontSamples + run.first,
                                  sizeof(float) * (run.end - run.first)),
                      0)
                << what;
        for (int p = 0; p < kiv_get_presetcount(full.get()); ++p)
            expectSameRender(playPreset(full.get(), p, KIV_MODEL_SF2, KIV_INTERPOLATION_SINC),
                             playPreset(part.get(), p, KIV_MODEL_SF2, KIV_INTERPOLATION_SINC),
                             std::string(what) + " preset " + std::to_string(p));
    }
    EXPECT_EQ(kiv_load_memory_partial(nullptr, 10, chooseAll, nullptr), nullptr);
    EXPECT_EQ(kiv_load_filename_partial(nullptr, chooseAll, nullptr), nullptr);
    EXPECT_EQ(kiv_load_filename_partial("/nonexistent/font.sf2", chooseAll, nullptr), nullptr);
}

// Out of memory at every allocation of a partial load, from memory and from
// the file: no font (nothing leaks, as the sanitizers' leak check proves),
// and once the load gets all it asks for, the font of a load without failures.
TEST(PartialLoad, EveryAllocationFailureGivesNoFont) {
    const std::vector<uint8_t> bytes = sf2::write(runFont());
    const std::string path = std::string(KIV_BINARY_DIR) + "/partial_load_faults.sf2";
    {
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }
    std::vector<int> wanted{0, 3};
    const auto loadMemory = [&] {
        return kiv_load_memory_partial(bytes.data(), static_cast<int32_t>(bytes.size()), chooseFirst, &wanted);
    };
    const auto loadFile = [&] { return kiv_load_filename_partial(path.c_str(), chooseFirst, &wanted); };
    for (const std::function<kiv *()> &load : {std::function<kiv *()>(loadMemory), std::function<kiv *()>(loadFile)}) {
        FontPtr reference(load());
        ASSERT_NE(reference, nullptr);
        kiv_mem_fail_from(0);
        FontPtr(load()).reset();
        const int64_t allocations = kiv_mem_fail_from(0);
        ASSERT_GT(allocations, 3);
        for (int64_t n = 1; n <= allocations; ++n) {
            kiv_mem_fail_from(n);
            FontPtr f(load());
            kiv_mem_fail_from(0);
            EXPECT_EQ(f, nullptr) << "allocation " << n;
        }
        FontPtr again(load());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(kivtest::fingerprint(again.get()), kivtest::fingerprint(reference.get()));
    }
    std::remove(path.c_str());
}

} // namespace
