// Region building: how preset zones and instrument zones pair into regions,
// what base zones hand on, how the sample header completes a region, and how
// malformed zone structure is passed over.
#include "base/kiv_base.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using kivtest::FontPtr;
using sf2::Gen;

// The order of the generators is kept, and tests depend on it: a sampleID or instrument generator
// works with what stands before it in its zone.
sf2::Zone zone(std::vector<Gen> gens) {
    sf2::Zone z;
    z.gens = std::move(gens);
    return z;
}

sf2::Instrument instrument(std::vector<sf2::Zone> zones) {
    sf2::Instrument i;
    i.name = "inst";
    i.zones = std::move(zones);
    return i;
}

// The loader sorts presets by bank and number, so a font with several presets needs rising numbers
// here if an index into f->presets is to match the order given.
sf2::Preset preset(std::vector<sf2::Zone> zones, uint16_t number = 0) {
    sf2::Preset p;
    p.name = "preset";
    p.preset = number;
    p.zones = std::move(zones);
    return p;
}

Gen keys(uint8_t lo, uint8_t hi) { return Gen::range(sf2::keyRange, lo, hi); }
Gen vels(uint8_t lo, uint8_t hi) { return Gen::range(sf2::velRange, lo, hi); }
Gen inst(int n) { return Gen(sf2::instrument, n); }
Gen sample(int n) { return Gen(sf2::sampleID, n); }

// A font with one sample of 10 values at 0..9 (dwEnd 10, loop 0..10) and 46
// zeros behind it, so fontSampleCount is 56.
sf2::Font fontWith(std::vector<sf2::Instrument> instruments, std::vector<sf2::Preset> presets) {
    sf2::Font f;
    f.addSample("s0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 22050, 60);
    f.instruments = std::move(instruments);
    f.presets = std::move(presets);
    return f;
}

// Copies the regions out, so that load can return them after its FontPtr has gone out of scope.
std::vector<kiv_region> regionsOf(const kiv *f, int presetIndex = 0) {
    const kiv_preset &p = f->presets[presetIndex];
    // An empty preset must carry a null pointer as well as a zero count. Checking it here covers
    // each test that expects no regions.
    if (p.regionNum == 0) {
        EXPECT_EQ(p.regions, nullptr);
        return {};
    }
    return std::vector<kiv_region>(p.regions, p.regions + p.regionNum);
}

std::vector<kiv_region> load(const sf2::Font &font, int presetIndex = 0) {
    FontPtr f = kivtest::load(font);
    // A function that returns a value can't use ASSERT_NE. The failure is recorded here and an
    // empty vector goes back, so a font that fails to load can't pass as one without regions.
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    return regionsOf(f.get(), presetIndex);
}

TEST(RegionBuild, PresetsWithoutInstrumentsHaveNoRegions) {
    // auto with braces makes a std::initializer_list. Its elements are const, so each call to
    // fontWith copies them and the same list can serve several fonts.
    auto instruments = {instrument({zone({sample(0)})})};
    EXPECT_TRUE(load(fontWith(instruments, {preset({})})).empty());
    // Neither zone names an instrument. The first is a base zone with nothing to hand on to, and
    // the second is passed over.
    EXPECT_TRUE(load(fontWith(instruments, {preset({zone({keys(0, 10)}), zone({Gen(sf2::pan, 100)})})})).empty());
    EXPECT_TRUE(load(fontWith({instrument({})}, {preset({zone({inst(0)})})})).empty()); // no instrument zones
}

TEST(RegionBuild, RangesIntersectOrTheZoneIsPassedOver) {
    // The larger low bound and the smaller high bound win: keys 40-70 with 60-90 give 60-70,
    // velocities 10-100 with 50-127 give 50-100. Bounds are inclusive, so 0-60 and 60-72 still
    // share key 60. The four expected bounds are read only where count is 1.
    const struct {
        const char *what;
        std::vector<Gen> presetGens, instGens;
        size_t count;
        uint8_t loKey, hiKey, loVel, hiVel;
    } cases[] = {
        {"preset keys over open instrument", {keys(60, 72)}, {}, 1, 60, 72, 0, 127},
        {"disjoint keys", {keys(0, 50)}, {keys(60, 72)}, 0, 0, 0, 0, 0},
        {"touching keys", {keys(0, 60)}, {keys(60, 72)}, 1, 60, 60, 0, 127},
        {"overlapping keys and velocities", {keys(40, 70), vels(10, 100)}, {keys(60, 90), vels(50, 127)}, 1, 60,
         70, 50, 100},
        {"disjoint velocities", {vels(0, 49)}, {vels(50, 127)}, 0, 0, 0, 0, 0},
        {"instrument inside preset", {keys(0, 127)}, {keys(30, 40), vels(1, 2)}, 1, 30, 40, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Gen> ig = c.instGens;
        // The sampleID goes last, and the instrument generator likewise below, so that the ranges
        // are already in force when the region is made.
        ig.push_back(sample(0));
        std::vector<Gen> pg = c.presetGens;
        pg.push_back(inst(0));
        auto regions = load(fontWith({instrument({zone(ig)})}, {preset({zone(pg)})}));
        // Must stop the test on a mismatch, since regions[0] is read next.
        ASSERT_EQ(regions.size(), c.count);
        if (c.count == 0) continue;
        EXPECT_EQ(regions[0].loKey, c.loKey);
        EXPECT_EQ(regions[0].hiKey, c.hiKey);
        EXPECT_EQ(regions[0].loVel, c.loVel);
        EXPECT_EQ(regions[0].hiVel, c.hiVel);
    }
}

// A generator in a later zone replaces the inherited value, while those it leaves out come from
// the base zone. Times are in timecents: 1200 gives 2^(1200/1200) = 2 seconds, and 0 gives 1
// second.
TEST(RegionBuild, InstrumentBaseZoneIsInheritedAndOverridden) {
    auto instruments = {instrument({
        zone({Gen(sf2::attackVolEnv, 1200), keys(0, 59)}), // base zone: no sampleID
        zone({sample(0)}),                                  // inherits both
        zone({keys(60, 72), sample(0)}),                    // own range
        zone({Gen(sf2::attackVolEnv, 0), sample(0)}),       // own attack
    })};
    // Four zones give three regions, because the base zone stores none. Region i therefore belongs
    // to instrument zone i + 1.
    auto open = load(fontWith(instruments, {preset({zone({inst(0)})})}));
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0].ampEnv.attack, 2.0f);
    EXPECT_EQ(open[0].hiKey, 59);
    EXPECT_EQ(open[1].ampEnv.attack, 2.0f);
    EXPECT_EQ(open[1].loKey, 60);
    EXPECT_EQ(open[1].hiKey, 72);
    EXPECT_EQ(open[2].ampEnv.attack, 1.0f);
    EXPECT_EQ(open[2].hiKey, 59);

    // Under a preset zone of keys 60-127 only the zone with its own range passes.
    auto high = load(fontWith(instruments, {preset({zone({keys(60, 127), inst(0)})})}));
    // The inherited range 0-59 shares no key with 60-127, so the second and fourth zones drop out
    // and only 60-72 remains.
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(high[0].loKey, 60);
    EXPECT_EQ(high[0].hiKey, 72);
    // Replacing the range doesn't cut the zone off from the rest of the base: the attack is still
    // inherited.
    EXPECT_EQ(high[0].ampEnv.attack, 2.0f);
}

TEST(RegionBuild, FirstInstrumentZoneThatStoresNothingBecomesTheBase) {
    auto instruments = {instrument({
        zone({Gen(sf2::fineTune, 9), keys(0, 10), sample(0)}), // fails under keys 20-127
        zone({keys(20, 30), sample(0)}),
    })};
    // Keys 0-10 miss 20-127, so the first zone stores nothing and is taken as the base despite its
    // sampleID. Its fineTune reaches the second zone, whose own range 20-30 replaces the inherited
    // 0-10.
    auto regions = load(fontWith(instruments, {preset({zone({keys(20, 127), inst(0)})})}));
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].fineTune, 9);
    EXPECT_EQ(regions[0].loKey, 20);

    // When the first zone does store a region, it is no base.
    auto stored = load(fontWith(instruments, {preset({zone({inst(0)})})}));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].fineTune, 9);
    EXPECT_EQ(stored[1].fineTune, 0);
}

TEST(RegionBuild, FirstPresetZoneWithoutAnHonouredInstrumentIsTheBase) {
    auto instruments = {instrument({zone({sample(0)})})};
    // Index 1 is the terminal record, 2 is the first index past the array, and 65535 is the
    // largest that a 16-bit amount can hold.
    for (int unusable : {1, 2, 65535}) { // instNum is 2 with the terminal record
        SCOPED_TRACE(unusable);
        auto regions = load(fontWith(
            instruments, {preset({zone({Gen(sf2::fineTune, 7), inst(unusable)}), zone({inst(0)}), zone({inst(0)})})}));
        // The base zone adds no region itself, and its fineTune reaches both later zones, not just
        // the next one.
        ASSERT_EQ(regions.size(), 2u);
        EXPECT_EQ(regions[0].fineTune, 7);
        EXPECT_EQ(regions[1].fineTune, 7);
    }
    // A first zone that uses an instrument is no base.
    auto regions = load(fontWith(instruments, {preset({zone({Gen(sf2::fineTune, 7), inst(0)}), zone({inst(0)})})}));
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].fineTune, 7);
    EXPECT_EQ(regions[1].fineTune, 0);
}

TEST(RegionBuild, InstrumentsAreWalkedAfreshEachTime) {
    // The base zone's 2 and the zone's own 1 add up to a start of 3, as sample 0 starts at 0. An
    // offset left over from an earlier walk of the instrument would push the start above 3.
    auto instruments = {instrument({zone({Gen(sf2::startAddrsOffset, 2)}), zone({Gen(sf2::startAddrsOffset, 1), sample(0)})})};
    // The first preset names the instrument twice within one zone, the second once more, so the
    // instrument is walked three times in one load.
    auto presets = {preset({zone({inst(0), Gen(sf2::fineTune, 5), inst(0)})}, 0), preset({zone({inst(0)})}, 1)};
    FontPtr f = kivtest::load(fontWith(instruments, presets));
    ASSERT_NE(f, nullptr);
    auto first = regionsOf(f.get(), 0), second = regionsOf(f.get(), 1);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);
    for (const kiv_region &r : {first[0], first[1], second[0]}) EXPECT_EQ(r.start, 3u);
    // Generators between two instrument generators reach only the second's regions.
    EXPECT_EQ(first[0].fineTune, 0);
    // The fineTune stands after the first instrument generator and before the second. Regions are
    // made when an instrument generator is met, with the values gathered up to then.
    EXPECT_EQ(first[1].fineTune, 5);
    EXPECT_EQ(second[0].fineTune, 0);
}

TEST(RegionBuild, RegionsLieInWalkOrder) {
    sf2::Font font = fontWith({}, {});
    font.addSample("s1", {1, 2}, 11025);
    font.addSample("s2", {1, 2}, 8000);
    // The second zone holds two sampleIDs and gives a region for each, just as a preset zone gives
    // regions for each of its instruments.
    font.instruments = {instrument({zone({sample(0)}), zone({sample(1), sample(2)})}), instrument({zone({sample(2)})})};
    font.presets = {preset({zone({inst(1), inst(0)}), zone({inst(1)})})};
    auto regions = load(font);
    ASSERT_EQ(regions.size(), 5u);
    // The sample rate tells which sample a region plays. Preset zone 0 walks instrument 1 (8000),
    // then instrument 0 (22050, 11025, 8000); preset zone 1 walks instrument 1 again (8000).
    const uint32_t rates[] = {8000, 22050, 11025, 8000, 8000};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(regions[i].sampleRate, rates[i]) << i;
}

// Address offsets are the exception to replacement: the base zone's 10 and the zone's own 5 are
// summed, and the preset zone's 3 comes on top.
TEST(RegionBuild, AddressOffsetsAddUpThroughBaseZoneAndPresetZone) {
    sf2::Font font = fontWith({}, {});
    font.addSample("s1", {1, 2, 3, 4, 5, 6, 7, 8}, 44100); // dwStart 56, dwEnd 64, loop 56..64
    font.instruments = {instrument({zone({Gen(sf2::startAddrsOffset, 10)}),
                                    zone({Gen(sf2::startAddrsOffset, 5), Gen(sf2::endloopAddrsOffset, -2), sample(1)})})};
    font.presets = {preset({zone({Gen(sf2::startAddrsOffset, 3), Gen(sf2::startloopAddrsCoarseOffset, 1), inst(0)})})};
    auto regions = load(font);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].start, 56u + 15u + 3u);
    // One coarse step is 32768 samples. The result, 32824, lies beyond the font's 110 samples and
    // is kept as it is; only the region's end is held within them.
    EXPECT_EQ(regions[0].loopStart, 56u + 32768u);
    EXPECT_EQ(regions[0].loopEnd, 64u - 2u - 1u);
}

// The test for zero looks at the header's value before the offset is added: 0 + 7 stays 7, while 9
// + 7 gives 15 after the subtraction, and 9 alone gives 8.
TEST(RegionBuild, LoopEndDropsOneOnlyForANonZeroSampleLoopEnd) {
    sf2::Font font = fontWith({instrument({zone({Gen(sf2::endloopAddrsOffset, 7), sample(0)})})},
                              {preset({zone({inst(0)})})});
    font.samples[0].endLoop = 0;
    EXPECT_EQ(load(font)[0].loopEnd, 7u);
    font.samples[0].endLoop = 9;
    EXPECT_EQ(load(font)[0].loopEnd, 15u);
    font.instruments[0].zones[0].gens = {sample(0)};
    EXPECT_EQ(load(font)[0].loopEnd, 8u);
}

// The offset is added to dwEnd first. A sum of 0 means the end of all samples; otherwise the end
// is the sum plus one, at most n. So 10 - 2 gives 9 and 0 + 3 gives 4, but 1 - 1 gives n.
// 0xFFFFFFFF must give n too, though adding one in 32 bits would wrap to 0.
TEST(RegionBuild, EndIsOnePastTheLastSampleAndWithinTheSamples) {
    const uint32_t n = 56; // fontSampleCount
    const struct {
        uint32_t dwEnd;
        int endOffset;
        uint32_t end;
    } cases[] = {{10, 0, 11}, {n - 2, 0, n - 1}, {n - 1, 0, n}, {n, 0, n}, {n + 5, 0, n}, {0, 0, n},
                 {0xFFFFFFFFu, 0, n}, {10, -2, 9}, {n, -1, n}, {0, 3, 4}, {1, -1, n}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.dwEnd << " " << c.endOffset);
        sf2::Font font = fontWith({instrument({zone({Gen(sf2::endAddrsOffset, c.endOffset), sample(0)})})},
                                  {preset({zone({inst(0)})})});
        font.samples[0].end = c.dwEnd;
        auto regions = load(font);
        ASSERT_EQ(regions.size(), 1u);
        EXPECT_EQ(regions[0].end, c.end);
    }
}

// The preset's overridingRootKey of 10 must show up nowhere: the first region takes the header's
// pitch, the second the instrument's 60. Read as a signed byte, 200 would come out as -56.
TEST(RegionBuild, RootKeyComesFromTheSampleUnlessTheInstrumentOverrides) {
    sf2::Font font = fontWith({instrument({zone({sample(0)}), zone({Gen(sf2::overridingRootKey, 60), sample(0)})})},
                              {preset({zone({Gen(sf2::overridingRootKey, 10), inst(0)})})});
    font.samples[0].originalPitch = 200; // read without sign
    auto regions = load(font);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].rootKey, 200);
    EXPECT_EQ(regions[1].rootKey, 60);
}

// Fine tuning is 10 + 3 - 5 = 8. Coarse tuning, 60 + 60, is not held to the range of a single
// generator, and scaleTuning shows its default of 100.
TEST(RegionBuild, TuningAddsPresetInstrumentAndPitchCorrection) {
    sf2::Font font = fontWith({instrument({zone({Gen(sf2::fineTune, 10), Gen(sf2::coarseTune, 60), sample(0)})})},
                              {preset({zone({Gen(sf2::fineTune, 3), Gen(sf2::coarseTune, 60), inst(0)})})});
    font.samples[0].pitchCorrection = -5;
    auto regions = load(font);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].fineTune, 8);
    EXPECT_EQ(regions[0].coarseTune, 120);
    EXPECT_EQ(regions[0].scaleTuning, 100);
}

// Sets instrument and preset values that overlap on purpose, so that one region shows which
// generators add up, which count in the instrument alone, and which unit each field ends in.
TEST(RegionBuild, RegionIsMergedAndConverted) {
    sf2::Font font = fontWith(
        {instrument({zone({Gen(sf2::attackVolEnv, 1200), Gen(sf2::sustainVolEnv, 60), Gen(sf2::sustainModEnv, 250),
                           Gen(sf2::delayVibLFO, -1200), Gen(sf2::holdModEnv, 1200), Gen(sf2::keynumToModEnvHold, 50),
                           Gen(sf2::pan, 250), Gen(sf2::initialAttenuation, 60), Gen(sf2::sampleModes, 3),
                           Gen(sf2::exclusiveClass, 4), Gen(sf2::initialFilterFc, 13000), sample(0)})})},
        {preset({zone({Gen(sf2::pan, 250), Gen(sf2::initialFilterFc, 1000), Gen(sf2::sampleModes, 1),
                       Gen(sf2::exclusiveClass, 2), inst(0)})})});
    auto regions = load(font);
    ASSERT_EQ(regions.size(), 1u);
    const kiv_region &r = regions[0];
    EXPECT_EQ(r.ampEnv.attack, 2.0f);
    // A time that no generator sets comes out as exactly 0.
    EXPECT_EQ(r.ampEnv.delay, 0.0f);
    EXPECT_EQ(r.ampEnv.release, 0.0f);
    // Volume sustain is an attenuation in centibels, so 60 becomes a gain of 10^(-60/200), about
    // 0.501. Modulation sustain is a drop in tenths of a percent: 250 leaves 0.75.
    EXPECT_FLOAT_EQ(r.ampEnv.sustain, static_cast<float>(std::pow(10.0, -60.0 / 200.0)));
    EXPECT_EQ(r.modEnv.sustain, 0.75f);
    EXPECT_EQ(r.modEnv.hold, 1200.0f); // key-scaled: left in timecents
    EXPECT_EQ(r.delayVibLFO, 0.5f);
    EXPECT_EQ(r.delayModLFO, 0.0f);
    // The two pans add up to 500, in tenths of a percent, which gives 0.5.
    EXPECT_EQ(r.pan, 0.5f);
    EXPECT_EQ(r.initialAttenuation, 6.0f);
    // 13000 + 1000 is 14000, which is held to the upper limit of 13500.
    EXPECT_EQ(r.initialFilterFc, 13500);
    EXPECT_EQ(r.loopMode, KIV_LOOP_UNTIL_RELEASE); // preset-level sampleModes has no effect
    // The preset's 2 is ignored; added in, it would give 6.
    EXPECT_EQ(r.exclusiveClass, 4u);
    EXPECT_EQ(r.sampleRate, 22050u);
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.loopStart, 0u);
    EXPECT_EQ(r.loopEnd, 9u);
    EXPECT_EQ(r.end, 11u);
}

TEST(RegionBuild, ModulatorsChangeNoRegion) {
    sf2::Font plain = fontWith({instrument({zone({Gen(sf2::pan, 40), sample(0)})})}, {preset({zone({inst(0)})})});
    sf2::Font modulated = plain;
    sf2::Mod m;
    m.srcOper = 2;
    m.destOper = sf2::initialAttenuation;
    m.amount = 960;
    modulated.instruments[0].zones[0].mods = {m, m, m};
    modulated.presets[0].zones[0].mods = {m};
    auto a = load(plain), b = load(modulated);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Comparing bytes covers each field of kiv_region, including any added later.
    EXPECT_EQ(std::memcmp(&a[0], &b[0], sizeof(kiv_region)), 0);
}

// ---- Malformed zone structure ----------------------------------------------------

// Patches one 16-bit field of record `index` of a hydra chunk.
void patch(sf2::Chunk &tree, const char *id, size_t recordSize, size_t index, size_t fieldOffset, uint16_t value) {
    // Values change but no chunk changes its size, so the chunks still load and only the links
    // between records are wrong. For example, phdr record 1 with field offset 24 writes at byte 38
    // + 24 = 62.
    sf2::putU16(tree.find(id)->data, recordSize * index + fieldOffset, value);
}

struct BadStructure {
    const char *what;
    void (*apply)(sf2::Chunk &tree);
    size_t regions; // of preset 0; the good zone gives 1
};

// The font: preset 0 with one zone naming instrument 0, whose one zone plays
// sample 0. Records: phdr 2, pbag 2, pgen 2, inst 2, ibag 2, igen 2, shdr 2.
const BadStructure kBadStructures[] = {
    {"as built", [](sf2::Chunk &) {}, 1},
    {"preset bag range decreasing", [](sf2::Chunk &t) {
         // Records own the stretch from their own index up to the next record's index. From 1 to 0
         // is no stretch at all, so the preset has no zones.
         patch(t, "phdr", 38, 0, 24, 1);
         patch(t, "phdr", 38, 1, 24, 0);
     }, 0},
    {"preset bag range past the end", [](sf2::Chunk &t) { patch(t, "phdr", 38, 1, 24, 500); }, 1},
    {"preset bag range starting past the end", [](sf2::Chunk &t) {
         // Both ends lie past the two pbag records, so nothing is left. In the case above only the
         // end is too large, and the good zone at index 0 is still found.
         patch(t, "phdr", 38, 0, 24, 400);
         patch(t, "phdr", 38, 1, 24, 500);
     }, 0},
    {"preset generators decreasing", [](sf2::Chunk &t) { patch(t, "pbag", 4, 0, 0, 2); }, 0},
    {"preset generators past the end", [](sf2::Chunk &t) { patch(t, "pbag", 4, 1, 0, 900); }, 1},
    {"preset generators wholly past the end", [](sf2::Chunk &t) {
         patch(t, "pbag", 4, 0, 0, 800);
         patch(t, "pbag", 4, 1, 0, 900);
     }, 0},
    {"instrument bag range decreasing", [](sf2::Chunk &t) {
         patch(t, "inst", 22, 0, 20, 1);
         patch(t, "inst", 22, 1, 20, 0);
     }, 0},
    {"instrument bag range past the end", [](sf2::Chunk &t) { patch(t, "inst", 22, 1, 20, 65535); }, 1},
    {"instrument generators decreasing", [](sf2::Chunk &t) { patch(t, "ibag", 4, 0, 0, 2); }, 0},
    {"instrument generators past the end", [](sf2::Chunk &t) { patch(t, "ibag", 4, 1, 0, 65535); }, 1},
    {"instrument generators wholly past the end", [](sf2::Chunk &t) {
         patch(t, "ibag", 4, 0, 0, 1000);
         patch(t, "ibag", 4, 1, 0, 2000);
     }, 0},
    {"instrument index at instNum - 1", [](sf2::Chunk &t) { patch(t, "pgen", 4, 0, 2, 1); }, 0},
    {"instrument index far out", [](sf2::Chunk &t) { patch(t, "pgen", 4, 0, 2, 40000); }, 0},
    {"sampleID of the terminal header", [](sf2::Chunk &t) { patch(t, "igen", 4, 0, 2, 1); }, 1},
    {"sampleID at shdrNum", [](sf2::Chunk &t) { patch(t, "igen", 4, 0, 2, 2); }, 0},
    {"sampleID far out", [](sf2::Chunk &t) { patch(t, "igen", 4, 0, 2, 65535); }, 0},
};

// Bad links cost regions, never the font or the preset. The limits differ at the terminal records:
// an instrument index of instNum - 1 is refused, while a sampleID may name the terminal header and
// fails only from shdrNum on.
TEST(RegionBuild, MalformedZoneStructureIsPassedOver) {
    for (const BadStructure &b : kBadStructures) {
        SCOPED_TRACE(b.what);
        // Built anew for each case, because apply changes the tree in place.
        sf2::Chunk tree = sf2::build(fontWith({instrument({zone({sample(0)})})}, {preset({zone({inst(0)})})}));
        b.apply(tree);
        FontPtr f = kivtest::load(sf2::serialize(tree));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->presetNum, 1);
        EXPECT_EQ(regionsOf(f.get()).size(), b.regions);
    }
}

TEST(RegionBuild, SampleIdWithoutHeaderActsLikeAFailedRangeTest) {
    // The first zone names no sample header, so it stores nothing and becomes
    // the base zone of the second.
    auto regions = load(fontWith({instrument({zone({Gen(sf2::fineTune, 4), sample(9)}), zone({sample(0)})})},
                                 {preset({zone({inst(0)})})}));
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].fineTune, 4);
}

// 46341 is the smallest number whose square exceeds INT32_MAX, as 46340 * 46340 is 2147395600.
// Each list alone still fits the 16-bit generator indices of the bags.
TEST(RegionBuild, MoreRegionsThanAPresetCanHoldGiveNull) {
    // 46341 instrument generators, each naming an instrument of 46341 sampleIDs:
    // 46341 * 46341 = 2147488281 regions, above INT32_MAX.
    const int n = 46341;
    std::vector<Gen> sampleIds(n, sample(0)), instrumentGens(n, inst(0));
    sf2::Font font = fontWith({instrument({zone(sampleIds)})}, {preset({zone(instrumentGens)})});
    // The whole font is refused, not just the preset that is too large.
    EXPECT_EQ(kivtest::load(font), nullptr);
}

} // namespace
