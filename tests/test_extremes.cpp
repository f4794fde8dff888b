// Extreme settings and long runs: fast LFOs at low output rates, channel
// settings that are not finite, and counters that wrap.
#include "channels/channels.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kivtest::FontPtr;
using sf2::Gen;

std::vector<int16_t> sine(int period, int length) {
    std::vector<int16_t> data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        data[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * i / period)));
    return data;
}

// One preset over one looped sine; gens go into the instrument zone.
FontPtr loopFont(std::vector<Gen> gens = {}) {
    return kivtest::load(sf2::simpleFont(sine(100, 1000), true, std::move(gens)));
}

// The largest magnitude rendered in `frames` stereo frames, or infinity as
// soon as a value is not finite.
float peakOf(kiv *f, int32_t frames) {
    std::vector<float> out(2 * 256);
    float peak = 0.0f;
    for (int32_t done = 0; done < frames; done += 256) {
        kiv_render_float(f, out.data(), 256, 0);
        for (float x : out) {
            if (!std::isfinite(x)) return INFINITY;
            peak = std::fmax(peak, std::fabs(x));
        }
    }
    return peak;
}

// An 82 Hz tremolo of 3 dB moves its LFO by more than 2 units per 64-frame
// block at 8000 Hz; a 150 Hz one does at 11025 Hz and a 300 Hz one at
// 22050 Hz. The output stays within the sine's level raised by 3 dB.
TEST(Extremes, FastTremoloAtLowOutputRatesStaysBounded) {
    struct Case {
        int32_t rate;
        int cents;
    } cases[] = {{8000, 3991}, {11025, 5037}, {22050, 6237}};
    for (const Case &c : cases) {
        FontPtr f = loopFont({Gen(sf2::freqModLFO, c.cents), Gen(sf2::modLfoToVolume, 30)});
        ASSERT_TRUE(f);
        kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, c.rate, 0.0f);
        kiv_note_on(f.get(), 0, 60, 1.0f);
        const float peak = peakOf(f.get(), 2 * c.rate);
        EXPECT_LE(peak, (16000.0f / 32767.0f) * 0.7072f * 1.4126f + 1e-4f) << c.rate << " Hz";
        EXPECT_GT(peak, 0.1f) << c.rate << " Hz";
    }
}

// A vibrato and a pitch-modulating LFO that fast at 8000 Hz keep the voice
// sounding instead of running its pitch away.
TEST(Extremes, FastPitchLfoAtLowOutputRateKeepsTheVoice) {
    FontPtr f = loopFont({Gen(sf2::freqVibLFO, 3991), Gen(sf2::vibLfoToPitch, 1200), Gen(sf2::freqModLFO, 3991),
                          Gen(sf2::modLfoToPitch, 1200)});
    ASSERT_TRUE(f);
    kiv_set_output(f.get(), KIV_STEREO_INTERLEAVED, 8000, 0.0f);
    kiv_note_on(f.get(), 0, 60, 1.0f);
    EXPECT_LT(peakOf(f.get(), 16000), 1.0f);
    EXPECT_EQ(kiv_active_voice_count(f.get()), 1);
}

// NaN settings are ignored whole; infinite volume, range and tuning too, and
// an infinite pan is hard left or right. A voice sounds on the channel with the
// wheel off centre, so that the range takes part.
TEST(Extremes, NonFiniteChannelSettingsKeepTheOutputFinite) {
    enum Setting { Pan, Volume, Range, Tuning };
    struct Case {
        Setting setting;
        float value;
        bool ignored;
    } cases[] = {
        {Pan, NAN, true},      {Pan, INFINITY, false},     {Pan, -INFINITY, false},
        {Volume, NAN, true},   {Volume, INFINITY, true},   {Volume, -INFINITY, false},
        {Range, NAN, true},    {Range, INFINITY, true},    {Range, -INFINITY, true},
        {Tuning, NAN, true},   {Tuning, INFINITY, true},   {Tuning, -INFINITY, true},
    };
    for (const Case &c : cases) {
        FontPtr f = loopFont();
        ASSERT_TRUE(f);
        kiv *font = f.get();
        kiv_set_output(font, KIV_STEREO_INTERLEAVED, 44100, 0.0f);
        kiv_channel_set_pitchwheel(font, 0, 12000);
        kiv_channel_note_on(font, 0, 60, 1.0f);
        ASSERT_EQ(kiv_active_voice_count(font), 1);
        const kiv_voice before = font->voices[0];
        const kiv_channel channelBefore = font->channels->channels[0];
        switch (c.setting) {
        case Pan: kiv_channel_set_pan(font, 0, c.value); break;
        case Volume: kiv_channel_set_volume(font, 0, c.value); break;
        case Range: kiv_channel_set_pitchrange(font, 0, c.value); break;
        case Tuning: kiv_channel_set_tuning(font, 0, c.value); break;
        }
        const kiv_voice &v = font->voices[0];
        if (c.ignored) {
            EXPECT_EQ(std::memcmp(&before, &v, sizeof v), 0) << c.setting << " " << c.value;
            EXPECT_EQ(std::memcmp(&channelBefore, &font->channels->channels[0], sizeof channelBefore), 0);
        }
        kiv_channel_note_on(font, 0, 64, 1.0f); // a voice started after the setting
        EXPECT_LT(peakOf(font, 4096), 1.0f) << c.setting << " " << c.value;
        if (c.setting == Pan && !c.ignored) {
            EXPECT_EQ(v.panLeft * v.panRight, 0.0f) << c.value;
        }
    }

    // An ignored setting does not create the channel table either.
    FontPtr fresh = loopFont();
    kiv_channel_set_pan(fresh.get(), 3, NAN);
    kiv_channel_set_volume(fresh.get(), 3, INFINITY);
    kiv_channel_set_tuning(fresh.get(), 3, -INFINITY);
    kiv_channel_set_pitchrange(fresh.get(), 3, NAN);
    EXPECT_EQ(fresh->channels, nullptr);
}

// Start orders come from a 32-bit counter; across its wrap the note started
// before it is still the older one, for note-offs by preset and by channel.
TEST(Extremes, NoteOffReleasesTheOlderNoteAcrossTheCounterWrap) {
    for (bool byChannel : {false, true}) {
        FontPtr f = loopFont();
        ASSERT_TRUE(f);
        kiv *font = f.get();
        if (byChannel) kiv_channel_set_presetindex(font, 0, 0);
        font->voicePlayIndex = UINT32_MAX;
        for (int n = 0; n < 2; ++n) {
            if (byChannel)
                kiv_channel_note_on(font, 0, 60, 1.0f);
            else
                kiv_note_on(font, 0, 60, 1.0f);
        }
        ASSERT_EQ(font->voices[0].startOrder, UINT32_MAX);
        ASSERT_EQ(font->voices[1].startOrder, 0u);
        if (byChannel)
            kiv_channel_note_off(font, 0, 60);
        else
            kiv_note_off(font, 0, 60);
        EXPECT_GE(font->voices[0].ampEnv.segment, KIV_SEGMENT_RELEASE) << byChannel;
        EXPECT_LE(font->voices[1].ampEnv.segment, KIV_SEGMENT_SUSTAIN) << byChannel;
    }
}

} // namespace

namespace {

// ---- The free-slot search ----------------------------------------------------

// Over a long run of note-ons, note-offs and renders that free voices here and
// there, every note-on puts its voices into the slots a walk from slot 0
// would choose: the free slots in order, then the slots that growth adds.
TEST(Extremes, NoteOnTakesTheFirstFreeSlotsThroughoutALongRun) {
    sf2::Font font;
    int s = font.addSample("sine", sine(100, 1000));
    sf2::Instrument layered{"layers", {}};
    for (int layer = 0; layer < 3; ++layer)
        layered.zones.push_back(sf2::Zone{{Gen(sf2::releaseVolEnv, -4000 + 1500 * layer), Gen(sf2::sampleModes, 1),
                                           Gen(sf2::sampleID, s)},
                                          {}});
    font.addPresetOver(layered, "layers", 0, 0);
    sf2::Instrument cut{"cut", {sf2::Zone{{Gen(sf2::exclusiveClass, 1), Gen(sf2::sampleID, s)}, {}}}};
    font.addPresetOver(cut, "cut", 0, 1);
    FontPtr f = kivtest::load(font);
    ASSERT_TRUE(f);
    kiv *k = f.get();
    kiv_set_output(k, KIV_STEREO_INTERLEAVED, 44100, 0.0f);

    uint32_t random = 12345;
    auto next = [&random](uint32_t n) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % n;
    };
    std::vector<float> out(2 * 512);
    for (int step = 0; step < 1200; ++step) {
        const uint32_t op = next(10);
        if (op < 5) {
            std::vector<int32_t> expected;
            for (int32_t i = 0; i < k->voiceNum; ++i)
                if (k->voices[i].presetIndex == -1) expected.push_back(i);
            for (int32_t i = 0; i < 8; ++i) expected.push_back(k->voiceNum + i);
            const uint32_t order = k->voicePlayIndex;
            const int preset = next(4) == 0 ? 1 : 0;
            kiv_note_on(k, preset, 40 + static_cast<int>(next(40)), 1.0f);
            std::vector<int32_t> taken;
            for (int32_t i = 0; i < k->voiceNum; ++i)
                if (k->voices[i].presetIndex != -1 && k->voices[i].startOrder == order) taken.push_back(i);
            ASSERT_EQ(taken.size(), preset == 0 ? 3u : 1u) << "step " << step;
            for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], expected[i]) << "step " << step;
        } else if (op < 8) {
            kiv_note_off(k, 0, 40 + static_cast<int>(next(40)));
        } else {
            kiv_render_float(k, out.data(), 1 + static_cast<int32_t>(next(512)), 0);
        }
    }
    EXPECT_GT(k->voiceNum, 40);
}

// ---- Fonts that ask for too much ---------------------------------------------

// One instrument of `zones` zones, each naming the sample (with a key range
// 0-10 under a preset range of 100-127 when outOfRange is set, so that none
// stores a region), and one preset naming it `refs` times.
std::vector<uint8_t> multiplyingFont(int zones, int refs, bool outOfRange) {
    sf2::Font font;
    int s = font.addSample("s", {0, 1000, 0, -1000});
    sf2::Instrument inst{"many", {}};
    for (int z = 0; z < zones; ++z) {
        sf2::Zone zone;
        if (outOfRange) zone.gens.push_back(Gen::range(sf2::keyRange, 0, 10));
        zone.gens.push_back(Gen(sf2::sampleID, s));
        inst.zones.push_back(zone);
    }
    font.instruments.push_back(inst);
    sf2::Preset p;
    p.name = "many";
    sf2::Zone pz;
    if (outOfRange) pz.gens.push_back(Gen::range(sf2::keyRange, 100, 127));
    for (int r = 0; r < refs; ++r) pz.gens.push_back(Gen(sf2::instrument, 0));
    p.zones.push_back(pz);
    font.presets.push_back(p);
    return sf2::write(font);
}

TEST(Extremes, FontsThatMultiplyRegionsBeyondTheBoundLoadToNull) {
    // zones x refs regions: one more than the bound gives null, and a font
    // whose regions all fail the range test but whose walk would visit more
    // than 16 zones or generators per allowed region gives null too.
    const int zones = 1000;
    const int refs = KIV_MAX_REGIONS / zones + 1;
    std::vector<uint8_t> tooMany = multiplyingFont(zones, refs, false);
    EXPECT_LT(tooMany.size(), 64u * 1024u + 8u * refs);
    EXPECT_EQ(kivtest::load(tooMany), nullptr);
    EXPECT_EQ(kivtest::load(multiplyingFont(zones, 9 * refs, true)), nullptr);

    // Well inside the bounds the same structures load, every region counted.
    FontPtr some = kivtest::load(multiplyingFont(50, 40, false));
    ASSERT_TRUE(some);
    EXPECT_EQ(some->presets[0].regionNum, 2000);
    FontPtr none = kivtest::load(multiplyingFont(50, 40, true));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->presets[0].regionNum, 0);
}

// ---- Preset order ------------------------------------------------------------

// Thousands of presets with many equal banks and numbers take the order of a
// stable sort by bank, then number: equal pairs keep their order in the file.
TEST(Extremes, ManyPresetsTakeTheStableSortedOrder) {
    sf2::Font font;
    font.addSample("s", {0, 1000, 0, -1000});
    struct Header {
        uint16_t bank, preset;
        int file;
    };
    std::vector<Header> headers;
    uint32_t random = 99;
    for (int i = 0; i < 5000; ++i) {
        random = random * 1103515245u + 12345u;
        const uint16_t bank = static_cast<uint16_t>((random >> 8) % 3 == 0 ? 128 : (random >> 12) % 4);
        const uint16_t number = static_cast<uint16_t>((random >> 16) % 40);
        headers.push_back({bank, number, i});
        sf2::Preset p;
        p.name = std::to_string(i);
        p.bank = bank;
        p.preset = number;
        font.presets.push_back(p);
    }
    FontPtr f = kivtest::load(font);
    ASSERT_TRUE(f);
    std::stable_sort(headers.begin(), headers.end(), [](const Header &a, const Header &b) {
        return a.bank != b.bank ? a.bank < b.bank : a.preset < b.preset;
    });
    ASSERT_EQ(f->presetNum, 5000);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(std::string(f->presets[i].presetName), std::to_string(headers[static_cast<size_t>(i)].file)) << i;
        ASSERT_EQ(f->presets[i].bank, headers[static_cast<size_t>(i)].bank);
    }
}

} // namespace
