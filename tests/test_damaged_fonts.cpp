// Every damaged font of the fuzzers' seed corpus as a regression test: it
// loads to null or to a font whose structure is sound, it plays without an
// out-of-bounds access, and it closes without a leak (the sanitizers and
// valgrind watch the rest).
#include "support/damaged_fonts.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>

namespace {

const std::vector<kivtest::DamagedFont> &corpus() {
    static const std::vector<kivtest::DamagedFont> fonts = kivtest::damagedFonts();
    return fonts;
}

// The structure every loaded font must have, whatever its file looked like.
void expectSoundFont(const kiv *f) {
    ASSERT_GE(f->presetNum, 0);
    if (f->presetNum > 0) {
        ASSERT_NE(f->presets, nullptr);
    }
    EXPECT_EQ(f->voices, nullptr);
    EXPECT_EQ(f->channels, nullptr);
    EXPECT_EQ(f->outputSamples, nullptr);
    EXPECT_EQ(f->voiceNum, 0);
    EXPECT_EQ(f->outSampleRate, 44100.0f);
    EXPECT_EQ(kiv_get_presetcount(f), f->presetNum);
    EXPECT_EQ(kiv_get_presetname(f, -1), nullptr);
    EXPECT_EQ(kiv_get_presetname(f, f->presetNum), nullptr);
    for (int32_t p = 0; p < f->presetNum; ++p) {
        const kiv_preset &preset = f->presets[p];
        EXPECT_EQ(preset.presetName[19], '\0') << "preset " << p;
        EXPECT_EQ(kiv_get_presetname(f, p), preset.presetName);
        if (p > 0) {
            const kiv_preset &before = f->presets[p - 1];
            EXPECT_TRUE(before.bank < preset.bank || (before.bank == preset.bank && before.preset <= preset.preset))
                << "presets " << p - 1 << " and " << p << " out of order";
        }
        int32_t first = kiv_get_presetindex(f, preset.bank, preset.preset);
        EXPECT_GE(first, 0);
        EXPECT_LE(first, p);
        ASSERT_GE(preset.regionNum, 0) << "preset " << p;
        if (preset.regionNum > 0) {
            ASSERT_NE(preset.regions, nullptr) << "preset " << p;
        }
        for (int32_t r = 0; r < preset.regionNum; ++r) {
            const kiv_region &region = preset.regions[r];
            // The last sample a voice of this region can read lies inside the
            // sample buffer; the sanitizers and valgrind check this read.
            if (region.end > 0) {
                volatile float last = f->fontSamples[region.end - 1];
                (void)last;
            }
            EXPECT_GE(region.pan, -0.5f);
            EXPECT_LE(region.pan, 0.5f);
            EXPECT_GE(region.initialAttenuation, 0.0f);
            EXPECT_LE(region.initialAttenuation, 144.0f);
        }
    }
}

size_t countNonFinite(const float *values, size_t n) {
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) bad += !std::isfinite(values[i]);
    return bad;
}

// Notes on every preset (up to 16) at low, middle and high keys, channel
// notes, renders in float and 16-bit, note-offs and the release tail.
void play(kiv *f, kiv_output_mode mode) {
    kiv_set_output(f, mode, 22050, -3.0f);
    const int32_t presets = f->presetNum < 16 ? f->presetNum : 16;
    int64_t regions = 0;
    for (int32_t p = 0; p < presets; ++p) regions += f->presets[p].regionNum;
    // Fonts with hundreds of regions on a key would start hundreds of voices
    // per note; a fixed pool keeps the test quick.
    if (regions > 200) kiv_set_max_voices(f, 256);
    for (int32_t p = 0; p < presets; ++p) {
        kiv_note_on(f, p, 60, 1.0f);
        kiv_note_on(f, p, 20, 0.3f);
        kiv_note_on(f, p, 127, 0.8f);
    }
    kiv_channel_set_presetindex(f, 1, presets > 1 ? 1 : 0);
    kiv_channel_set_pitchwheel(f, 1, 0);
    kiv_channel_note_on(f, 1, 64, 0.9f);
    ASSERT_LE(kiv_active_voice_count(f), f->voiceNum);

    const size_t frames = 700;
    const size_t perFrame = mode == KIV_MONO ? 1 : 2;
    std::vector<float> out(frames * perFrame);
    std::vector<int16_t> shorts(frames * perFrame);
    size_t nonFinite = 0;
    for (int block = 0; block < 3; ++block) {
        kiv_render_float(f, out.data(), static_cast<int32_t>(frames), 0);
        nonFinite += countNonFinite(out.data(), out.size());
    }
    kiv_render_short(f, shorts.data(), static_cast<int32_t>(frames), 0);
    kiv_channel_set_pitchwheel(f, 1, 16383);
    kiv_render_short(f, shorts.data(), static_cast<int32_t>(frames), 1);
    kiv_note_off(f, 0, 60);
    kiv_note_off_all(f);
    for (int block = 0; block < 8 && kiv_active_voice_count(f) > 0; ++block) {
        kiv_render_float(f, out.data(), static_cast<int32_t>(frames), 1);
        nonFinite += countNonFinite(out.data(), out.size());
    }
    kiv_reset(f);
    kiv_render_float(f, out.data(), static_cast<int32_t>(frames), 0);
    EXPECT_EQ(nonFinite, 0u) << "non-finite output values";
}

// A caller's stream over the bytes of one file that delivers 1 to
// longestRead bytes per read, in turn, as a pipe or a socket may. Its skips
// fail past the end, as a memory stream's do, and with refuseSomeSkips also
// every third time.
struct ChoppyStream {
    const std::vector<uint8_t> *bytes;
    uint32_t longestRead;
    bool refuseSomeSkips;
    size_t pos = 0;
    uint32_t reads = 0, skips = 0;

    static int32_t read(void *data, void *ptr, uint32_t size) {
        ChoppyStream *s = static_cast<ChoppyStream *>(data);
        size_t left = s->bytes->size() - s->pos;
        size_t n = 1 + s->reads++ % s->longestRead;
        if (n > size) n = size;
        if (n > left) n = left;
        if (n) std::memcpy(ptr, s->bytes->data() + s->pos, n);
        s->pos += n;
        return static_cast<int32_t>(n);
    }
    static int32_t skip(void *data, uint32_t count) {
        ChoppyStream *s = static_cast<ChoppyStream *>(data);
        if ((s->refuseSomeSkips && ++s->skips % 3 == 0) || count > s->bytes->size() - s->pos) return 0;
        s->pos += count;
        return 1;
    }
};

class DamagedFont : public ::testing::TestWithParam<size_t> {};

// The same bytes give the same font (or null) from memory, from a file, and
// from a caller's stream with short reads.
TEST_P(DamagedFont, EveryLoaderGivesTheSameResult) {
    const kivtest::DamagedFont &file = corpus()[GetParam()];
    kivtest::FontPtr fromMemory = kivtest::load(file.bytes);
    const std::string expected = kivtest::fingerprint(fromMemory.get());

    char path[] = "/tmp/kiv_damaged_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    if (!file.bytes.empty()) {
        ASSERT_EQ(write(fd, file.bytes.data(), file.bytes.size()), static_cast<ssize_t>(file.bytes.size()));
    }
    close(fd);
    kivtest::FontPtr fromFile(kiv_load_filename(path));
    std::remove(path);
    EXPECT_TRUE(kivtest::fingerprint(fromFile.get()) == expected) << "from a file";

    ChoppyStream state{&file.bytes, 7, false};
    kiv_stream stream{&state, ChoppyStream::read, ChoppyStream::skip};
    kivtest::FontPtr fromPipe(kiv_load(&stream));
    EXPECT_TRUE(kivtest::fingerprint(fromPipe.get()) == expected) << "from a stream of short reads";
}

TEST_P(DamagedFont, LoadsToNullOrSoundFontAndPlays) {
    const kivtest::DamagedFont &file = corpus()[GetParam()];
    kivtest::FontPtr f = kivtest::load(file.bytes);
    if (!f) return;
    expectSoundFont(f.get());
    play(f.get(), static_cast<kiv_output_mode>(GetParam() % 4)); // the three modes and one invalid value
}

TEST_P(DamagedFont, ShortReadsAndFailedSkipsLoadToNullOrSoundFont) {
    const kivtest::DamagedFont &file = corpus()[GetParam()];
    ChoppyStream state{&file.bytes, 3, true};
    kiv_stream stream{&state, ChoppyStream::read, ChoppyStream::skip};
    kivtest::FontPtr f(kiv_load(&stream));
    if (!f) return;
    expectSoundFont(f.get());
    play(f.get(), KIV_STEREO_INTERLEAVED);
}

INSTANTIATE_TEST_SUITE_P(Corpus, DamagedFont, ::testing::Range<size_t>(0, corpus().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) { return corpus()[info.param].name; });

TEST(DamagedFontCorpus, HasDistinctNamesAndTheCasesItPromises) {
    std::set<std::string> names;
    for (const kivtest::DamagedFont &file : corpus()) {
        EXPECT_TRUE(names.insert(file.name).second) << "duplicate " << file.name;
        for (char ch : file.name) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch)) || ch == '_') << file.name;
    }
    EXPECT_GE(corpus().size(), 50u);
    for (const char *expected : {"riff_size_larger_than_file", "phdr_size_fffffff8", "empty_phdr", "short_record_shdr",
                                 "preset_bag_decreasing", "sample_id_2", "lying_smpl_2gib", "odd_smpl_5_bytes",
                                 "missing_pdta", "sample_rate_0", "gens_all_32767", "instrument_named_2000_times",
                                 "names_20_bytes_and_high_bytes"})
        EXPECT_EQ(names.count(expected), 1u) << expected;
}

// The intact references load and sound, so the damaged ones are damaged by
// exactly what their names say.
TEST(DamagedFontCorpus, IntactReferencesLoadAndSound) {
    for (const kivtest::DamagedFont &file : corpus()) {
        if (file.name.rfind("intact_", 0) != 0) continue;
        kivtest::FontPtr f = kivtest::load(file.bytes);
        ASSERT_NE(f, nullptr) << file.name;
        ASSERT_GT(f->presetNum, 0) << file.name;
        kiv_set_output(f.get(), KIV_MONO, 44100, 0.0f);
        kiv_note_on(f.get(), 0, 60, 1.0f);
        EXPECT_GT(kiv_active_voice_count(f.get()), 0) << file.name;
        std::vector<float> out(256);
        kiv_render_float(f.get(), out.data(), 256, 0);
        float peak = 0;
        for (float v : out) peak = std::fmax(peak, std::fabs(v));
        EXPECT_GT(peak, 0.0f) << file.name;
    }
}

} // namespace
