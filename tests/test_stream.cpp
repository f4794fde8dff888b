// Streams and the public entry points around the font record: loading from a
// file or memory, closing, the preset queries and the output settings.
#include "loading/loader.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kivtest::FontPtr;

TEST(Stream, MemoryReadStopsAtTheEnd) {
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    // The cursor starts at 2 of 6 bytes, so four remain: the request for ten must be cut to those
    // four, neither refused nor read past the array.
    kiv_stream_memory m = {bytes, 6, 2};
    uint8_t out[10] = {};
    EXPECT_EQ(kiv_stream_memory_read(&m, out, 10), 4);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[3], 6);
    EXPECT_EQ(m.pos, 6u);
    // At the end a read gives 0 and leaves the position alone, which is how a reader learns that
    // the data is over.
    EXPECT_EQ(kiv_stream_memory_read(&m, out, 10), 0);
    EXPECT_EQ(m.pos, 6u);
}

// Unlike a read, a skip is not shortened: from position 2 a skip of 5 would reach 7 of 6 bytes, so
// it returns 0 and the position stays at 2. The read that follows shows that the refusal consumed
// nothing.
TEST(Stream, MemorySkipPastTheEndIsRefused) {
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    kiv_stream_memory m = {bytes, 6, 2};
    EXPECT_EQ(kiv_stream_memory_skip(&m, 5), 0);
    EXPECT_EQ(m.pos, 2u);
    uint8_t out[4] = {};
    EXPECT_EQ(kiv_stream_memory_read(&m, out, 4), 4);
    EXPECT_EQ(out[0], 3);
    m.pos = 2;
    EXPECT_EQ(kiv_stream_memory_skip(&m, 4), 1); // ends exactly at the end
    EXPECT_EQ(m.pos, 6u);
    EXPECT_EQ(kiv_stream_memory_skip(&m, 0), 1);
    EXPECT_EQ(kiv_stream_memory_skip(&m, 1), 0);
}

// Keeps a file with the given bytes on disk for as long as the object lives. The destructor
// removes it, so it also goes away when an ASSERT leaves the test early.
class TempFile {
  public:
    explicit TempFile(const std::vector<uint8_t> &bytes) {
        // mkstemp writes the unique name over the six X characters, so this has to be a writable
        // array, and the path is copied from it after the call.
        char name[] = "/tmp/kiv_stream_testXXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            if (!bytes.empty()) {
                EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            }
            close(fd);
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A stdio stream may be positioned beyond the end of its file, so the skip of 100 reports success
// where the memory stream refuses. The end shows up in the next read, which returns 0.
TEST(Stream, StdioSkipPastTheEndSucceedsAndTheNextReadIsEmpty) {
    TempFile file({10, 20, 30, 40});
    FILE *f = std::fopen(file.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t out[8] = {};
    EXPECT_EQ(kiv_stream_stdio_skip(f, 1), 1);
    EXPECT_EQ(kiv_stream_stdio_read(f, out, 8), 3);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(kiv_stream_stdio_skip(f, 100), 1);
    EXPECT_EQ(kiv_stream_stdio_read(f, out, 8), 0);
    std::fclose(f);
}

TEST(Stream, LoadFilenameReadsAFontAndRefusesAMissingFile) {
    EXPECT_EQ(kiv_load_filename("/nonexistent/kiv/font.sf2"), nullptr);
    TempFile file(sf2::write(sf2::simpleFont({1000, 2000, 3000})));
    FontPtr f(kiv_load_filename(file.path().c_str()));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->presetNum, 1);
    // The division is done in double and then narrowed to float. EXPECT_EQ allows no rounding
    // difference, so the loader has to arrive at the same value.
    EXPECT_EQ(f->fontSamples[1], static_cast<float>(2000 / 32767.0));
    TempFile empty({});
    EXPECT_EQ(kiv_load_filename(empty.path().c_str()), nullptr);
}

// A caller's stream over a block of memory that records the size of every
// read it is asked for.
struct RecordingStream {
    kiv_stream_memory memory;
    std::vector<uint32_t> reads;
    // kiv_stream holds plain function pointers, so both callbacks are static and get their object
    // back through the data pointer. The requested size is recorded before the read, so a read cut
    // short by the end of the data still counts in full.
    static int32_t read(void *data, void *ptr, uint32_t size) {
        RecordingStream *s = static_cast<RecordingStream *>(data);
        s->reads.push_back(size);
        return kiv_stream_memory_read(&s->memory, ptr, size);
    }
    static int32_t skip(void *data, uint32_t count) {
        return kiv_stream_memory_skip(&static_cast<RecordingStream *>(data)->memory, count);
    }
};

// The library's file and memory streams read the samples in large pieces, a
// caller's stream 1024 samples at a time: all three give the same samples,
// also when the data stops inside a piece, inside a 1024-sample block, at a
// block's end or after an odd byte.
TEST(Stream, EveryLoaderGivesTheSameSamples) {
    std::vector<int16_t> data(140001);
    // 7919 is odd, so the values repeat only after 65536 samples, and a block shifted by less than
    // that gives different values. Sample 0 is -32768 and sample 1 is 7919 - 32768 = -24849.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<int16_t>(k * 7919 % 65536 - 32768);
    sf2::Font font = sf2::simpleFont({});
    font.sampleData = data;
    font.samples[0].end = 0xFFFFFF00u; // the region reaches as far as the samples loaded
    sf2::Chunk tree = sf2::build(font);
    sf2::Chunk sdta = *tree.remove("sdta");
    tree.children.push_back(sdta); // the samples last, so that a cut keeps the hydra
    const std::vector<uint8_t> whole = sf2::serialize(tree);
    size_t smpl = 0;
    // The offset of the first sample byte lies eight bytes after the tag: four for the tag itself
    // and four for the chunk's length.
    for (size_t i = 0; i + 8 <= whole.size(); ++i)
        if (std::memcmp(&whole[i], "smpl", 4) == 0) smpl = i + 8;
    ASSERT_GT(smpl, 0u);
    // A sample takes two bytes. 65536 and 66560 samples are 64 and 65 whole blocks, 70000 samples
    // and a byte stop inside the 69th block, 100 samples stop inside the first, and the last cut
    // leaves half a sample.
    const size_t cuts[] = {whole.size(), smpl + 2 * 65536, smpl + 2 * 70000 + 1, smpl + 2 * 66560, smpl + 2 * 100,
                           smpl + 1};
    for (size_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "cut " << cut);
        const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
        FontPtr fromMemory(kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size())));
        TempFile file(bytes);
        FontPtr fromFile(kiv_load_filename(file.path().c_str()));
        RecordingStream recorder{{bytes.data(), static_cast<uint32_t>(bytes.size()), 0}, {}};
        kiv_stream stream = {&recorder, RecordingStream::read, RecordingStream::skip};
        FontPtr fromStream(kiv_load(&stream));
        ASSERT_TRUE(fromMemory && fromFile && fromStream);
        for (uint32_t size : recorder.reads) EXPECT_LE(size, 2048u);
        // The region's end of 0xFFFFFF00 has been limited to the samples loaded, so it tells how
        // many there are.
        const uint32_t count = fromMemory->presets[0].regions[0].end;
        if (cut == whole.size()) {
            EXPECT_EQ(count, data.size());
        } else if (cut == smpl + 2 * 70000 + 1) {
            EXPECT_EQ(count, 70656u); // 69 blocks of 1024, the last zero-filled
        }
        for (const kiv *other : {fromFile.get(), fromStream.get()}) {
            ASSERT_EQ(other->presets[0].regions[0].end, count);
            // Compares one value more than count, so that the guard sample behind the last one is
            // covered too.
            EXPECT_EQ(std::memcmp(other->fontSamples, fromMemory->fontSamples, sizeof(float) * (count + 1)), 0);
        }
    }
}

// The size is signed, so negative values have to be refused before they can turn into huge
// unsigned ones. The last load uses the same bytes with their real size, which shows that the
// refusals came from the arguments and not from the data.
TEST(Stream, LoadMemoryRefusesNegativeSizesAndNullData) {
    const std::vector<uint8_t> bytes = sf2::write(sf2::simpleFont({1, 2, 3}));
    EXPECT_EQ(kiv_load_memory(bytes.data(), -1), nullptr);
    EXPECT_EQ(kiv_load_memory(bytes.data(), INT32_MIN), nullptr);
    EXPECT_EQ(kiv_load_memory(nullptr, 100), nullptr);
    EXPECT_EQ(kiv_load_memory(nullptr, 0), nullptr);
    EXPECT_EQ(kiv_load_memory(bytes.data(), 0), nullptr);
    FontPtr f(kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size())));
    EXPECT_NE(f, nullptr);
}

TEST(Stream, LoadedFontStartsWithTheDocumentedFields) {
    FontPtr f = kivtest::load(sf2::simpleFont({1, 2, 3}));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->voices, nullptr);
    EXPECT_EQ(f->channels, nullptr);
    EXPECT_EQ(f->outputSamples, nullptr);
    EXPECT_EQ(f->voiceNum, 0);
    EXPECT_EQ(f->maxVoiceNum, 0);
    EXPECT_EQ(f->outputSampleSize, 0);
    EXPECT_EQ(f->voicePlayIndex, 0u);
    EXPECT_EQ(f->outputmode, KIV_STEREO_INTERLEAVED);
    EXPECT_EQ(f->outSampleRate, 44100.0f);
    EXPECT_EQ(f->globalGainDB, 0.0f);
}

// In file order the presets are First and Second, both bank 1 number 7, then Other with bank 0
// number 9. Loading sorts by bank before number, so Other gets index 0 although 9 is above 7, and
// the two equal ones keep their file order at 1 and 2.
sf2::Font namedPresets() {
    sf2::Font font = sf2::simpleFont({1, 2, 3});
    font.presets[0].name = "First";
    font.presets[0].bank = 1;
    font.presets[0].preset = 7;
    sf2::Preset p = font.presets[0];
    p.name = "Second";
    font.presets.push_back(p); // same bank and number, later in the file
    p.name = "Other";
    p.bank = 0;
    p.preset = 9;
    font.presets.push_back(p);
    return font;
}

TEST(FontQuery, PresetIndexFindsTheFirstInTheFile) {
    FontPtr f = kivtest::load(namedPresets());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kiv_get_presetcount(f.get()), 3);
    EXPECT_EQ(kiv_get_presetindex(f.get(), 0, 9), 0);
    EXPECT_EQ(kiv_get_presetindex(f.get(), 1, 7), 1);
    EXPECT_STREQ(kiv_bank_get_presetname(f.get(), 1, 7), "First");
    EXPECT_STREQ(kiv_get_presetname(f.get(), 2), "Second");
    EXPECT_EQ(kiv_get_presetindex(f.get(), 1, 8), -1);
    EXPECT_EQ(kiv_bank_get_presetname(f.get(), 2, 7), nullptr);
}

// The rejected arguments have 65535 in their low 16 bits: -1, 65535 - 131072 = -65537 and 65535 +
// 65536 = 131071. A lookup that narrowed them before comparing would find the preset by mistake.
TEST(FontQuery, ArgumentsOutsideSixteenBitsNeverMatch) {
    sf2::Font font = sf2::simpleFont({1});
    font.presets[0].bank = 65535;
    font.presets[0].preset = 65535;
    FontPtr f = kivtest::load(font);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kiv_get_presetindex(f.get(), 65535, 65535), 0);
    EXPECT_EQ(kiv_get_presetindex(f.get(), -1, -1), -1);
    EXPECT_EQ(kiv_get_presetindex(f.get(), 65535 - 65536 * 2, 65535), -1);
    EXPECT_EQ(kiv_get_presetindex(f.get(), 65535, 65535 + 65536), -1);
}

TEST(FontQuery, PresetNameIndexBounds) {
    FontPtr f = kivtest::load(namedPresets());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kiv_get_presetname(f.get(), -1), nullptr);
    EXPECT_EQ(kiv_get_presetname(f.get(), 3), nullptr);
    EXPECT_EQ(kiv_get_presetname(f.get(), INT32_MIN), nullptr);
    EXPECT_STREQ(kiv_get_presetname(f.get(), 2), "Second");
    EXPECT_STREQ(kiv_get_presetname(f.get(), 0), "Other");
}

TEST(FontSettings, SetOutputStoresModeRateAndGain) {
    FontPtr f = kivtest::load(sf2::simpleFont({1}));
    ASSERT_NE(f, nullptr);
    const struct {
        int32_t rate;
        // Rates of zero or less fall back to 44100. 16777217 is 2^24 + 1, which a float cannot
        // hold, so it is stored as 16777216.
        float stored;
    } rates[] = {{0, 44100}, {-1, 44100}, {INT32_MIN, 44100}, {1, 1}, {22050, 22050}, {96000, 96000},
                 {16777217, 16777216}};
    for (auto r : rates) {
        kiv_set_output(f.get(), KIV_MONO, r.rate, -3.5f);
        EXPECT_EQ(f->outSampleRate, r.stored) << r.rate;
    }
    EXPECT_EQ(f->outputmode, KIV_MONO);
    EXPECT_EQ(f->globalGainDB, -3.5f);
    kiv_set_output(f.get(), 7, 48000, 2.0f); // stored unchecked
    EXPECT_EQ(f->outputmode, 7);
}

// The expected value is 20 x log10(gain), so 0.5 gives about -6.02 dB. Gains from 100000 on stop
// at 100 dB, so 1e9 does not give 180. Gains of zero or less give minus infinity, including -0.0,
// whose reciprocal has the opposite sign to that of 0.0.
TEST(FontSettings, SetVolumeTurnsGainIntoDecibels) {
    FontPtr f = kivtest::load(sf2::simpleFont({1}));
    ASSERT_NE(f, nullptr);
    const float inf = INFINITY;
    const struct {
        float gain, db;
    } cases[] = {
        {1.0f, 0.0f},
        {0.5f, -20.0f * std::log10(2.0f)},
        {2.0f, 20.0f * std::log10(2.0f)},
        {100000.0f, 100.0f}, // 1 / gain reaches the -100 dB floor
        {1e9f, 100.0f},
        {0.0f, -inf},
        {-0.0f, -inf},
        {-1.0f, -inf}, // a negative gain is silence, like 0
        {-1e-9f, -inf},
    };
    for (auto c : cases) {
        kiv_set_volume(f.get(), c.gain);
        EXPECT_FLOAT_EQ(f->globalGainDB, c.db) << c.gain;
    }
    kiv_set_volume(f.get(), 1.0f);
    EXPECT_EQ(f->globalGainDB, 0.0f);
    kiv_set_volume(f.get(), 0.5f);
    EXPECT_GT(f->globalGainDB, -6.03f);
    EXPECT_LT(f->globalGainDB, -6.0f);
}

TEST(FontClose, ReleasesWhatTheFontHolds) {
    kiv_close(nullptr);
    kiv *f = kiv_load_memory(nullptr, 0);
    EXPECT_EQ(f, nullptr);

    std::vector<uint8_t> bytes = sf2::write(sf2::simpleFont({1, 2}));
    f = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_NE(f, nullptr);
    // What the voice engine and the channel layer would have added; the leak
    // checker at exit proves that closing releases it all.
    f->voices = static_cast<kiv_voice *>(kiv_mem_alloc(4 * sizeof(kiv_voice)));
    f->voiceNum = 4;
    f->channels = static_cast<kiv_channels *>(kiv_mem_alloc(sizeof(kiv_channels)));
    // The channel array hangs off the kiv_channels record, so closing has to release it before the
    // record that holds the only pointer to it.
    f->channels->channels = static_cast<kiv_channel *>(kiv_mem_alloc(3 * sizeof(kiv_channel)));
    f->channels->channelNum = 3;
    f->outputSamples = static_cast<float *>(kiv_mem_alloc(256));
    f->outputSampleSize = 256;
    // The font is held by a raw pointer and not a FontPtr, because this test closes it itself and
    // a second close would release the same memory twice.
    kiv_close(f);
}

} // namespace
