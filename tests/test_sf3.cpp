// SF3 fonts: sample headers with the compressed bit (0x10) hold Ogg Vorbis
// streams, addressed by byte offsets inside "smpl", with loop points counted
// from the sample's start. A loaded SF3 font must be the very font an SF2 file
// of the decoded samples gives, through all three loaders; damaged streams
// and offsets give null or a shorter sample, never a read outside the data or
// memory out of proportion to the file. A build without SF3 support gives null.
#include "base/kiv_base.h"
#include "loading/loader.h"
#include "support/test_util.h"
#include "support/vorbis_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#if KIV_TEST_VORBIS

namespace {

using kivtest::FontPtr;
using Bytes = std::vector<uint8_t>;

std::vector<int16_t> sine(size_t n, double hz, double rate, double amplitude = 20000.0) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return out;
}

std::vector<int16_t> saw(size_t n, size_t period) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(-16000 + static_cast<int>(32000 * (i % period) / period));
    return out;
}

struct Source {
    std::string name;
    std::vector<int16_t> pcm;
    uint32_t rate;
    uint8_t pitch;
    std::pair<uint32_t, uint32_t> loop; // relative to the sample's start
};

// Three samples: a looped sine, a saw at another rate, and a click shorter
// than one Vorbis block.
const std::vector<Source> &sources() {
    static const std::vector<Source> s = {
        {"sine", sine(11025, 441.0, 44100.0), 44100, 69, {1000, 10000}},
        {"saw", saw(8000, 100), 22050, 57, {400, 7600}},
        {"click", sine(300, 3000.0, 44100.0, 30000.0), 44100, 60, {0, 0}},
    };
    return s;
}

const std::vector<Bytes> &streams() {
    static const std::vector<Bytes> s = [] {
        std::vector<Bytes> out;
        for (const Source &src : sources()) out.push_back(kivtest::encodeVorbis(src.pcm, src.rate));
        return out;
    }();
    return s;
}

// One preset per sample, the sine's looped continuously.
void addPresets(sf2::Font &font) {
    for (size_t i = 0; i < sources().size(); ++i) {
        sf2::Instrument inst;
        inst.name = sources()[i].name;
        inst.zones.push_back({{sf2::Gen(sf2::sampleModes, i == 0 ? 1 : 0), sf2::Gen(sf2::sampleID, static_cast<int>(i))}, {}});
        font.addPresetOver(inst, sources()[i].name, 0, static_cast<uint16_t>(i));
    }
}

// The SF3 font, its "smpl" made odd-sized (a lead byte if need be) so that
// the last stream ends in the chunk's odd byte.
sf2::Font sf3Font() {
    sf2::Font font;
    size_t total = 0;
    for (const Bytes &b : streams()) total += b.size();
    font.sampleBytes.emplace();
    if (total % 2 == 0) font.sampleBytes->push_back(0x55);
    for (size_t i = 0; i < sources().size(); ++i)
        font.addCompressedSample(sources()[i].name, streams()[i], sources()[i].loop, sources()[i].rate, sources()[i].pitch);
    addPresets(font);
    return font;
}

// The SF2 font of the decoded samples, laid out as the loader lays them out.
sf2::Font sf2Twin() {
    sf2::Font font;
    for (size_t i = 0; i < sources().size(); ++i)
        font.addSample(sources()[i].name, kivtest::decodeVorbis(streams()[i]), sources()[i].rate, sources()[i].pitch,
                       sources()[i].loop);
    addPresets(font);
    return font;
}

// A caller's own stream over a block of bytes.
struct Cursor {
    const Bytes *bytes;
    size_t pos;
};
int32_t cursorRead(void *data, void *ptr, uint32_t size) {
    Cursor *c = static_cast<Cursor *>(data);
    size_t n = std::min<size_t>(size, c->bytes->size() - c->pos);
    std::memcpy(ptr, c->bytes->data() + c->pos, n);
    c->pos += n;
    return static_cast<int32_t>(n);
}
int32_t cursorSkip(void *data, uint32_t count) {
    Cursor *c = static_cast<Cursor *>(data);
    if (count > c->bytes->size() - c->pos) return 0;
    c->pos += count;
    return 1;
}

FontPtr loadByFile(const Bytes &bytes) {
    const std::string path = std::string(KIV_BINARY_DIR) + "/test_sf3_font.sf3";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    FontPtr f(kiv_load_filename(path.c_str()));
    std::remove(path.c_str());
    return f;
}

FontPtr loadByStream(const Bytes &bytes) {
    Cursor c = {&bytes, 0};
    kiv_stream stream = {&c, cursorRead, cursorSkip};
    return FontPtr(kiv_load(&stream));
}

#if KIV_TEST_WITH_SF3

std::vector<float> renderEachPreset(kiv *f) {
    std::vector<float> out;
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    for (int p = 0; p < f->presetNum; ++p) {
        kiv_note_on(f, p, 64, 0.8f);
        std::vector<float> block(2 * 6000, 0.0f);
        kiv_render_float(f, block.data(), 3000, 0);
        kiv_note_off(f, p, 64);
        kiv_render_float(f, block.data() + 6000, 3000, 0);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

void expectSameFont(const kiv *a, const kiv *b, size_t sampleCount) {
    ASSERT_EQ(a->presetNum, b->presetNum);
    EXPECT_EQ(0, std::memcmp(a->fontSamples, b->fontSamples, sizeof(float) * (sampleCount + 1)));
    for (int p = 0; p < a->presetNum; ++p) {
        ASSERT_EQ(a->presets[p].regionNum, b->presets[p].regionNum);
        EXPECT_STREQ(a->presets[p].presetName, b->presets[p].presetName);
        EXPECT_EQ(0, std::memcmp(a->presets[p].regions, b->presets[p].regions,
                                 sizeof(kiv_region) * static_cast<size_t>(a->presets[p].regionNum)));
    }
}


TEST(Sf3, StreamsDecodeWithinTheCodecErrorAndAreExactlyTheirDecodedSamples) {
    for (size_t i = 0; i < sources().size(); ++i) {
        SCOPED_TRACE(sources()[i].name);
        const std::vector<int16_t> decoded = kivtest::decodeVorbis(streams()[i]);
        const std::vector<int16_t> &pcm = sources()[i].pcm;
        ASSERT_EQ(decoded.size(), pcm.size()); // the last granule position trims the stream exactly
        double err = 0, sig = 0;
        for (size_t k = 0; k < pcm.size(); ++k) {
            err += (decoded[k] - pcm[k]) * double(decoded[k] - pcm[k]);
            sig += pcm[k] * double(pcm[k]);
        }
        EXPECT_GT(10 * std::log10(sig / err), 20.0) << "signal-to-error ratio in dB";
    }
}

TEST(Sf3, LoadsAsTheSf2FontOfItsDecodedSamplesThroughEveryLoader) {
    const Bytes bytes = sf2::write(sf3Font());
    ASSERT_EQ(1u, sf3Font().sampleBytes->size() % 2);
    const sf2::Font twin = sf2Twin();
    FontPtr reference = kivtest::load(twin);
    ASSERT_TRUE(reference);

    FontPtr viaMemory = kivtest::load(bytes), viaFile = loadByFile(bytes), viaStream = loadByStream(bytes);
    for (kiv *f : {viaMemory.get(), viaFile.get(), viaStream.get()}) {
        ASSERT_TRUE(f);
        expectSameFont(f, reference.get(), twin.sampleData.size());
    }

    // Worked out from the layout: each sample is followed by 46 zeros, the
    // region's end is one past the file's end, the loop end is inclusive.
    const uint32_t len0 = 11025, len1 = 8000, len2 = 300;
    const uint32_t pos1 = len0 + 46, pos2 = pos1 + len1 + 46;
    const kiv_region &sine = viaMemory->presets[0].regions[0];
    EXPECT_EQ(0u, sine.start);
    EXPECT_EQ(len0 + 1, sine.end);
    EXPECT_EQ(1000u, sine.loopStart);
    EXPECT_EQ(9999u, sine.loopEnd);
    EXPECT_EQ(KIV_LOOP_CONTINUOUS, sine.loopMode);
    const kiv_region &sawRegion = viaMemory->presets[1].regions[0];
    EXPECT_EQ(pos1, sawRegion.start);
    EXPECT_EQ(pos1 + len1 + 1, sawRegion.end);
    EXPECT_EQ(pos1 + 400, sawRegion.loopStart);
    EXPECT_EQ(pos1 + 7599, sawRegion.loopEnd);
    EXPECT_EQ(22050u, sawRegion.sampleRate);
    const kiv_region &click = viaMemory->presets[2].regions[0];
    EXPECT_EQ(pos2, click.start);
    EXPECT_EQ(pos2 + len2 + 1, click.end);

    // And it plays as the twin does, to the bit.
    EXPECT_EQ(renderEachPreset(reference.get()), renderEachPreset(viaMemory.get()));
    float peak = 0;
    for (float v : renderEachPreset(viaFile.get())) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);
}

// The odd "smpl" followed by the pad byte RIFF puts there, which the sdta
// list counts: the same font through every loader.
TEST(Sf3, OddSmplFollowedByItsPadLoadsAsWithoutIt) {
    const Bytes unpadded = sf2::write(sf3Font()), padded = sf2::write(sf3Font(), sf2::Pads::written);
    ASSERT_EQ(unpadded.size() + 1, padded.size()); // "smpl" is the one odd chunk
    FontPtr reference = kivtest::load(unpadded);
    ASSERT_TRUE(reference);
    FontPtr viaMemory = kivtest::load(padded), viaFile = loadByFile(padded), viaStream = loadByStream(padded);
    for (kiv *f : {viaMemory.get(), viaFile.get(), viaStream.get()}) {
        ASSERT_TRUE(f);
        expectSameFont(f, reference.get(), sf2Twin().sampleData.size());
    }
}

TEST(Sf3, UncompressedSamplesKeepTheirPlaceAndSharedStreamsDecodeOnce) {
    // "smpl" holds an SF2 sample of 16-bit words, then one Ogg stream that two
    // headers name.
    const std::vector<int16_t> plain = saw(500, 50);
    sf2::Font font;
    font.addSample("plain", plain);
    Bytes smpl;
    for (int16_t v : font.sampleData) {
        smpl.push_back(static_cast<uint8_t>(v & 0xff));
        smpl.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
    }
    font.sampleBytes = smpl;
    font.addCompressedSample("sine-a", streams()[0], {1000, 10000});
    font.addCompressedSample("sine-b", streams()[0], {2000, 3000});
    font.samples[2].start = font.samples[1].start;
    font.samples[2].end = font.samples[1].end;
    font.sampleBytes->resize(font.samples[1].end);
    for (int i = 0; i < 3; ++i) {
        sf2::Instrument inst;
        inst.name = "i" + std::to_string(i);
        inst.zones.push_back({{sf2::Gen(sf2::sampleID, i)}, {}});
        font.addPresetOver(inst, inst.name, 0, static_cast<uint16_t>(i));
    }
    FontPtr f = kivtest::load(font);
    ASSERT_TRUE(f);
    const uint32_t words = 546; // the old samples stay in front
    EXPECT_EQ(0u, f->presets[0].regions[0].start);
    EXPECT_EQ(501u, f->presets[0].regions[0].end);
    for (size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(float(plain[k] / 32767.0), f->fontSamples[k]);
    const kiv_region &a = f->presets[1].regions[0], &b = f->presets[2].regions[0];
    EXPECT_EQ(words, a.start);
    EXPECT_EQ(words, b.start);
    EXPECT_EQ(words + 11025 + 1, b.end);
    EXPECT_EQ(words + 2000, b.loopStart);
    EXPECT_EQ(words + 2999, b.loopEnd);
    const std::vector<int16_t> decoded = kivtest::decodeVorbis(streams()[0]);
    for (size_t k = 0; k < decoded.size(); ++k) ASSERT_EQ(float(decoded[k] / 32767.0), f->fontSamples[words + k]);
    for (uint32_t k = 0; k <= 46; ++k) EXPECT_EQ(0.0f, f->fontSamples[words + 11025 + k]); // padding, then the guard
}

// Silence: the encoder spends a few bytes on each of its blocks, so the
// stream decodes to far more samples per byte than room is made for up
// front, and the decoded array grows while it decodes. An empty compressed
// sample after it still gets its padding, and the click after that its place.
sf2::Font growingFont() {
    static const Bytes silence = kivtest::encodeVorbis(std::vector<int16_t>(1000000, 0), 44100);
    sf2::Font font;
    font.addCompressedSample("silence", silence, {0, 0});
    font.addCompressedSample("empty", {}, {0, 0});
    font.addCompressedSample("click", streams()[2], {0, 0});
    for (int i = 0; i < 3; ++i) {
        sf2::Instrument inst;
        inst.name = "i" + std::to_string(i);
        inst.zones.push_back({{sf2::Gen(sf2::sampleID, i)}, {}});
        font.addPresetOver(inst, inst.name, 0, static_cast<uint16_t>(i));
    }
    return font;
}

TEST(Sf3, StreamsDecodingLongerThanTheRoomMadeForThemGrowTheArray) {
    const sf2::Font font = growingFont();
    const uint32_t silenceBytes = font.samples[0].end;
    ASSERT_GT(1000000u / silenceBytes, 16u) << "the silent stream must decode to over 16 samples a byte";
    FontPtr f = kivtest::load(font);
    ASSERT_TRUE(f);
    // 1000000 zeros and 46 of padding; the empty sample's 46; the click.
    const uint32_t clickAt = 1000000 + 46 + 46;
    EXPECT_EQ(0u, f->presets[0].regions[0].start);
    EXPECT_EQ(1000001u, f->presets[0].regions[0].end);
    EXPECT_EQ(clickAt, f->presets[2].regions[0].start);
    EXPECT_EQ(clickAt + 300 + 1, f->presets[2].regions[0].end);
    for (uint32_t k = 0; k < clickAt; ++k) ASSERT_EQ(0.0f, f->fontSamples[k]) << k;
    const std::vector<int16_t> click = kivtest::decodeVorbis(streams()[2]);
    for (size_t k = 0; k < click.size(); ++k) ASSERT_EQ(float(click[k] / 32767.0), f->fontSamples[clickAt + k]);
    for (uint32_t k = 0; k <= 46; ++k) EXPECT_EQ(0.0f, f->fontSamples[clickAt + 300 + k]);
}

// One damaged SF3 each, from the intact one.
struct Damage {
    const char *name;
    std::function<void(sf2::Font &)> apply;
    bool loads;
};

TEST(Sf3, DamagedStreamsAndOffsetsGiveNullOrAShorterSample) {
    const uint32_t lead = sf3Font().samples[0].start;
    const uint32_t size0 = static_cast<uint32_t>(streams()[0].size());
    const std::vector<Damage> cases = {
        {"end past smpl", [](sf2::Font &f) { f.samples[2].end += 1; }, false},
        {"start after end", [](sf2::Font &f) { f.samples[1].start = f.samples[1].end + 1; }, false},
        {"not an Ogg stream", [](sf2::Font &f) { f.samples[2].start = f.samples[2].end - 40; }, false},
        // Streams 0 and 1 read as one chained stream would decode, but the
        // streams together would then be longer than "smpl".
        {"overlapping streams", [](sf2::Font &f) { f.samples[1].start = f.samples[0].start; }, false},
        {"stereo stream",
         [](sf2::Font &f) {
             std::vector<int16_t> st(4000);
             for (size_t k = 0; k < st.size(); ++k) st[k] = static_cast<int16_t>(k * 7);
             f.addCompressedSample("stereo", kivtest::encodeVorbis(st, 44100, 0.4f, 2), {0, 0});
         },
         false},
        // The stream loses its last pages: what decodes before the cut stays.
        {"truncated stream",
         [lead, size0](sf2::Font &f) {
             size_t page = lead + size0 - 27;
             while (std::memcmp(&(*f.sampleBytes)[page], "OggS", 4) != 0) --page;
             f.samples[0].end = static_cast<uint32_t>(page + 10);
         },
         true},
        {"empty compressed sample", [](sf2::Font &f) { f.samples[2].end = f.samples[2].start; }, true},
        {"stream claims 2^40 samples",
         [lead, size0](sf2::Font &f) {
             // The last page's granule position; its checksum no longer
             // matches, so the page is dropped in decoding too.
             Bytes &b = *f.sampleBytes;
             size_t page = lead + size0 - 27;
             while (std::memcmp(&b[page], "OggS", 4) != 0) --page;
             b[page + 11] = 1;
         },
         true},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        sf2::Font font = sf3Font();
        d.apply(font);
        FontPtr f = kivtest::load(font);
        ASSERT_EQ(d.loads, f != nullptr);
        if (!f) continue;
        // The regions stay inside the samples that did decode.
        for (int p = 0; p < f->presetNum; ++p)
            for (int r = 0; r < f->presets[p].regionNum; ++r) {
                const kiv_region &g = f->presets[p].regions[r];
                EXPECT_LE(g.start, g.end);
                EXPECT_LE(g.end, 11025u + 46 + 8000 + 46 + 300 + 1);
            }
        renderEachPreset(f.get());
    }
}

TEST(Sf3, StrayCompressedBitsOfAnSf2FontAreIgnored) {
    // No marked header of this SF2 font points at an Ogg page: it loads as
    // it did without the bits.
    const sf2::Font twin = sf2Twin();
    sf2::Font flagged = twin;
    flagged.samples[1].sampleType = 0x11;
    flagged.samples[2].sampleType = 0x10;
    FontPtr f = kivtest::load(flagged), reference = kivtest::load(twin);
    ASSERT_TRUE(f);
    expectSameFont(f.get(), reference.get(), twin.sampleData.size());
}

TEST(Sf3, LoadGivesNullFontOrTheWholeFontAtEveryFailedAllocation) {
    // The intact font, and one whose decoded array grows while it decodes.
    const std::pair<Bytes, size_t> fonts[] = {{sf2::write(sf3Font()), sf2Twin().sampleData.size()},
                                              {sf2::write(growingFont()), 1000000 + 46 + 46 + 300 + 46}};
    for (const auto &font : fonts) {
        const Bytes &bytes = font.first;
        kiv_mem_fail_from(0);
        FontPtr reference = kivtest::load(bytes);
        const int64_t allocations = kiv_mem_fail_from(0);
        ASSERT_TRUE(reference);
        for (int64_t n = 1; n <= allocations; ++n) {
            kiv_mem_fail_from(n);
            FontPtr f = kivtest::load(bytes);
            kiv_mem_fail_from(0);
            // Only the final shrink of the decoded array may fail harmlessly.
            if (f) {
                SCOPED_TRACE(n);
                expectSameFont(f.get(), reference.get(), font.second);
            }
        }
    }
}

// The installed SF3 fonts: every stream decodes to exactly what libvorbisfile
// makes of it, where the layout puts it, and every region and loop lies
// inside its sample.
struct HeaderRecord {
    uint32_t start, end, startLoop, endLoop;
    uint16_t type;
};

std::vector<HeaderRecord> sampleHeadersOf(const Bytes &file, Bytes *smpl) {
    std::vector<HeaderRecord> out;
    auto u32 = [&](size_t at) { return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24; };
    for (size_t p = 12; p + 8 <= file.size();) {
        const std::string id(reinterpret_cast<const char *>(&file[p]), 4);
        const uint32_t size = u32(p + 4);
        if (id == "LIST") {
            p += 12;
            continue;
        }
        if (id == "smpl") smpl->assign(file.begin() + p + 8, file.begin() + p + 8 + size);
        if (id == "shdr")
            for (size_t r = p + 8; r + 46 <= p + 8 + size; r += 46)
                out.push_back({u32(r + 20), u32(r + 24), u32(r + 28), u32(r + 32),
                               static_cast<uint16_t>(file[r + 44] | file[r + 45] << 8)});
        p += 8 + size;
    }
    return out;
}

void checkRealSf3(const std::string &path) {
    if (path.empty()) GTEST_SKIP() << "font not installed";
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes smpl;
    const std::vector<HeaderRecord> headers = sampleHeadersOf(file, &smpl);
    ASSERT_GT(headers.size(), 1000u);
    FontPtr f(kiv_load_filename(path.c_str()));
    ASSERT_TRUE(f);

    // The layout: distinct streams in order of their offsets, each followed by 46 zeros.
    std::vector<HeaderRecord> order;
    for (const HeaderRecord &h : headers)
        if (h.type & 0x10) order.push_back(h);
    ASSERT_EQ(order.size(), headers.size() - 1); // all but the terminal header
    std::sort(order.begin(), order.end(), [](const HeaderRecord &a, const HeaderRecord &b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    struct Placed {
        uint32_t position, length;
    };
    std::vector<Placed> placed;
    uint64_t cursor = 0;
    size_t loopsOutside = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && order[i].start == order[i - 1].start && order[i].end == order[i - 1].end) continue;
        const std::vector<int16_t> pcm =
            kivtest::decodeVorbis(Bytes(smpl.begin() + order[i].start, smpl.begin() + order[i].end));
        ASSERT_FALSE(pcm.empty());
        for (size_t k = 0; k < pcm.size(); ++k)
            ASSERT_EQ(float(pcm[k] / 32767.0), f->fontSamples[cursor + k]) << "stream at byte " << order[i].start;
        for (size_t k = 0; k < 46; ++k) ASSERT_EQ(0.0f, f->fontSamples[cursor + pcm.size() + k]);
        if (!(order[i].startLoop <= order[i].endLoop && order[i].endLoop <= pcm.size())) ++loopsOutside;
        placed.push_back({static_cast<uint32_t>(cursor), static_cast<uint32_t>(pcm.size())});
        cursor += pcm.size() + 46;
    }
    EXPECT_EQ(0u, loopsOutside);

    // Every region plays inside one decoded sample (its end may reach the
    // first padding zero), and a looping region's loop lies inside it too.
    size_t regions = 0;
    for (int p = 0; p < f->presetNum; ++p)
        for (int r = 0; r < f->presets[p].regionNum; ++r, ++regions) {
            const kiv_region &g = f->presets[p].regions[r];
            auto it = std::upper_bound(placed.begin(), placed.end(), g.start,
                                       [](uint32_t s, const Placed &x) { return s < x.position; });
            ASSERT_NE(it, placed.begin());
            const Placed &s = *(it - 1);
            EXPECT_LT(g.start, g.end);
            EXPECT_LE(g.end, s.position + s.length + 1);
            if (g.loopMode != KIV_LOOP_NONE) {
                EXPECT_LE(s.position, g.loopStart);
                EXPECT_LE(g.loopStart, g.loopEnd);
                EXPECT_LT(g.loopEnd, s.position + s.length);
            }
        }
    EXPECT_GT(regions, 5000u);
}

TEST(Sf3RealFonts, MuseScoreGeneralLite) { checkRealSf3(kivtest::museScoreLitePath()); }
TEST(Sf3RealFonts, FluidR3Mono) { checkRealSf3(kivtest::fluidR3MonoPath()); }

#else // a library without SF3 support

TEST(Sf3, BuildWithoutSf3SupportGivesNullThroughEveryLoader) {
    const Bytes bytes = sf2::write(sf3Font());
    EXPECT_FALSE(kivtest::load(bytes));
    EXPECT_FALSE(loadByFile(bytes));
    EXPECT_FALSE(loadByStream(bytes));
    EXPECT_TRUE(kivtest::load(sf2Twin())); // the decoded twin loads
    sf2::Font flagged = sf2Twin(); // and an SF2 font with a stray compressed bit
    flagged.samples[0].sampleType = 0x11;
    EXPECT_TRUE(kivtest::load(flagged));
}

#endif

} // namespace

#endif // KIV_TEST_VORBIS
