// Loading real General MIDI fonts that nobody here made. The file's own
// structure is read independently by a small walker in this test, and every
// loaded region must point inside the sample data.
#include "base/kiv_base.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kivtest::FontPtr;

// Opens at the end so that the first position read is the file size, then goes back to read
// everything in one call. The path must name a readable file; callers skip their test when it is
// empty.
std::vector<uint8_t> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Reads a little-endian value; at + 3 must be inside b. The top byte is widened before its shift
// because a value of 0x80 or more would not fit a signed int. Bytes 10 27 00 00 in hex give 10000.
uint32_t u32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// The sizes of "phdr" and "smpl", found by walking the file's chunks.
struct FileFacts {
    uint32_t phdrBytes = 0, smplBytes = 0;
    bool found = false;
};

FileFacts factsOf(const std::vector<uint8_t> &b) {
    FileFacts facts;
    // The size test comes first, so the two comparisons read only bytes that exist. Any other kind
    // of file returns with found still false.
    if (b.size() < 12 || std::memcmp(&b[0], "RIFF", 4) != 0 || std::memcmp(&b[8], "sfbk", 4) != 0) return facts;
    bool phdr = false, smpl = false;
    // The first chunk follows the 12 bytes of RIFF tag, size and form type. Each chunk has an
    // 8-byte header, a tag and a size that does not count the header.
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = u32(b, at + 4);
        if (std::memcmp(&b[at], "LIST", 4) == 0) {
            const bool pdta = std::memcmp(&b[at + 8], "pdta", 4) == 0, sdta = std::memcmp(&b[at + 8], "sdta", 4) == 0;
            // The list type takes the first 4 bytes of the list's data, so its sub-chunks start at
            // at + 12, while the size counts from at + 8.
            for (size_t sub = at + 12; sub + 8 <= at + 8 + size;) {
                const uint32_t subSize = u32(b, sub + 4);
                if (pdta && std::memcmp(&b[sub], "phdr", 4) == 0) {
                    facts.phdrBytes = subSize;
                    phdr = true;
                }
                if (sdta && std::memcmp(&b[sub], "smpl", 4) == 0) {
                    facts.smplBytes = subSize;
                    smpl = true;
                }
                sub += 8 + subSize;
            }
        }
        at += 8 + size;
    }
    facts.found = phdr && smpl;
    return facts;
}

void expectSoundFont(const kiv *f, const FileFacts &facts) {
    // A phdr record is 38 bytes and the last one only ends the list, so 191 records, 7258 bytes,
    // mean 190 presets. A remainder would make the division below meaningless, hence the
    // assertion.
    ASSERT_EQ(facts.phdrBytes % 38, 0u);
    EXPECT_EQ(f->presetNum, static_cast<int32_t>(facts.phdrBytes / 38) - 1);
    // Samples are 16-bit in the file, two bytes each; the loaded array holds one float more than
    // this count.
    const uint32_t sampleCount = facts.smplBytes / 2;
    EXPECT_EQ(f->fontSamples[sampleCount], 0.0f); // the guard
    int64_t regions = 0;
    for (int32_t i = 0; i < f->presetNum; ++i) {
        const kiv_preset &p = f->presets[i];
        SCOPED_TRACE(testing::Message() << "preset " << p.bank << ":" << p.preset << " " << p.presetName);
        // The name field in the file is 20 bytes, so a longer string here would mean a lost
        // terminator.
        ASSERT_LT(std::strlen(p.presetName), 20u);
        EXPECT_GT(std::strlen(p.presetName), 0u);
        // Presets must be ordered by bank, then by number. Equal pairs are allowed, so a font with
        // duplicates still passes.
        if (i > 0) {
            const kiv_preset &q = f->presets[i - 1];
            EXPECT_TRUE(q.bank < p.bank || (q.bank == p.bank && q.preset <= p.preset));
        }
        // With duplicates the lookup may give an earlier preset of the same bank and number, but
        // not a later one.
        EXPECT_EQ(kiv_get_presetindex(f, p.bank, p.preset) <= i, true);
        for (int32_t r = 0; r < p.regionNum; ++r) {
            const kiv_region &g = p.regions[r];
            ++regions;
            EXPECT_LT(g.start, g.end) << r;
            // end is exclusive and may equal the sample count, whereas loopEnd must stay below it.
            EXPECT_LE(g.end, sampleCount) << r;
            EXPECT_LE(g.loopStart, sampleCount) << r;
            EXPECT_LT(g.loopEnd, sampleCount) << r;
            EXPECT_LE(g.loKey, g.hiKey) << r;
            EXPECT_LE(g.loVel, g.hiVel) << r;
            EXPECT_LE(g.hiKey, 127) << r;
            EXPECT_GT(g.sampleRate, 0u) << r;
            EXPECT_GE(g.rootKey, 0) << r;
            EXPECT_LE(g.rootKey, 127) << r;
            // The region holds converted values here: pan as a fraction, attenuation in decibels,
            // sustain as a level and envelope times in seconds, not the raw generator amounts.
            EXPECT_GE(g.pan, -0.5f) << r;
            EXPECT_LE(g.pan, 0.5f) << r;
            EXPECT_GE(g.initialAttenuation, 0.0f) << r;
            EXPECT_LE(g.initialAttenuation, 144.0f) << r;
            EXPECT_GE(g.ampEnv.sustain, 0.0f) << r;
            EXPECT_LE(g.ampEnv.sustain, 1.0f) << r;
            EXPECT_GE(g.ampEnv.attack, 0.0f) << r;
            EXPECT_GE(g.ampEnv.release, 0.0f) << r;
        }
    }
    EXPECT_GT(regions, f->presetNum); // every GM preset has at least one region, most several
}

TEST(RealFonts, FluidR3LoadsWithEveryRegionInsideTheSamples) {
    const std::string path = kivtest::fluidR3Path();
    if (path.empty()) GTEST_SKIP() << "FluidR3_GM.sf2 is not installed";
    // These facts come from the raw bytes and not from the loader, so a loader that drops presets
    // or samples cannot agree with itself.
    const FileFacts facts = factsOf(readFile(path));
    ASSERT_TRUE(facts.found);
    FontPtr f(kiv_load_filename(path.c_str()));
    ASSERT_NE(f, nullptr);
    expectSoundFont(f.get(), facts);
    EXPECT_GE(f->presetNum, 128);
    EXPECT_NE(kiv_bank_get_presetname(f.get(), 0, 0), nullptr);
    EXPECT_GE(kiv_get_presetindex(f.get(), 0, 0), 0);
    // Bank 128 holds the drum kits, apart from the melodic programs in bank 0.
    EXPECT_GE(kiv_get_presetindex(f.get(), 128, 0), 0);
    int drums = 0;
    for (int32_t i = 0; i < f->presetNum; ++i) drums += f->presets[i].bank == 128;
    EXPECT_GT(drums, 0);
    for (int program = 0; program < 128; ++program) EXPECT_GE(kiv_get_presetindex(f.get(), 0, program), 0) << program;
    EXPECT_EQ(f->presets[0].bank, 0);
    EXPECT_EQ(f->presets[0].preset, 0);
    EXPECT_GT(f->presets[0].regionNum, 0);
}

TEST(RealFonts, TimGM6mbLoadsTheSameFromFileAndMemory) {
    const std::string path = kivtest::timGm6mbPath();
    if (path.empty()) GTEST_SKIP() << "TimGM6mb.sf2 is not installed";
    const std::vector<uint8_t> bytes = readFile(path);
    const FileFacts facts = factsOf(bytes);
    ASSERT_TRUE(facts.found);
    FontPtr fromFile(kiv_load_filename(path.c_str()));
    FontPtr fromMemory = kivtest::load(bytes);
    ASSERT_NE(fromFile, nullptr);
    ASSERT_NE(fromMemory, nullptr);
    expectSoundFont(fromFile.get(), facts);
    EXPECT_GE(kiv_get_presetindex(fromFile.get(), 0, 0), 0);

    // The counts must match before the loop, which uses one index for both fonts.
    ASSERT_EQ(fromFile->presetNum, fromMemory->presetNum);
    for (int32_t i = 0; i < fromFile->presetNum; ++i) {
        const kiv_preset &a = fromFile->presets[i], &b = fromMemory->presets[i];
        EXPECT_STREQ(a.presetName, b.presetName);
        ASSERT_EQ(a.regionNum, b.regionNum);
        // A preset without regions may have a null pointer, which memcmp must not be given even
        // for zero bytes.
        if (a.regionNum) {
            EXPECT_EQ(std::memcmp(a.regions, b.regions, sizeof(kiv_region) * a.regionNum), 0) << i;
        }
    }
    const size_t samples = facts.smplBytes / 2;
    // The extra element takes the guard after the last sample into the comparison.
    EXPECT_EQ(std::memcmp(fromFile->fontSamples, fromMemory->fontSamples, sizeof(float) * (samples + 1)), 0);
}

} // namespace
