// The RIFF walk of the loader: the chunk reader, which chunks are loaded,
// skipped or fatal, the hydra records, the sample conversion, the preset
// order, and what damaged, truncated or lying files give.
#include "loading/loader.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivtest::FontPtr;

// ---- The chunk reader ----------------------------------------------------------

struct ByteStream {
    // The stream points at state, and state points into bytes, so a ByteStream must stay where it
    // was made: a copy would still read through the original's state.
    std::vector<uint8_t> bytes;
    kiv_stream_memory state;
    kiv_stream stream;

    explicit ByteStream(std::vector<uint8_t> b) : bytes(std::move(b)) {
        state = {bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
        stream = {&state, kiv_stream_memory_read, kiv_stream_memory_skip};
    }
};

// Builds just a chunk header, with the size in little-endian order: 0x1234 becomes 34 12 00 00.
// The size is a bare claim, since no data is appended, and a type is added only for lists.
std::vector<uint8_t> header(const char id[4], uint32_t size, const char *type = nullptr) {
    std::vector<uint8_t> b(id, id + 4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(size >> (8 * i)));
    if (type) b.insert(b.end(), type, type + 4);
    return b;
}

// The accepted range is 0x21 to 0x79 with both ends included, so space (0x20) and 'z' (0x7A) lie
// just outside. The bytes 0x80 and 0xFF must fail whether char is signed or not.
TEST(RiffChunk, FirstIdByteMustLieBetweenBangAndY) {
    const struct {
        char first;
        bool accepted;
    } cases[] = {{'!', true}, {'y', true}, {'a', true}, {'S', true}, {'0', true}, {'z', false},
                 {' ', false}, {'\0', false}, {'\x1f', false}, {'{', false}, {'\x7f', false},
                 {'\x80', false}, {'\xff', false}};
    for (auto c : cases) {
        char id[4] = {c.first, 'a', 'b', 'c'};
        ByteStream s(header(id, 0));
        kiv_riffchunk chunk;
        EXPECT_EQ(kiv_riffchunk_read(nullptr, &chunk, &s.stream), c.accepted) << int(uint8_t(c.first));
    }
    // Only the first byte is tested.
    ByteStream s(header("a\x01\xff ", 3));
    kiv_riffchunk chunk;
    ASSERT_TRUE(kiv_riffchunk_read(nullptr, &chunk, &s.stream));
    EXPECT_EQ(std::memcmp(chunk.id, "a\x01\xff ", 4), 0);
    EXPECT_EQ(chunk.size, 3u);
}

// A chunk costs its parent 8 bytes of header plus its size, so 12 fits exactly into 20 and 13 does
// not. 0xFFFFFFF8 + 8 wraps to 0 in 32 bits and must still be refused, while 0xFFFFFFF7 + 8
// exactly fills a parent of 0xFFFFFFFF.
TEST(RiffChunk, ChunkMustFitItsParent) {
    const struct {
        uint32_t parentSize, chunkSize;
        bool accepted;
        uint32_t parentAfter;
    } cases[] = {
        {20, 12, true, 0},       {20, 13, false, 20},          {100, 0, true, 92},
        {7, 0, false, 7},        {8, 0, true, 0},              {20, 0xFFFFFFFFu, false, 20},
        {20, 0xFFFFFFF8u, false, 20}, {0xFFFFFFFFu, 0xFFFFFFF7u, true, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.chunkSize);
        ByteStream s(header("data", c.chunkSize));
        kiv_riffchunk parent = {{'L', 'I', 'S', 'T'}, c.parentSize}, chunk;
        EXPECT_EQ(kiv_riffchunk_read(&parent, &chunk, &s.stream), c.accepted);
        // A refused chunk must leave the parent's size untouched; an accepted one has taken its
        // bytes off already.
        EXPECT_EQ(parent.size, c.parentAfter);
    }
}

TEST(RiffChunk, ListsReadTheirTypeAndRiffStaysAtTheTop) {
    {
        // The type takes the place of the id, and its 4 bytes come off the size: 20 becomes 16.
        // The parent pays for the whole list, 100 - 8 - 20 = 72.
        ByteStream s(header("LIST", 20, "pdta"));
        kiv_riffchunk parent = {{'R', 'I', 'F', 'F'}, 100}, chunk;
        ASSERT_TRUE(kiv_riffchunk_read(&parent, &chunk, &s.stream));
        EXPECT_EQ(std::memcmp(chunk.id, "pdta", 4), 0);
        EXPECT_EQ(chunk.size, 16u);
        EXPECT_EQ(parent.size, 72u);
    }
    {
        ByteStream s(header("RIFF", 20, "sfbk"));
        kiv_riffchunk chunk;
        ASSERT_TRUE(kiv_riffchunk_read(nullptr, &chunk, &s.stream));
        EXPECT_EQ(std::memcmp(chunk.id, "sfbk", 4), 0);
        EXPECT_EQ(chunk.size, 16u);
    }
    {
        // The same header that was accepted at the top is refused once there is a parent.
        ByteStream s(header("RIFF", 20, "sfbk"));
        kiv_riffchunk parent = {{'R', 'I', 'F', 'F'}, 100}, chunk;
        EXPECT_FALSE(kiv_riffchunk_read(&parent, &chunk, &s.stream));
    }
    {
        // The list type must pass the same first-byte test as an id, and 'z' does not.
        ByteStream s(header("LIST", 20, "zdta"));
        kiv_riffchunk chunk;
        EXPECT_FALSE(kiv_riffchunk_read(nullptr, &chunk, &s.stream));
    }
    {
        ByteStream s(header("LIST", 20)); // the type never arrives
        kiv_riffchunk chunk;
        EXPECT_FALSE(kiv_riffchunk_read(nullptr, &chunk, &s.stream));
    }
    {
        // A list too small for its own type holds nothing.
        ByteStream s(header("LIST", 2, "INFO"));
        kiv_riffchunk chunk;
        ASSERT_TRUE(kiv_riffchunk_read(nullptr, &chunk, &s.stream));
        // The size must stop at 0, since 2 - 4 would wrap to nearly 4 GiB.
        EXPECT_EQ(chunk.size, 0u);
    }
}

TEST(RiffChunk, AHeaderThatDoesNotArriveFails) {
    kiv_riffchunk chunk;
    ByteStream empty({});
    EXPECT_FALSE(kiv_riffchunk_read(nullptr, &chunk, &empty.stream));
    // A size field of which no byte arrives is a failure, unlike the partial one below.
    ByteStream idOnly({'d', 'a', 't', 'a'});
    EXPECT_FALSE(kiv_riffchunk_read(nullptr, &chunk, &idOnly.stream));
    // A short size read is not detected; the missing bytes are zero.
    ByteStream shortSize({'d', 'a', 't', 'a', 0x34, 0x12});
    ASSERT_TRUE(kiv_riffchunk_read(nullptr, &chunk, &shortSize.stream));
    EXPECT_EQ(chunk.size, 0x1234u);
}

// ---- Hydra records ------------------------------------------------------------

TEST(RiffHydra, RecordsReadLittleEndianFieldsInDiskOrder) {
    // A header record has 46 bytes: a 20-byte name, five 32-bit fields, two single bytes and two
    // 16-bit fields. Most fields get bytes that differ from each other, so a wrong byte order or
    // offset shows.
    std::vector<uint8_t> shdr(46);
    std::memcpy(shdr.data(), "sample-name", 11);
    sf2::putU32(shdr, 20, 0x01020304u);
    sf2::putU32(shdr, 24, 0x05060708u);
    sf2::putU32(shdr, 28, 0x090A0B0Cu);
    sf2::putU32(shdr, 32, 0xFFFFFFFEu);
    sf2::putU32(shdr, 36, 48000);
    // Above 127 on purpose: the pitch is unsigned and 200 would read as -56 otherwise, while the
    // correction in the next byte is signed.
    shdr[40] = 200;
    shdr[41] = 0xFB; // -5
    sf2::putU16(shdr, 42, 0xBEEF);
    sf2::putU16(shdr, 44, 0x8001);
    ByteStream s(shdr);
    kiv_hydra_shdr h;
    kiv_hydra_read_shdr(&h, &s.stream);
    EXPECT_STREQ(h.achSampleName, "sample-name");
    EXPECT_EQ(h.dwStart, 0x01020304u);
    EXPECT_EQ(h.dwEnd, 0x05060708u);
    EXPECT_EQ(h.dwStartloop, 0x090A0B0Cu);
    EXPECT_EQ(h.dwEndloop, 0xFFFFFFFEu);
    EXPECT_EQ(h.dwSampleRate, 48000u);
    EXPECT_EQ(h.byOriginalPitch, 200);
    EXPECT_EQ(h.chPitchCorrection, -5);
    EXPECT_EQ(h.wSampleLink, 0xBEEF);
    EXPECT_EQ(h.sfSampleType, 0x8001);

    // Ten bytes of a modulator are followed by four of a generator in one stream. The second read
    // comes out right only if the first took exactly ten.
    ByteStream m({1, 0, 2, 0, 0x00, 0x80, 3, 0, 4, 0, 0x2B, 0x00, 0x24, 0x30});
    kiv_hydra_pmod mod;
    kiv_hydra_read_pmod(&mod, &m.stream);
    EXPECT_EQ(mod.sfModSrcOper, 1);
    EXPECT_EQ(mod.sfModDestOper, 2);
    EXPECT_EQ(mod.modAmount, -32768);
    EXPECT_EQ(mod.sfModAmtSrcOper, 3);
    EXPECT_EQ(mod.sfModTransOper, 4);
    kiv_hydra_pgen gen;
    kiv_hydra_read_pgen(&gen, &m.stream); // keyRange 36..48
    EXPECT_EQ(gen.sfGenOper, 43);
    EXPECT_EQ(gen.genAmount.range.byLo, 36);
    EXPECT_EQ(gen.genAmount.range.byHi, 48);
    // The amount is one 16-bit value seen in two ways: the low byte 0x24 is the range's lower end,
    // 36, and the high byte 0x30 is its upper end, 48.
    EXPECT_EQ(gen.genAmount.wAmount, 0x3024);
}

TEST(RiffHydra, FieldsTheStreamDoesNotDeliverAreZero) {
    std::vector<uint8_t> bytes(38, 0xFF);
    // 20 bytes of name, 2 of wPreset and 1 of wBank make 23.
    bytes.resize(23); // the name, wPreset, and one byte of wBank
    ByteStream s(bytes);
    kiv_hydra_phdr h;
    // Filled with a pattern first, so that a zero below was really written by the reader and not
    // merely left over.
    std::memset(&h, 0x5A, sizeof h);
    kiv_hydra_read_phdr(&h, &s.stream);
    EXPECT_EQ(h.wPreset, 0xFFFF);
    // Only the low byte arrived, so the high byte counts as 0.
    EXPECT_EQ(h.wBank, 0x00FF);
    EXPECT_EQ(h.wPresetBagNdx, 0);
    EXPECT_EQ(h.dwLibrary, 0u);
    EXPECT_EQ(h.dwMorphology, 0u);
}

// ---- Which files load --------------------------------------------------------

sf2::Font oneRegionFont() { return sf2::simpleFont({100, -200, 300}); }

FontPtr loadTree(const sf2::Chunk &tree) { return kivtest::load(sf2::serialize(tree)); }

sf2::Chunk &pdtaOf(sf2::Chunk &tree) { return *tree.find("pdta"); }

// One case of a table: apply changes a freshly built tree in place. The tables differ in what they
// expect: kFatal a null font, kHarmless and kOddChunks a font that loads as if nothing had been
// changed.
struct Damage {
    const char *what;
    void (*apply)(sf2::Chunk &tree);
};

// A font needs the sfbk form, each of the nine hydra chunks and smpl, each in its own list and
// with a size that is a whole number of records. Every case breaks one of these conditions.
const Damage kFatal[] = {
    {"form WAVE", [](sf2::Chunk &t) { t.type = "WAVE"; }},
    {"LIST instead of RIFF, type INFO", [](sf2::Chunk &t) {
         t.id = "LIST";
         t.type = "INFO";
     }},
    {"no phdr", [](sf2::Chunk &t) { t.remove("phdr"); }},
    {"no pbag", [](sf2::Chunk &t) { t.remove("pbag"); }},
    {"no pmod", [](sf2::Chunk &t) { t.remove("pmod"); }},
    {"no pgen", [](sf2::Chunk &t) { t.remove("pgen"); }},
    {"no inst", [](sf2::Chunk &t) { t.remove("inst"); }},
    {"no ibag", [](sf2::Chunk &t) { t.remove("ibag"); }},
    {"no imod", [](sf2::Chunk &t) { t.remove("imod"); }},
    {"no igen", [](sf2::Chunk &t) { t.remove("igen"); }},
    {"no shdr", [](sf2::Chunk &t) { t.remove("shdr"); }},
    {"no smpl", [](sf2::Chunk &t) { t.remove("smpl"); }},
    {"pgen of 6 bytes", [](sf2::Chunk &t) { t.find("pgen")->data.resize(6); }},
    {"shdr of 47 bytes", [](sf2::Chunk &t) { t.find("shdr")->data.push_back(0); }},
    {"phdr in sdta", [](sf2::Chunk &t) {
         // Moved rather than removed: the chunk is intact, but a hydra chunk counts only inside
         // pdta, as smpl counts only inside sdta.
         sf2::Chunk phdr = *t.remove("phdr");
         t.find("sdta")->children.push_back(phdr);
     }},
    {"smpl in pdta", [](sf2::Chunk &t) {
         sf2::Chunk smpl = *t.remove("smpl");
         t.find("pdta")->children.push_back(smpl);
     }},
    {"phdr of 0 bytes", [](sf2::Chunk &t) { t.find("phdr")->data.clear(); }},
    {"a z chunk ends pdta before phdr", [](sf2::Chunk &t) {
         // An id starting with 'z' fails the first-byte test, and that ends the walk through the
         // list. At the front it hides the whole hydra; kHarmless has the same chunk at the back,
         // where nothing is left to lose.
         sf2::Chunk z;
         z.id = "zzzz";
         auto &kids = t.find("pdta")->children;
         kids.insert(kids.begin(), z);
     }},
    {"pdta list type misspelt", [](sf2::Chunk &t) { t.find("pdta")->type = "PDTA"; }},
    {"pdta nested in INFO", [](sf2::Chunk &t) {
         // Lists of other types are skipped whole, so a pdta inside one is never seen.
         sf2::Chunk pdta = *t.remove("pdta");
         t.find("INFO")->children.push_back(pdta);
     }},
};

TEST(RiffLoad, DamagedFontsGiveNull) {
    for (const Damage &d : kFatal) {
        SCOPED_TRACE(d.what);
        sf2::Chunk tree = sf2::build(oneRegionFont());
        d.apply(tree);
        EXPECT_EQ(loadTree(tree), nullptr);
    }
}

// Each case must give the same preset, region and samples as the unchanged font. Several repeat a
// fatal case in a form that leaves a complete font, such as a malformed pgen with a good one after
// it.
const Damage kHarmless[] = {
    {"as built", [](sf2::Chunk &) {}},
    {"pdta before sdta", [](sf2::Chunk &t) {
         // The hydra is now read before any sample, yet the region's end must come out the same.
         sf2::Chunk sdta = *t.remove("sdta");
         t.children.push_back(sdta);
     }},
    {"no INFO", [](sf2::Chunk &t) { t.remove("INFO"); }},
    {"unknown top-level chunk and list", [](sf2::Chunk &t) {
         sf2::Chunk junk;
         junk.id = "junk";
         junk.data = {1, 2, 3};
         sf2::Chunk other;
         other.id = "LIST";
         other.type = "abcd";
         other.children.push_back(junk);
         // The unknown list goes to the front and the loose chunk lands behind the original first
         // child. Both hold odd data without a pad byte, so the walk must find the next header
         // right after it.
         t.children.insert(t.children.begin(), other);
         t.children.insert(t.children.begin() + 2, junk);
     }},
    {"sm24 in sdta and an unknown pdta chunk", [](sf2::Chunk &t) {
         sf2::Chunk sm24;
         sm24.id = "sm24";
         sm24.data = {9, 9, 9};
         t.find("sdta")->children.insert(t.find("sdta")->children.begin(), sm24);
         sf2::Chunk odd;
         odd.id = "abcd";
         odd.data = {1};
         t.find("pdta")->children.insert(t.find("pdta")->children.begin() + 3, odd);
     }},
    {"a malformed pgen before the real one", [](sf2::Chunk &t) {
         // Six bytes are no whole number of 4-byte records. The chunk is passed over, and the walk
         // still has to step across its data to reach phdr.
         sf2::Chunk bad;
         bad.id = "pgen";
         bad.data = {1, 2, 3, 4, 5, 6};
         t.find("pdta")->children.insert(t.find("pdta")->children.begin(), bad);
     }},
    {"a z chunk after the hydra", [](sf2::Chunk &t) {
         sf2::Chunk z;
         z.id = "zzzz";
         t.find("pdta")->children.push_back(z);
     }},
    {"shuffled hydra", [](sf2::Chunk &t) { std::reverse(pdtaOf(t).children.begin(), pdtaOf(t).children.end()); }},
};

TEST(RiffLoad, SkippedChunksAndOrderDoNotMatter) {
    for (const Damage &d : kHarmless) {
        SCOPED_TRACE(d.what);
        sf2::Chunk tree = sf2::build(oneRegionFont());
        d.apply(tree);
        FontPtr f = loadTree(tree);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->presetNum, 1);
        ASSERT_EQ(f->presets[0].regionNum, 1);
        EXPECT_EQ(f->fontSamples[1], static_cast<float>(-200 / 32767.0));
        // The sample's end is 3, and a region's end is one past it.
        EXPECT_EQ(f->presets[0].regions[0].end, 4u);
    }
}

TEST(RiffLoad, ALaterChunkOfAKindReplacesTheEarlier) {
    sf2::Font other = oneRegionFont();
    other.presets[0].name = "Replacement";
    other.presets[0].bank = 3;
    // 60 samples against the 49 of the first font, all at full scale, so the two can be told apart
    // by length as well as by value.
    other.sampleData.assign(60, 32767);
    sf2::Chunk tree = sf2::build(oneRegionFont());
    sf2::Chunk otherTree = sf2::build(other);
    // Only phdr and smpl come from the second font. The remaining hydra chunks are those of the
    // first, which works because both fonts have the same zone layout.
    pdtaOf(tree).children.push_back(*otherTree.find("phdr"));
    tree.find("sdta")->children.push_back(*otherTree.find("smpl"));
    FontPtr f = loadTree(tree);
    ASSERT_NE(f, nullptr);
    // Still one preset: the second phdr replaces the first and isn't appended to it.
    ASSERT_EQ(f->presetNum, 1);
    EXPECT_STREQ(f->presets[0].presetName, "Replacement");
    EXPECT_EQ(f->presets[0].bank, 3);
    EXPECT_EQ(f->fontSamples[0], 1.0f);
    EXPECT_EQ(f->fontSamples[59], 1.0f);
    EXPECT_EQ(f->fontSamples[60], 0.0f); // the guard behind the 60 samples
}

// ---- Samples -------------------------------------------------------------------

// A font whose one region ends at fontSampleCount: its sample claims to end
// beyond any data.
sf2::Font fontOverSamples(const std::vector<int16_t> &data) {
    sf2::Font font = sf2::simpleFont({});
    font.sampleData = data;
    // An end this large is cut down to the number of loaded samples, which no other field shown
    // here gives. loadedSampleCount relies on it.
    font.samples[0].end = 0xFFFFFF00u;
    return font;
}

// Gives the sample count only for fonts made by fontOverSamples, whose region reaches to the end
// of the samples. For others it is just the end of one region.
uint32_t loadedSampleCount(const kiv *f) { return f->presets[0].regions[0].end; }

TEST(RiffSamples, SixteenBitValuesBecomeFloatsNearestToVOver32767) {
    const std::vector<int16_t> values = {32767, 0, -32768, 1, -1, 16384, -32767, 12345};
    FontPtr f = kivtest::load(fontOverSamples(values));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(loadedSampleCount(f.get()), values.size());
    EXPECT_EQ(f->fontSamples[0], 1.0f);
    EXPECT_EQ(f->fontSamples[1], 0.0f);
    EXPECT_EQ(f->fontSamples[2], static_cast<float>(-32768.0 / 32767.0));
    // The divisor is 32767, so the lowest value falls slightly below -1 and is not clamped.
    EXPECT_LT(f->fontSamples[2], -1.0f);
    EXPECT_EQ(f->fontSamples[6], -1.0f);
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(f->fontSamples[i], static_cast<float>(values[i] / 32767.0)) << i;
    EXPECT_EQ(f->fontSamples[values.size()], 0.0f); // zero guard
}

TEST(RiffSamples, MultiplicationGivesTheFloatOfTheDivisionForEveryValue) {
    int differing = 0;
    for (int v = -32768; v <= 32767; ++v) {
        const float byDivision = static_cast<float>(static_cast<double>(v) / 32767.0);
        const float converted = kiv_sample_to_float(static_cast<int16_t>(v));
        // Comparing bits is stricter than ==, which would let a negative zero pass for a positive
        // one.
        if (std::memcmp(&byDivision, &converted, sizeof(float)) != 0) ++differing;
    }
    EXPECT_EQ(differing, 0);
}

TEST(RiffSamples, ConversionCrossesBlockBoundaries) {
    std::vector<int16_t> values(2500);
    // The sum wraps in 16 bits, so the values jump about and a sample taken from the wrong place
    // gives a wrong number.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i * 37 - 40000);
    FontPtr f = kivtest::load(fontOverSamples(values));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(loadedSampleCount(f.get()), 2500u);
    // Blocks hold 1024 samples. The indices are the first and last of the data and both sides of
    // each boundary; the last block is only partly filled, with 452.
    for (size_t i : {size_t{0}, size_t{1023}, size_t{1024}, size_t{2047}, size_t{2048}, size_t{2499}})
        EXPECT_EQ(f->fontSamples[i], static_cast<float>(values[i] / 32767.0)) << i;
    EXPECT_EQ(f->fontSamples[2500], 0.0f);
}

TEST(RiffSamples, OddSizedSmplDropsTheLastByteAndTheWalkGoesOn) {
    sf2::Chunk tree = sf2::build(fontOverSamples({}));
    // Five bytes make two samples.
    tree.find("smpl")->data = {0xFF, 0x7F, 0x00, 0x80, 0x55}; // 32767, -32768, one stray byte
    FontPtr f = loadTree(tree); // pdta follows sdta, so the walk must land on its header
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(loadedSampleCount(f.get()), 2u);
    EXPECT_EQ(f->fontSamples[0], 1.0f);
    EXPECT_EQ(f->fontSamples[1], static_cast<float>(-32768.0 / 32767.0));
    EXPECT_EQ(f->fontSamples[2], 0.0f);
}

// Unlike a missing smpl, an empty one doesn't fail the load. The region's end is then cut down to
// 0.
TEST(RiffSamples, EmptySmplStillCounts) {
    FontPtr f = kivtest::load(fontOverSamples({}));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(loadedSampleCount(f.get()), 0u);
    EXPECT_EQ(f->fontSamples[0], 0.0f); // only the guard
}

// ---- Presets -------------------------------------------------------------------

sf2::Preset preset(const std::string &name, uint16_t bank, uint16_t number) {
    sf2::Preset p;
    p.name = name;
    p.bank = bank;
    p.preset = number;
    return p;
}

TEST(RiffPresets, StableSortByBankThenNumber) {
    sf2::Font font;
    // "a" and "d" share bank 0 and number 5, so only a stable sort keeps them in file order. The
    // bank outranks the number, which puts "e" (1, 65535) before "b" (128, 0). Bank 65535 must
    // compare as unsigned to come last.
    font.presets = {preset("a", 0, 5), preset("b", 128, 0), preset("c", 0, 0), preset("d", 0, 5),
                    preset("e", 1, 65535), preset("f", 65535, 0)};
    FontPtr f = kivtest::load(font);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->presetNum, 6);
    const char *order[] = {"c", "a", "d", "e", "b", "f"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(f->presets[i].presetName, order[i]) << i;
    EXPECT_EQ(f->presets[0].bank, 0);
    EXPECT_EQ(f->presets[0].preset, 0);
    EXPECT_EQ(f->presets[3].bank, 1);
    EXPECT_EQ(f->presets[3].preset, 65535);
    EXPECT_EQ(f->presets[5].bank, 65535);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(f->presets[i].regionNum, 0);
        EXPECT_EQ(f->presets[i].regions, nullptr);
    }
}

TEST(RiffPresets, NamesKeepNineteenBytes) {
    sf2::Font font;
    // The first name fills all 20 bytes of its field and must lose its last letter to the
    // terminator. The second needs the explicit length 5, or the string would stop at the zero
    // inside it.
    font.presets = {preset("ABCDEFGHIJKLMNOPQRST", 0, 0), preset(std::string("ab\0cd", 5), 0, 1)};
    FontPtr f = kivtest::load(font);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->presets[0].presetName, "ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(f->presets[0].presetName[19], '\0');
    EXPECT_STREQ(f->presets[1].presetName, "ab");
    EXPECT_EQ(f->presets[1].presetName[3], 'c'); // the bytes are copied as they stand
}

TEST(RiffPresets, TerminalHeaderAloneGivesNoPresets) {
    FontPtr f = kivtest::load(sf2::Font{});
    ASSERT_NE(f, nullptr);
    // The terminal record is not counted, and lookups in the empty font give null and -1.
    EXPECT_EQ(f->presetNum, 0);
    EXPECT_EQ(kiv_get_presetname(f.get(), 0), nullptr);
    EXPECT_EQ(kiv_get_presetindex(f.get(), 0, 0), -1);
}

// ---- Truncated and lying streams ---------------------------------------------

size_t dataOffset(const std::vector<uint8_t> &bytes, const char id[4]) {
    // Looks for the four bytes anywhere and takes the first match, then steps over id and size.
    // Given a list type, it finds the type itself, so the result lies 8 bytes past the start of
    // the type.
    for (size_t i = 0; i + 8 <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], id, 4) == 0) return i + 8;
    ADD_FAILURE() << "no chunk " << id;
    return bytes.size();
}

// The rate, root key, loop and pitch correction of the second sample are all set to nonzero
// values, so each zero found below comes from the missing bytes.
TEST(RiffTruncated, RecordFieldsThatNeverArriveAreZero) {
    sf2::Font font = sf2::simpleFont({1, 2, 3});
    font.addSample("second", {4, 5, 6, 7}, 22050, 72, std::make_pair(1u, 3u));
    font.samples[1].pitchCorrection = -5;
    // The last generator of the zone is its sampleID; it is redirected to the sample whose header
    // gets cut.
    font.instruments[0].zones[0].gens.back() = sf2::Gen(sf2::sampleID, 1);
    std::vector<uint8_t> bytes = sf2::write(font); // shdr is the last chunk of the file
    const size_t shdr = dataOffset(bytes, "shdr");
    // 46 bytes for the first header, then 20 of name and 4 of dwStart.
    bytes.resize(shdr + 46 + 24); // the second header up to its dwStart
    FontPtr f = kivtest::load(bytes);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->presets[0].regionNum, 1);
    const kiv_region &r = f->presets[0].regions[0];
    EXPECT_EQ(r.start, 49u);          // dwStart arrived: 3 samples and 46 zeros before it
    EXPECT_EQ(r.end, 49u + 4u + 46u); // dwEnd 0: the end of the samples
    EXPECT_EQ(r.loopStart, 0u);
    EXPECT_EQ(r.loopEnd, 0u); // dwEndloop 0: nothing subtracted
    EXPECT_EQ(r.sampleRate, 0u);
    EXPECT_EQ(r.rootKey, 0);
    EXPECT_EQ(r.fineTune, 0);
}

TEST(RiffTruncated, SamplesThatNeverArriveAreZero) {
    std::vector<int16_t> values(3000, 1000);
    sf2::Chunk tree = sf2::build(fontOverSamples(values));
    // Moved to the end so that cutting the file costs samples only and leaves the hydra whole.
    sf2::Chunk sdta = *tree.remove("sdta");
    tree.children.push_back(sdta); // smpl is now the last chunk of the file
    std::vector<uint8_t> bytes = sf2::serialize(tree);
    const size_t smpl = dataOffset(bytes, "smpl");
    bytes.resize(smpl + 2 * 1500 + 1); // 1500 samples and the low byte of the next
    // The low byte of sample 1500. Its high byte is missing and counts as 0, so the sample reads
    // as 7.
    bytes.back() = 0x07;
    FontPtr f = kivtest::load(bytes);
    ASSERT_NE(f, nullptr);
    // The block that arrived in part is kept, zero-filled; the next delivers nothing.
    ASSERT_EQ(loadedSampleCount(f.get()), 2048u);
    EXPECT_EQ(f->fontSamples[1499], static_cast<float>(1000 / 32767.0));
    EXPECT_EQ(f->fontSamples[1500], static_cast<float>(7 / 32767.0));
    EXPECT_EQ(f->fontSamples[1501], 0.0f);
    EXPECT_EQ(f->fontSamples[2047], 0.0f);
    EXPECT_EQ(f->fontSamples[2048], 0.0f);
}

long peakResidentKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives this in KiB. It is the highest value so far and never falls, so tests take the
    // difference between two readings.
    return usage.ru_maxrss;
}

// Memory must follow the bytes that arrive, not the size that a header claims, or a file of under
// 1000 bytes could ask for gigabytes.
TEST(RiffLying, HugeSmplSizeCostsOnlyWhatArrives) {
    sf2::Chunk tree = sf2::build(fontOverSamples({5, 6, 7}));
    sf2::Chunk sdta = *tree.remove("sdta");
    // The claimed smpl data plus 4 bytes of list type and 8 of chunk header. The enclosing sizes
    // must grow along with it, because a chunk that doesn't fit its parent is refused before any
    // data is read.
    sdta.sizeOverride = 0x80000000u + 12;
    sdta.children[0].sizeOverride = 0x80000000u; // 1 Gi samples claimed, 3 there
    // The lying chunk has to come last, since anything after it would be taken for its data.
    tree.children.push_back(sdta);
    tree.sizeOverride = 0xFFFFFFF0u;
    const std::vector<uint8_t> bytes = sf2::serialize(tree);
    ASSERT_LT(bytes.size(), 1000u);
    const long before = peakResidentKiB();
    FontPtr f = kivtest::load(bytes);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(loadedSampleCount(f.get()), 1024u); // one zero-filled block
    EXPECT_EQ(f->fontSamples[2], static_cast<float>(7 / 32767.0));
    EXPECT_LT(peakResidentKiB() - before, 256 * 1024); // not gigabytes
}

TEST(RiffLying, HugeHydraSizeCostsOnlyWhatArrives) {
    sf2::Chunk tree = sf2::build(oneRegionFont());
    sf2::Chunk pdta = *tree.remove("pdta");
    sf2::Chunk pgen = *pdta.remove("pgen");
    // At 4 bytes a generator, this claims 0x10000000 records.
    pgen.sizeOverride = 0x40000000u; // 256 Mi generators claimed, 2 there
    // Put last in pdta, and pdta last in the file, so that the false size swallows no other chunk.
    pdta.children.push_back(pgen);
    pdta.sizeOverride = 0x7FFFFFF0u;
    tree.children.push_back(pdta);
    tree.sizeOverride = 0xFFFFFFF0u;
    const long before = peakResidentKiB();
    FontPtr f = loadTree(tree);
    ASSERT_NE(f, nullptr);
    // The two records that did arrive are enough for the font's one region.
    EXPECT_EQ(f->presets[0].regionNum, 1);
    EXPECT_LT(peakResidentKiB() - before, 256 * 1024);
}

// ---- Pad bytes -----------------------------------------------------------------

sf2::Chunk leafChunk(const char *id, std::vector<uint8_t> data, std::optional<uint32_t> size = std::nullopt) {
    // When size is given, the header declares it in place of the data's real length, while the
    // data is still written in full.
    sf2::Chunk c;
    c.id = id;
    c.data = std::move(data);
    c.sizeOverride = size;
    return c;
}

// "sm24" holds one byte per sample, so a 24-bit font of an odd sample count
// has an odd chunk there, and a pad byte after it. The samples played are
// the 16-bit words of "smpl", v / 32767: the low bytes are passed over.
TEST(RiffPads, TwentyFourBitFontOfAnOddSampleCountLoads) {
    sf2::Chunk tree = sf2::build(oneRegionFont()); // 3 samples and 46 zeros: 49
    tree.find("sdta")->children.push_back(leafChunk("sm24", std::vector<uint8_t>(49, 0xC5)));
    const std::vector<uint8_t> bytes = sf2::serialize(tree, sf2::Pads::written);
    // sm24 is the only odd chunk, so padding adds exactly one byte.
    ASSERT_EQ(bytes.size(), sf2::serialize(tree).size() + 1);
    // The size field of the list stands 4 bytes before its type, and dataOffset returns 8 past the
    // type: hence 12.
    const size_t sdtaSize = dataOffset(bytes, "sdta") - 12;
    // Compares the lowest byte of the size only, which is enough because the sum, 168, is below
    // 256. In it, 98 is the data of smpl, 49 samples of 2 bytes.
    EXPECT_EQ(bytes[sdtaSize], 4 + 8 + 98 + 8 + 49 + 1); // the list counts the pad
    EXPECT_EQ(bytes[dataOffset(bytes, "sm24") + 49], 0);
    FontPtr f = kivtest::load(bytes);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->presetNum, 1);
    ASSERT_EQ(f->presets[0].regionNum, 1);
    EXPECT_EQ(f->presets[0].regions[0].end, 4u);
    EXPECT_EQ(f->fontSamples[0], static_cast<float>(100 / 32767.0));
    EXPECT_EQ(f->fontSamples[1], static_cast<float>(-200 / 32767.0));
    EXPECT_EQ(f->fontSamples[2], static_cast<float>(300 / 32767.0));
    EXPECT_EQ(f->fontSamples[3], 0.0f);
}

// Odd chunks wherever a font may have them.
const Damage kOddChunks[] = {
    {"sm24 after smpl", [](sf2::Chunk &t) { t.find("sdta")->children.push_back(leafChunk("sm24", {1, 2, 3})); }},
    {"sm24 before smpl", [](sf2::Chunk &t) {
         // In front of smpl, a pad byte handled wrongly would cost the samples, which the font
         // can't do without.
         auto &kids = t.find("sdta")->children;
         kids.insert(kids.begin(), leafChunk("sm24", {1, 2, 3}));
     }},
    // Without pads, the shape of MuseScore_General_Lite.sf3: the sdta list is
    // odd too, and pdta follows at once.
    {"smpl of 99 bytes", [](sf2::Chunk &t) { t.find("smpl")->data.push_back(0x55); }},
    {"odd INFO string", [](sf2::Chunk &t) { t.find("INFO")->children.push_back(leafChunk("ICMT", {'a', 'b', 0})); }},
    {"odd chunk between hydra chunks", [](sf2::Chunk &t) {
         auto &kids = pdtaOf(t).children;
         // Index 3 puts the chunk between pmod and pgen.
         kids.insert(kids.begin() + 3, leafChunk("junk", {1, 2, 3}));
     }},
    {"odd chunk after the hydra", [](sf2::Chunk &t) { pdtaOf(t).children.push_back(leafChunk("junk", {1})); }},
    {"odd chunk and odd list between the lists", [](sf2::Chunk &t) {
         sf2::Chunk other;
         other.id = "LIST";
         other.type = "abcd";
         other.children.push_back(leafChunk("junk", {7}));
         // Both inserts go in front of the last child, so the chunk and then the list end up ahead
         // of pdta. The list is odd as well: 4 + 8 + 1 = 13 bytes.
         t.children.insert(t.children.end() - 1, leafChunk("junk", {1, 2, 3}));
         t.children.insert(t.children.end() - 1, other);
     }},
};

TEST(RiffPads, OddChunksLoadWithTheirPadsOrWithout) {
    const std::string expected = kivtest::fingerprint(kivtest::load(oneRegionFont()).get());
    for (const Damage &d : kOddChunks)
        for (sf2::Pads pads : {sf2::Pads::omitted, sf2::Pads::written}) {
            SCOPED_TRACE(testing::Message() << d.what << (pads == sf2::Pads::written ? ", padded" : ", unpadded"));
            sf2::Chunk tree = sf2::build(oneRegionFont());
            d.apply(tree);
            FontPtr f = kivtest::load(sf2::serialize(tree, pads));
            // A font that failed to load has the fingerprint "null", so it can't match. Comparing
            // inside EXPECT_TRUE keeps both fingerprints out of the failure message.
            EXPECT_TRUE(kivtest::fingerprint(f.get()) == expected);
        }
}

// Pads written by hand: a chunk declared one byte short of its data. Any byte
// that cannot start a chunk id is a pad, also one that the enclosing list
// does not count; one that can is read as the first byte of the next header,
// as files without pads have it (here that header is garbage, and pgen is lost).
TEST(RiffPads, TheByteAfterAnOddChunkIsAPadUnlessItCanStartAnId) {
    const std::string expected = kivtest::fingerprint(kivtest::load(oneRegionFont()).get());
    const struct {
        uint8_t pad;
        bool loads;
    } cases[] = {{' ', true}, {'!', false}, {'y', false}, {'z', true}, {0xFF, true}};
    for (auto c : cases) {
        SCOPED_TRACE(int(c.pad));
        sf2::Chunk tree = sf2::build(oneRegionFont());
        auto &kids = pdtaOf(tree).children;
        // Two bytes of data with a declared size of 1 leave the second one standing as the pad.
        // With '!' there, the next id is read as "!pge" and its size begins with the 'n'.
        kids.insert(kids.begin() + 3, leafChunk("junk", {1, c.pad}, 1)); // before pgen
        EXPECT_TRUE(kivtest::fingerprint(loadTree(tree).get()) == (c.loads ? expected : "null"));
    }
    // The last chunk of sdta, its pad outside the list: the form counts it.
    sf2::Chunk tree = sf2::build(oneRegionFont());
    std::vector<uint8_t> sm24(50, 0x11);
    sm24.back() = 0;
    tree.find("sdta")->children.push_back(leafChunk("sm24", sm24, 49));
    // Leaves out the fiftieth byte, so the pad falls between the end of sdta and the next header.
    tree.find("sdta")->sizeOverride = 4 + 8 + 98 + 8 + 49;
    EXPECT_TRUE(kivtest::fingerprint(loadTree(tree).get()) == expected);
}

// ---- Allocation failures ---------------------------------------------------------

void expectEveryAllocationFailureGivesNull(const std::vector<uint8_t> &bytes) {
    // Zero switches the failures off and restarts the count; the second call returns how many
    // allocations the load made.
    kiv_mem_fail_from(0);
    FontPtr ok = kivtest::load(bytes);
    const int64_t made = kiv_mem_fail_from(0);
    ASSERT_NE(ok, nullptr);
    // Guards the loop below: with hardly any allocations counted, it would pass without testing
    // much.
    ASSERT_GT(made, 3);
    for (int64_t n = 1; n <= made; ++n) {
        kiv_mem_fail_from(n);
        kiv *f = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
        // Switched off before the check and the close, so that only the load runs with failing
        // allocations.
        kiv_mem_fail_from(0);
        EXPECT_EQ(f, nullptr) << "allocation " << n << " of " << made;
        // On the expected path f is null here. If the load succeeded after all, this frees the
        // font.
        kiv_close(f);
    }
}

TEST(RiffLoad, EachFailedAllocationGivesNullWithoutLeaks) {
    sf2::Font font = oneRegionFont();
    // With two presets, an allocation can also fail after the first preset already has its
    // regions, which then have to be released.
    font.presets.push_back(font.presets[0]);
    font.presets[1].preset = 1;
    expectEveryAllocationFailureGivesNull(sf2::write(font));
}

TEST(RiffLoad, FailedGrowthOfLargeArraysGivesNullWithoutLeaks) {
    // More generators and samples than the first allocations hold, so the
    // arrays must grow while they load.
    std::vector<sf2::Gen> gens(5000, sf2::Gen(sf2::fineTune, 1));
    // 5000 generators and just over 2^20 samples, so that the failing allocation is at times one
    // that enlarges an array already holding data.
    sf2::Font font = sf2::simpleFont(std::vector<int16_t>((size_t{1} << 20) + 100, 3), false, gens);
    expectEveryAllocationFailureGivesNull(sf2::write(font));
}

} // namespace
