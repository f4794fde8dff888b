// The SoundFont 2 modulators: curves, source normalisation, the default list,
// replacement and addition across zones, records that are left out, linked
// modulators, and evaluation with hostile amounts.
//
// Expected values are worked out from the curves' definitions (the concave
// table's points are -(5/12) log10((127 - i) / 127), straight lines between
// them), not taken from the code.
#include "sf2/modulator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Source operands as a file writes them.
constexpr uint16_t kMidiCC = 0x0080;
constexpr uint16_t kMaxToMin = 0x0100;
constexpr uint16_t kBipolar = 0x0200;
constexpr uint16_t kConcave = 1 << 10;
constexpr uint16_t kConvex = 2 << 10;
constexpr uint16_t kSwitch = 3 << 10;
constexpr uint16_t kNoController = 0;
constexpr uint16_t kVelocity = 2;
constexpr uint16_t kKey = 3;
constexpr uint16_t kPolyPressure = 10;
constexpr uint16_t kChannelPressure = 13;
constexpr uint16_t kPitchWheel = 14;
constexpr uint16_t kWheelRange = 16;
constexpr uint16_t kLinkSource = 127;
constexpr uint16_t kAbsolute = 2;

constexpr uint16_t cc(int number) { return static_cast<uint16_t>(kMidiCC | number); }
constexpr uint16_t linkTo(int index) { return static_cast<uint16_t>(0x8000 | index); }

// Destinations the defaults leave alone, so a test modulator's sum reads
// on its own.
constexpr uint16_t kFine = KIV_GEN_FINE_TUNE;
constexpr uint16_t kCoarse = KIV_GEN_COARSE_TUNE;
constexpr uint16_t kFc = KIV_GEN_INITIAL_FILTER_FC;
constexpr uint16_t kAtten = KIV_GEN_INITIAL_ATTENUATION;

kiv_hydra_pmod rec(uint16_t src, uint16_t dest, int16_t amount, uint16_t amtSrc = 0, uint16_t transform = 0) {
    kiv_hydra_pmod r;
    r.sfModSrcOper = src;
    r.sfModDestOper = dest;
    r.modAmount = amount;
    r.sfModAmtSrcOper = amtSrc;
    r.sfModTransOper = transform;
    return r;
}

using Records = std::vector<kiv_hydra_pmod>;

kiv_mod_zone zoneOf(const Records &records) {
    return kiv_mod_zone{records.empty() ? nullptr : records.data(), static_cast<uint32_t>(records.size())};
}

std::vector<kiv_mod> build(const Records &instGlobal, const Records &instLocal = {}, const Records &presetGlobal = {},
                           const Records &presetLocal = {}) {
    const uint32_t bound = kiv_mod_build_bound(static_cast<uint32_t>(instGlobal.size()),
                                               static_cast<uint32_t>(instLocal.size()),
                                               static_cast<uint32_t>(presetGlobal.size()),
                                               static_cast<uint32_t>(presetLocal.size()));
    std::vector<kiv_mod> list(bound);
    const uint32_t count = kiv_mod_build(zoneOf(instGlobal), zoneOf(instLocal), zoneOf(presetGlobal),
                                         zoneOf(presetLocal), list.data(), bound);
    EXPECT_LE(count, bound);
    list.resize(count < bound ? count : bound);
    return list;
}

// A voice's sources: a note at full velocity on a channel at full volume
// and expression, pan and wheel centred, a 2-semitone wheel range.
struct Voice {
    std::array<uint8_t, 128> controllers{};
    kiv_mod_sources sources{};

    Voice() {
        controllers[7] = 127;
        controllers[10] = 64;
        controllers[11] = 127;
        sources.velocity = 127;
        sources.key = 60;
        sources.pitchWheel = 8192;
        sources.wheelSensitivity = 2.0f;
        sources.cc = controllers.data();
    }
    Voice(const Voice &other) : controllers(other.controllers), sources(other.sources) {
        sources.cc = controllers.data();
    }
    Voice &operator=(const Voice &) = delete;
};

using Amounts = std::array<float, KIV_MOD_DESTS>;

Amounts evaluate(const std::vector<kiv_mod> &list, const Voice &voice) {
    Amounts amounts;
    amounts.fill(std::numeric_limits<float>::quiet_NaN());
    kiv_mod_evaluate(list.data(), static_cast<uint32_t>(list.size()), &voice.sources, amounts.data());
    return amounts;
}

// The concave curve's points, from their definition in double precision.
double concavePoint(int i) {
    if (i >= 127) return 1.0;
    return -(5.0 / 12.0) * std::log10((127.0 - i) / 127.0);
}

double concaveAt(double x) {
    const double t = 127.0 * x;
    if (t <= 0.0) return 0.0;
    if (t >= 127.0) return 1.0;
    const int i = static_cast<int>(t);
    return concavePoint(i) + (t - i) * (concavePoint(i + 1) - concavePoint(i));
}

// The curve at values from the table of points, worked out by hand:
//   concave(1/2)     = (c63 + c64) / 2            = 0.125434771
//   concave(1/128)   = (127/128) c1               = 0.00141931424
//   concave(127/128) = c126 + (1/128)(1 - c126)   = 0.877549068
//   concave(63/64)   = c125 + (1/64)(c126 - c125) = 0.753115565
//   convex(1/2)      = 1 - concave(1/2)           = 0.874565229
//   convex(1/128)    = (127/128)(1 - c126)        = 0.122450932
constexpr float kConcaveHalf = 0.125434771f;
constexpr float kConcaveLow = 0.00141931424f;
constexpr float kConcaveTop = 0.877549068f;
constexpr float kConcave6364 = 0.753115565f;
constexpr float kConvexHalf = 0.874565229f;
constexpr float kConvexLow = 0.122450932f;

TEST(Modulators, CurvesByDirectionAndPolarity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        uint16_t source;
        float x;
        float expected;
    } cases[] = {
        // linear
        {0, 0.0f, 0.0f}, {0, 0.5f, 0.5f}, {0, 1.0f, 1.0f},
        {kMaxToMin, 0.0f, 1.0f}, {kMaxToMin, 0.25f, 0.75f}, {kMaxToMin, 1.0f, 0.0f},
        {kBipolar, 0.0f, -1.0f}, {kBipolar, 0.5f, 0.0f}, {kBipolar, 0.75f, 0.5f}, {kBipolar, 1.0f, 1.0f},
        {kBipolar | kMaxToMin, 0.0f, 1.0f}, {kBipolar | kMaxToMin, 0.25f, 0.5f}, {kBipolar | kMaxToMin, 1.0f, -1.0f},
        // concave: slow at first; a 7-bit controller's top stays below 1
        {kConcave, 0.0f, 0.0f}, {kConcave, 1.0f / 128, kConcaveLow}, {kConcave, 0.5f, kConcaveHalf},
        {kConcave, 127.0f / 128, kConcaveTop}, {kConcave, 1.0f, 1.0f},
        {kConcave | kMaxToMin, 0.0f, 1.0f}, {kConcave | kMaxToMin, 0.5f, kConcaveHalf},
        {kConcave | kMaxToMin, 127.0f / 128, kConcaveLow}, {kConcave | kMaxToMin, 1.0f, 0.0f},
        // bipolar concave: each half the whole curve, mirrored round the centre
        {kConcave | kBipolar, 0.0f, -1.0f}, {kConcave | kBipolar, 0.25f, -kConcaveHalf},
        {kConcave | kBipolar, 0.5f, 0.0f}, {kConcave | kBipolar, 0.75f, kConcaveHalf},
        {kConcave | kBipolar, 127.0f / 128, kConcave6364}, {kConcave | kBipolar, 1.0f, 1.0f},
        {kConcave | kBipolar | kMaxToMin, 0.0f, 1.0f}, {kConcave | kBipolar | kMaxToMin, 0.25f, kConcaveHalf},
        {kConcave | kBipolar | kMaxToMin, 0.75f, -kConcaveHalf}, {kConcave | kBipolar | kMaxToMin, 1.0f, -1.0f},
        // convex: fast at first
        {kConvex, 0.0f, 0.0f}, {kConvex, 1.0f / 128, kConvexLow}, {kConvex, 0.5f, kConvexHalf}, {kConvex, 1.0f, 1.0f},
        {kConvex | kMaxToMin, 0.0f, 1.0f}, {kConvex | kMaxToMin, 127.0f / 128, kConvexLow},
        {kConvex | kBipolar, 0.25f, -kConvexHalf}, {kConvex | kBipolar, 0.5f, 0.0f},
        {kConvex | kBipolar, 0.75f, kConvexHalf}, {kConvex | kBipolar | kMaxToMin, 0.75f, -kConvexHalf},
        // switch: on from the centre
        {kSwitch, 0.0f, 0.0f}, {kSwitch, 0.49f, 0.0f}, {kSwitch, 0.5f, 1.0f}, {kSwitch, 1.0f, 1.0f},
        {kSwitch | kMaxToMin, 0.0f, 1.0f}, {kSwitch | kMaxToMin, 0.5f, 1.0f}, {kSwitch | kMaxToMin, 0.6f, 0.0f},
        {kSwitch | kBipolar, 0.25f, -1.0f}, {kSwitch | kBipolar, 0.5f, 1.0f},
        {kSwitch | kBipolar | kMaxToMin, 0.0f, 1.0f}, {kSwitch | kBipolar | kMaxToMin, 1.0f, -1.0f},
        // inputs outside 0..1 are held at the ends; NaN counts as 0
        {0, -1.0f, 0.0f}, {0, 2.0f, 1.0f}, {0, nan, 0.0f}, {kConcave | kMaxToMin, nan, 1.0f},
        {kBipolar, 5.0f, 1.0f}, {kConvex, -3.0f, 0.0f},
        // a curve type past switch shapes nothing
        {4 << 10, 0.75f, 0.0f}, {(4 << 10) | kBipolar, 0.75f, 0.0f},
    };
    for (const Case &c : cases) {
        // The index bits play no part in the curve.
        for (uint16_t index : {uint16_t(0), cc(20)}) {
            SCOPED_TRACE(::testing::Message() << "source 0x" << std::hex << (c.source | index) << std::dec
                                              << " at " << c.x);
            EXPECT_FLOAT_EQ(kiv_mod_curve(static_cast<uint16_t>(c.source | index), c.x), c.expected);
        }
    }
}

TEST(Modulators, ConcaveAndConvexAtEverySevenBitValue) {
    for (int v = 0; v <= 128; ++v) {
        SCOPED_TRACE(v);
        const float x = static_cast<float>(v) / 128.0f;
        EXPECT_NEAR(kiv_mod_curve(kConcave, x), concaveAt(v / 128.0), 1e-6);
        // convex(x) = 1 - concave(1 - x), point for point.
        EXPECT_NEAR(kiv_mod_curve(kConvex, x), 1.0 - concaveAt((128 - v) / 128.0), 1e-6);
    }
    // The reference points themselves, at two values worked out by hand:
    // (5/12) log10(127/64) and (5/12) log10(127).
    EXPECT_NEAR(concavePoint(63), 0.1240098946, 1e-10);
    EXPECT_NEAR(concavePoint(126), 0.8765848837, 1e-10);
}

// One modulator read from one source through a linear unipolar curve.
TEST(Modulators, SourcesNormalise) {
    struct Case {
        const char *name;
        uint16_t source;
        float amount;
        void (*set)(Voice &);
        float expected;
    } cases[] = {
        // 7-bit values count in 128ths, so the top is 127/128 of the amount.
        {"velocity 64", kVelocity, 128, [](Voice &v) { v.sources.velocity = 64; }, 64},
        {"velocity 127", kVelocity, 128, [](Voice &v) { v.sources.velocity = 127; }, 127},
        {"key 69", kKey, 128, [](Voice &v) { v.sources.key = 69; }, 69},
        {"poly pressure 1", kPolyPressure, 128, [](Voice &v) { v.sources.keyPressure = 1; }, 1},
        {"channel pressure 100", kChannelPressure, 128, [](Voice &v) { v.sources.channelPressure = 100; }, 100},
        {"CC 20 at 127", cc(20), 128, [](Voice &v) { v.controllers[20] = 127; }, 127},
        {"CC 119 at 5", cc(119), 128, [](Voice &v) { v.controllers[119] = 5; }, 5},
        {"CC 1 at 0", cc(1), 128, [](Voice &v) { v.controllers[1] = 0; }, 0},
        // The wheel counts in 16384ths: 8192 is the exact centre.
        {"wheel top", kPitchWheel, 16384, [](Voice &v) { v.sources.pitchWheel = 16383; }, 16383},
        {"wheel centre", kPitchWheel, 16384, [](Voice &v) { v.sources.pitchWheel = 8192; }, 8192},
        {"wheel centre, bipolar", kPitchWheel | kBipolar, 1000, [](Voice &v) { v.sources.pitchWheel = 8192; }, 0},
        {"wheel bottom, bipolar", kPitchWheel | kBipolar, 1000, [](Voice &v) { v.sources.pitchWheel = 0; }, -1000},
        // The wheel's range counts in 127ths of its semitones.
        {"range 2", kWheelRange, 127, [](Voice &v) { v.sources.wheelSensitivity = 2; }, 2},
        {"range 12", kWheelRange, 127, [](Voice &v) { v.sources.wheelSensitivity = 12; }, 12},
        {"range 0.5", kWheelRange, 1270, [](Voice &v) { v.sources.wheelSensitivity = 0.5f; }, 5},
        // No controller is 1 whatever the curve bits say.
        {"no controller", kNoController, 300, [](Voice &) {}, 300},
        {"no controller, max to min, bipolar", kNoController | kMaxToMin | kBipolar, 300, [](Voice &) {}, 300},
        {"no controller, concave", kNoController | kConcave, -300, [](Voice &) {}, -300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Voice voice;
        c.set(voice);
        const std::vector<kiv_mod> list{{c.source, 0, kFine, 0, c.amount}};
        const Amounts amounts = evaluate(list, voice);
        EXPECT_FLOAT_EQ(amounts[kFine], c.expected);
    }
}

TEST(Modulators, SecondarySourceAndTransform) {
    Voice voice;
    voice.controllers[1] = 64;  // 0.5
    voice.controllers[2] = 32;  // 0.25
    voice.controllers[22] = 0;  // -1 as a bipolar source
    const std::vector<kiv_mod> list{
        {cc(1), cc(2), kFine, 0, 1000},                   // 1000 x 0.5 x 0.25
        {cc(1), kNoController | kMaxToMin, kCoarse, 0, 1000}, // no controller: 1, no curve
        {cc(22) | kBipolar, 0, kFc, 0, 100},              // -100
        {cc(22) | kBipolar, 0, KIV_GEN_INITIAL_FILTER_Q, kAbsolute, 100},
        {cc(22) | kBipolar, cc(2), KIV_GEN_PAN, kAbsolute, -100}, // |-100 x -1 x 0.25|
    };
    const Amounts amounts = evaluate(list, voice);
    EXPECT_FLOAT_EQ(amounts[kFine], 125.0f);
    EXPECT_FLOAT_EQ(amounts[kCoarse], 500.0f);
    EXPECT_FLOAT_EQ(amounts[kFc], -100.0f);
    EXPECT_FLOAT_EQ(amounts[KIV_GEN_INITIAL_FILTER_Q], 100.0f);
    EXPECT_FLOAT_EQ(amounts[KIV_GEN_PAN], 25.0f);
}

TEST(Modulators, DefaultList) {
    // Velocity, volume and expression to attenuation, channel pressure and
    // the mod wheel to vibrato, pan, the two sends and the wheel: nine, the
    // velocity-to-cut-off one left out.
    const std::vector<kiv_mod> list = build({});
    ASSERT_EQ(list.size(), 9u);
    EXPECT_TRUE(kiv_mod_list_is_live(list.data(), static_cast<uint32_t>(list.size())));

    // At rest only the three 960 cB max-to-min concave curves take anything:
    // 960 x concave(1/128) each at 127.
    Voice rest;
    Amounts amounts = evaluate(list, rest);
    for (size_t d = 0; d < amounts.size(); ++d) {
        if (d != kAtten) {
            EXPECT_EQ(amounts[d], 0.0f) << "destination " << d;
        }
    }
    EXPECT_NEAR(amounts[kAtten], 3 * 960 * 0.00141931424, 1e-4);

    Voice played;
    played.sources.velocity = 64;        // 960 x concave(1/2)       = 120.417380
    played.controllers[7] = 100;         // 960 x concave(28/128)    =  42.885491
    played.controllers[11] = 127;        // 960 x concave(1/128)     =   1.362542
    played.controllers[10] = 127;        // 500 x (2 x 127/128 - 1)
    played.controllers[91] = 64;         // 200 x 1/2
    played.controllers[93] = 127;        // 200 x 127/128
    played.controllers[1] = 64;          // 50 x 1/2
    played.sources.channelPressure = 127; // 50 x 127/128
    played.sources.pitchWheel = 16383;   // 12700 x (16383/8192 - 1) x 2/127 = 199.975586
    amounts = evaluate(list, played);
    EXPECT_NEAR(amounts[kAtten], 164.665413, 1e-3);
    EXPECT_EQ(amounts[KIV_GEN_PAN], 492.1875f);
    EXPECT_EQ(amounts[KIV_GEN_REVERB_EFFECTS_SEND], 100.0f);
    EXPECT_EQ(amounts[KIV_GEN_CHORUS_EFFECTS_SEND], 198.4375f);
    EXPECT_EQ(amounts[KIV_GEN_VIB_LFO_TO_PITCH], 74.609375f);
    EXPECT_NEAR(amounts[KIV_MOD_DEST_PITCH], 199.975586, 1e-3);
    EXPECT_EQ(amounts[kFc], 0.0f);

    // The wheel's range in cents, down at the bottom.
    struct Wheel {
        uint16_t position;
        float range;
        float cents;
    } wheels[] = {{0, 2, -200}, {8192, 2, 0}, {12288, 2, 100}, {0, 12, -1200}, {4096, 24, -1200}, {0, 0, 0}};
    for (const Wheel &w : wheels) {
        Voice voice;
        voice.sources.pitchWheel = w.position;
        voice.sources.wheelSensitivity = w.range;
        EXPECT_FLOAT_EQ(evaluate(list, voice)[KIV_MOD_DEST_PITCH], w.cents)
            << "wheel " << w.position << ", range " << w.range;
    }
}

// The default velocity-to-attenuation modulator as a font writes it, with
// another amount.
kiv_hydra_pmod velocityToAttenuation(int16_t amount) {
    return rec(kVelocity | kMaxToMin | kConcave, kAtten, amount);
}

TEST(Modulators, InstrumentZonesReplaceIdenticalModulators) {
    Voice voice;
    voice.sources.velocity = 64;
    voice.controllers[20] = 64;
    voice.controllers[7] = 0;   // 960 cB from the volume modulator, unless replaced
    voice.controllers[11] = 0;  // and from expression
    const float half = 0.125434771f; // concave(1/2), velocity 64
    struct Case {
        const char *name;
        Records global, local;
        size_t count;
        float atten, fine;
    } cases[] = {
        {"global replaces a default", {velocityToAttenuation(480)}, {}, 9, 480 * half + 1920, 0},
        {"local replaces a default", {}, {velocityToAttenuation(240)}, 9, 240 * half + 1920, 0},
        {"local replaces global and default", {velocityToAttenuation(480)}, {velocityToAttenuation(240)}, 9,
         240 * half + 1920, 0},
        {"local replaces global", {rec(cc(20), kFine, 100)}, {rec(cc(20), kFine, 300)}, 10, 960 * half + 1920, 150},
        {"the last of identical records in a zone wins",
         {},
         {rec(cc(20), kFine, 100), rec(cc(20), kFine, 300)},
         10,
         960 * half + 1920,
         150},
        {"the rest accumulate", {rec(cc(20), kFine, 100)}, {rec(cc(21), kFine, 300)}, 11, 960 * half + 1920, 50},
        {"a replaced volume modulator", {rec(cc(7) | kMaxToMin | kConcave, kAtten, 0)}, {}, 8, 960 * half + 960, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<kiv_mod> list = build(c.global, c.local);
        EXPECT_EQ(list.size(), c.count);
        const Amounts amounts = evaluate(list, voice);
        EXPECT_FLOAT_EQ(amounts[kAtten], c.atten);
        EXPECT_FLOAT_EQ(amounts[kFine], c.fine);
    }
}

TEST(Modulators, IdentityTakesSourcesDestinationAndTransform) {
    // Each differs from the default velocity modulator in one field but the
    // amount, so it is added beside the default instead of replacing it.
    const kiv_hydra_pmod base = velocityToAttenuation(100);
    kiv_hydra_pmod variants[5] = {base, base, base, base, base};
    variants[0].sfModSrcOper = kVelocity | kMaxToMin; // linear instead of concave
    variants[1].sfModSrcOper = kKey | kMaxToMin | kConcave;
    variants[2].sfModDestOper = kFc;
    variants[3].sfModAmtSrcOper = cc(1);
    variants[4].sfModTransOper = kAbsolute;
    for (const kiv_hydra_pmod &variant : variants) {
        EXPECT_EQ(build({}, {variant}).size(), 10u);
        // ...and at the preset level it is appended rather than added in.
        EXPECT_EQ(build({}, {}, {}, {variant}).size(), 10u);
    }
    EXPECT_EQ(build({}, {base}).size(), 9u);
}

TEST(Modulators, PresetZonesAddToTheInstrumentLevel) {
    Voice voice;
    voice.sources.velocity = 64;
    voice.controllers[20] = 64;
    voice.controllers[21] = 64;
    const float half = 0.125434771f;
    const float rest = 2 * 960 * 0.00141931424f; // volume and expression at 127
    struct Case {
        const char *name;
        Records instLocal, presetGlobal, presetLocal;
        size_t count;
        float atten, fine;
    } cases[] = {
        {"adds to a default", {}, {}, {velocityToAttenuation(480)}, 9, 1440 * half + rest, 0},
        {"adds to a replaced default", {velocityToAttenuation(240)}, {velocityToAttenuation(480)}, {}, 9,
         720 * half + rest, 0},
        {"preset local replaces preset global, then adds",
         {},
         {velocityToAttenuation(100)},
         {velocityToAttenuation(200)},
         9,
         1160 * half + rest,
         0},
        {"adds to an instrument zone's", {rec(cc(20), kFine, 100)}, {rec(cc(20), kFine, 60)}, {}, 10, 960 * half + rest,
         80},
        {"appended when nothing matches", {rec(cc(20), kFine, 100)}, {}, {rec(cc(21), kFine, 60)}, 11,
         960 * half + rest, 80},
        {"cancels a default", {}, {velocityToAttenuation(-960)}, {}, 8, rest, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<kiv_mod> list = build({}, c.instLocal, c.presetGlobal, c.presetLocal);
        EXPECT_EQ(list.size(), c.count);
        const Amounts amounts = evaluate(list, voice);
        EXPECT_NEAR(amounts[kAtten], c.atten, 1e-3);
        EXPECT_FLOAT_EQ(amounts[kFine], c.fine);
    }
}

TEST(Modulators, ZeroAmountsAreDropped) {
    // The record GM fonts write to cancel the velocity-to-cut-off default,
    // which has nothing to cancel here: it adds nothing, and the list that
    // only reads note-on sources besides stays still.
    const kiv_hydra_pmod cancel = rec(kVelocity | kMaxToMin, kFc, 0);
    EXPECT_EQ(build({cancel}, {cancel}, {cancel}, {cancel}).size(), 9u);
    const std::vector<kiv_mod> still = build({}, {cancel, rec(cc(7) | kMaxToMin | kConcave, kAtten, 0),
                                                  rec(cc(10) | kBipolar, KIV_GEN_PAN, 0),
                                                  rec(cc(11) | kMaxToMin | kConcave, kAtten, 0),
                                                  rec(kChannelPressure, KIV_GEN_VIB_LFO_TO_PITCH, 0),
                                                  rec(cc(1), KIV_GEN_VIB_LFO_TO_PITCH, 0),
                                                  rec(cc(91), KIV_GEN_REVERB_EFFECTS_SEND, 0),
                                                  rec(cc(93), KIV_GEN_CHORUS_EFFECTS_SEND, 0)});
    ASSERT_EQ(still.size(), 2u); // velocity and the wheel
    EXPECT_TRUE(kiv_mod_list_is_live(still.data(), 2)); // the wheel
}

TEST(Modulators, InvalidRecordsAreLeftOut) {
    Records invalid;
    // Reserved MIDI controllers, as primary and as secondary source.
    for (int n : {0, 6, 32, 33, 38, 63, 98, 99, 100, 101, 120, 121, 126, 127}) {
        invalid.push_back(rec(cc(n), kFine, 100));
        invalid.push_back(rec(kVelocity, kFine, 100, cc(n)));
    }
    // Unknown general controllers; the link source only as a primary source.
    for (int n : {1, 4, 5, 9, 11, 12, 15, 17, 64, 126}) {
        invalid.push_back(rec(static_cast<uint16_t>(n), kFine, 100));
        invalid.push_back(rec(kVelocity, kFine, 100, static_cast<uint16_t>(n)));
    }
    invalid.push_back(rec(kVelocity, kFine, 100, kLinkSource));
    // Curve types past switch.
    invalid.push_back(rec(cc(20) | (4 << 10), kFine, 100));
    invalid.push_back(rec(kVelocity, kFine, 100, cc(20) | (63 << 10)));
    // Destinations that take no modulation, and numbers past the generators.
    for (int dest : {14, 18, 19, 20, 41, 42, 43, 44, 46, 47, 49, 53, 54, 55, 57, 58, KIV_MOD_DEST_PITCH, 60, 100,
                     0x7FFF}) {
        invalid.push_back(rec(cc(20), static_cast<uint16_t>(dest), 100));
    }
    // Transforms other than linear and absolute value.
    for (int transform : {1, 3, 4, 0xFFFF}) {
        invalid.push_back(rec(cc(20), kFine, 100, 0, static_cast<uint16_t>(transform)));
    }
    ASSERT_LE(invalid.size(), 64u * 4);

    // Spread over the four zones (64 records count in each).
    Records zones[4];
    for (size_t i = 0; i < invalid.size(); ++i) zones[i % 4].push_back(invalid[i]);
    for (const Records &z : zones) ASSERT_LE(z.size(), 64u);
    EXPECT_EQ(build(zones[0], zones[1], zones[2], zones[3]).size(), 9u);
}

TEST(Modulators, ValidSourcesAndDestinationsAreKept) {
    struct Case {
        uint16_t src, dest, amtSrc;
    } cases[] = {
        {cc(1), kFine, 0}, {cc(5), kFine, 0}, {cc(31), kFine, 0}, {cc(64), kFine, 0}, {cc(97), kFine, 0},
        {cc(102), kFine, 0}, {cc(119), kFine, 0}, {kNoController, kFine, 0}, {kKey, kFine, 0},
        {kPolyPressure, kFine, 0}, {kChannelPressure, kFine, 0}, {kPitchWheel | kBipolar, kFine, 0},
        {kWheelRange, kFine, 0}, {kVelocity, kFine, cc(119)}, {kVelocity, kFine, kWheelRange},
        {cc(20) | kSwitch | kBipolar | kMaxToMin, kFine, 0},
        {cc(20), KIV_GEN_MOD_LFO_TO_PITCH, 0}, {cc(20), KIV_GEN_MOD_ENV_TO_FILTER_FC, 0},
        {cc(20), KIV_GEN_MOD_LFO_TO_VOLUME, 0}, {cc(20), KIV_GEN_CHORUS_EFFECTS_SEND, 0},
        {cc(20), KIV_GEN_PAN, 0}, {cc(20), KIV_GEN_DELAY_MOD_LFO, 0}, {cc(20), KIV_GEN_KEYNUM_TO_VOL_ENV_DECAY, 0},
        {cc(20), kAtten, 0}, {cc(20), kCoarse, 0}, {cc(20), KIV_GEN_SCALE_TUNING, 0},
        // The sample address offsets, taken at note-on.
        {kKey, KIV_GEN_START_ADDRS_OFFSET, 0}, {kVelocity, KIV_GEN_ENDLOOP_ADDRS_COARSE_OFFSET, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "source 0x" << std::hex << c.src << " to " << std::dec << c.dest);
        const std::vector<kiv_mod> list = build({}, {rec(c.src, c.dest, 100, c.amtSrc)});
        ASSERT_EQ(list.size(), 10u);
        EXPECT_EQ(list[9].src, c.src);
        EXPECT_EQ(list[9].dest, c.dest);
        EXPECT_EQ(list[9].amtSrc, c.amtSrc);
        EXPECT_EQ(list[9].amount, 100.0f);
    }
}

// Checks what every built list promises: destinations in range, links that
// point forward at a modulator reading the link source, and every such
// modulator fed.
void expectWellFormed(const std::vector<kiv_mod> &list) {
    for (size_t i = 0; i < list.size(); ++i) {
        const kiv_mod &m = list[i];
        const bool readsLink = (m.src & 0xFF) == kLinkSource;
        if (m.dest & 0x8000) {
            const size_t target = m.dest & 0x7FFF;
            ASSERT_GT(target, i);
            ASSERT_LT(target, list.size());
            EXPECT_EQ(list[target].src & 0xFF, kLinkSource);
        } else {
            EXPECT_LT(m.dest, KIV_MOD_DESTS);
        }
        if (readsLink) {
            bool fed = false;
            for (size_t j = 0; j < i; ++j) fed = fed || list[j].dest == (0x8000 | i);
            EXPECT_TRUE(fed) << "entry " << i;
        }
        EXPECT_TRUE(m.transform == 0 || m.transform == kAbsolute);
        EXPECT_TRUE(std::isfinite(m.amount));
    }
}

TEST(Modulators, LinksFeedTheirTarget) {
    Voice voice;
    voice.controllers[20] = 64; // 0.5
    voice.controllers[21] = 32; // 0.25
    voice.controllers[22] = 0;  // -1 bipolar
    struct Case {
        const char *name;
        Records zone;
        float fine;
    } cases[] = {
        {"a feeder and its target", {rec(cc(20), linkTo(1), 64), rec(kLinkSource, kFine, 2)}, 64},
        {"two feeders sum",
         {rec(cc(20), linkTo(2), 100), rec(cc(21), linkTo(2), 10), rec(kLinkSource, kFine, 3)},
         157.5f},
        {"the target written first", {rec(kLinkSource, kFine, 1), rec(cc(20), linkTo(0), 100)}, 50},
        {"two links deep",
         {rec(cc(20), linkTo(1), 10), rec(kLinkSource, linkTo(2), 3), rec(kLinkSource, kFine, 2)},
         30},
        {"a secondary source on the target",
         {rec(cc(20), linkTo(1), 100), rec(kLinkSource, kFine, 2, cc(21))},
         25},
        {"absolute value on the target",
         {rec(cc(22) | kBipolar, linkTo(1), 100), rec(kLinkSource, kFine, 1, 0, kAbsolute)},
         100},
        // The summed value goes in as it is: no curve, and not held to 1.
        {"curve bits on the link source",
         {rec(cc(20), linkTo(1), 100), rec(kLinkSource | kConcave | kMaxToMin, kFine, 1)},
         50},
        {"a link value above 1", {rec(cc(20), linkTo(1), 1000), rec(kLinkSource, kFine, 2)}, 1000},
        {"a plain modulator beside the chain",
         {rec(cc(20), linkTo(2), 100), rec(cc(21), kFine, 4), rec(kLinkSource, kFine, 1)},
         51},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int level = 0; level < 4; ++level) {
            Records zones[4];
            zones[level] = c.zone;
            const std::vector<kiv_mod> list = build(zones[0], zones[1], zones[2], zones[3]);
            EXPECT_EQ(list.size(), 9 + c.zone.size()) << "level " << level;
            expectWellFormed(list);
            EXPECT_FLOAT_EQ(evaluate(list, voice)[kFine], c.fine) << "level " << level;
        }
    }
}

// A chain of `targets` link-reading modulators, each feeding the next, with
// one CC 20 modulator (amount 128) at the far end and the last target on
// fineTune.
Records chain(int targets, int16_t amount = 1) {
    Records zone{rec(cc(20), linkTo(1), 128)};
    for (int t = 1; t < targets; ++t) zone.push_back(rec(kLinkSource, linkTo(t + 1), amount));
    zone.push_back(rec(kLinkSource, kFine, amount));
    return zone;
}

TEST(Modulators, BrokenLinksAreLeftOut) {
    struct Case {
        const char *name;
        Records zone;
        size_t count;
    } cases[] = {
        {"to a missing modulator", {rec(cc(20), linkTo(5), 100), rec(kLinkSource, kFine, 1)}, 9},
        {"to one that reads no link", {rec(cc(20), linkTo(1), 100), rec(cc(21), kFine, 10)}, 10},
        {"to itself", {rec(kLinkSource, linkTo(0), 100), rec(cc(20), linkTo(0), 100)}, 9},
        {"round a cycle",
         {rec(kLinkSource, linkTo(1), 1), rec(kLinkSource, linkTo(0), 1), rec(cc(20), linkTo(0), 100)},
         9},
        {"to a target with a fixed destination",
         {rec(cc(20), linkTo(1), 100), rec(kLinkSource, KIV_GEN_KEY_RANGE, 1)},
         9},
        {"from a reserved controller", {rec(cc(0), linkTo(1), 100), rec(kLinkSource, kFine, 1)}, 9},
        {"from a bad transform", {rec(cc(20), linkTo(1), 100, 0, 1), rec(kLinkSource, kFine, 1)}, 9},
        {"a link target nothing feeds", {rec(kLinkSource, kFine, 1)}, 9},
        {"a link past the first 64 records",
         [] {
             Records z{rec(cc(20), linkTo(64), 100)};
             for (int i = 1; i < 64; ++i) z.push_back(rec(kNoController, kFine, 0));
             z.push_back(rec(kLinkSource, kFine, 1));
             return z;
         }(),
         9},
        // 16 link targets in a row are followed; a 17th is too deep, and the
        // chain has nothing left to read.
        {"16 targets deep", chain(16), 9 + 17},
        {"17 targets deep", chain(17), 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<kiv_mod> list = build({}, c.zone);
        EXPECT_EQ(list.size(), c.count);
        expectWellFormed(list);
    }

    // Links count within their own zone: a global feeder's index means the
    // global zone's record, which is not there.
    const std::vector<kiv_mod> split =
        build({rec(cc(20), linkTo(1), 100)}, {rec(cc(21), kFine, 10), rec(kLinkSource, kFine, 1)});
    EXPECT_EQ(split.size(), 10u);

    // The deepest chain passes its value all the way.
    Voice voice;
    voice.controllers[20] = 64;
    EXPECT_FLOAT_EQ(evaluate(build({}, chain(16)), voice)[kFine], 64.0f);
}

TEST(Modulators, EveryLevelOfAChainHoldsAPendingSum) {
    // A comb: each of 16 targets is fed by a CC 20 modulator written before
    // it and by the next target, so while the innermost is evaluated all 16
    // have a partial sum waiting. Each feeder gives 1 and each target passes
    // its sum on, so the outermost collects 16.
    Records zone;
    for (int d = 0; d < 16; ++d) {
        zone.push_back(rec(cc(20), linkTo(2 * d + 1), 2));
        zone.push_back(rec(kLinkSource, d == 0 ? kFine : linkTo(2 * d - 1), 1));
    }
    const std::vector<kiv_mod> list = build({}, zone);
    ASSERT_EQ(list.size(), 9u + 32);
    expectWellFormed(list);
    Voice voice;
    voice.controllers[20] = 64;
    EXPECT_FLOAT_EQ(evaluate(list, voice)[kFine], 16.0f);
}

TEST(Modulators, ChainsSurviveMergingAndDropping) {
    // A cancelled record before the instrument's chain is dropped and the
    // chain moves up; the preset's chain comes behind it and both reach
    // fineTune: 100 x 0.5 + 40 x 0.25.
    const Records instLocal{rec(kVelocity | kMaxToMin, kFc, 0), rec(cc(20), linkTo(2), 100),
                            rec(kLinkSource, kFine, 1)};
    const Records presetLocal{rec(cc(21), linkTo(1), 40), rec(kLinkSource, kFine, 1)};
    // Identical chains in two zones are not merged: each zone's links are its own.
    const Records instGlobal{rec(cc(20), linkTo(1), 100), rec(kLinkSource, kFine, 1)};
    const std::vector<kiv_mod> list = build(instGlobal, instLocal, {}, presetLocal);
    ASSERT_EQ(list.size(), 9u + 2 + 2 + 2);
    expectWellFormed(list);
    Voice voice;
    voice.controllers[20] = 64;
    voice.controllers[21] = 32;
    EXPECT_FLOAT_EQ(evaluate(list, voice)[kFine], 110.0f);
}

TEST(Modulators, HostileAmountsStayFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    Voice voice;
    voice.controllers[20] = 0;

    // A NaN product adds nothing; the rest of the destination's sum stands.
    std::vector<kiv_mod> list{
        {kNoController, 0, kFine, 0, nan},
        {kNoController, 0, kFine, 0, 100},
        {cc(20), 0, kFc, 0, inf}, // inf x 0
        {kNoController, 0, kCoarse, 0, inf},
        {kNoController, 0, kCoarse, 0, -inf},
    };
    for (int i = 0; i < 1000; ++i) list.push_back({kNoController, 0, kAtten, 0, big});
    for (int i = 0; i < 1000; ++i) list.push_back({kNoController, 0, KIV_GEN_PAN, kAbsolute, -big});
    Amounts amounts = evaluate(list, voice);
    for (float a : amounts) EXPECT_TRUE(std::isfinite(a));
    EXPECT_EQ(amounts[kFine], 100.0f);
    EXPECT_EQ(amounts[kFc], 0.0f);
    EXPECT_EQ(amounts[kCoarse], 0.0f); // held at the same limit either way
    EXPECT_GT(amounts[kAtten], 1e6f);  // far past any generator's range
    EXPECT_GT(amounts[KIV_GEN_PAN], 1e6f);

    // A chain of the largest amounts multiplies past the float range.
    voice.controllers[20] = 127;
    amounts = evaluate(build({}, chain(16, 32767)), voice);
    EXPECT_TRUE(std::isfinite(amounts[kFine]));
    EXPECT_GT(amounts[kFine], 1e6f);

    // A wheel range that is no number, or no finite one.
    const std::vector<kiv_mod> defaults = build({});
    voice.sources.pitchWheel = 16383;
    voice.sources.wheelSensitivity = nan;
    EXPECT_EQ(evaluate(defaults, voice)[KIV_MOD_DEST_PITCH], 0.0f);
    voice.sources.wheelSensitivity = inf;
    EXPECT_FLOAT_EQ(evaluate(defaults, voice)[KIV_MOD_DEST_PITCH], 12700.0f * (16383.0f / 8192.0f - 1.0f));

    // A list made by hand with links every which way: backwards, to itself,
    // past the end, to modulators reading no link, and more pending sums
    // than a built list can have. Nothing is read or written out of place.
    std::vector<kiv_mod> tangle;
    for (uint16_t i = 0; i < 200; ++i) {
        const uint16_t target = static_cast<uint16_t>((i * 37 + 11) % 260);
        const uint16_t src = i % 3 == 0 ? kLinkSource : cc(20);
        const uint16_t amtSrc = i % 5 ? kNoController : kLinkSource;
        tangle.push_back({src, amtSrc, linkTo(target), static_cast<uint16_t>(i % 2 ? kAbsolute : 7), 1000.0f});
    }
    for (uint16_t i = 0; i < 40; ++i) tangle.push_back({cc(20), 0, linkTo(0x7FFF - i), 0, 1.0f});
    // 100 sums pending at once for 100 different targets, then the targets.
    const uint16_t start = static_cast<uint16_t>(tangle.size());
    for (uint16_t i = 0; i < 100; ++i) tangle.push_back({cc(20), 0, linkTo(start + 199 - i), 0, 1000.0f});
    for (uint16_t i = 0; i < 100; ++i) tangle.push_back({kLinkSource, 0, kFine, 0, 32767.0f});
    tangle.push_back({kLinkSource, 0, 0x7FFF, 0, 1.0f}); // no destination at all
    amounts = evaluate(tangle, voice);
    for (float a : amounts) EXPECT_TRUE(std::isfinite(a));

    // Nothing to evaluate, or no controllers: every destination is 0.
    amounts = evaluate({}, voice);
    for (float a : amounts) EXPECT_EQ(a, 0.0f);
    Voice noControllers;
    noControllers.sources.cc = nullptr;
    noControllers.sources.pitchWheel = 8192;
    amounts = evaluate(defaults, noControllers);
    for (float a : amounts) EXPECT_TRUE(std::isfinite(a));
    EXPECT_EQ(amounts[KIV_GEN_PAN], -500.0f); // CC 10 reads 0
}

TEST(Modulators, BoundAndCapacity) {
    EXPECT_EQ(kiv_mod_build_bound(0, 0, 0, 0), 9u);
    EXPECT_EQ(kiv_mod_build_bound(1, 2, 3, 4), 19u);
    // A zone's first 64 records count.
    EXPECT_EQ(kiv_mod_build_bound(1000, 64, 65, 0), 9u + 64 * 3);
    EXPECT_EQ(kiv_mod_build_bound(UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX), 9u + 64 * 4);

    // 100 different modulators in each zone: 64 of each are taken.
    Records zone;
    for (int i = 0; i < 100; ++i) zone.push_back(rec(cc(20 + i % 11), kFine, 1, cc(64 + i / 11)));
    Records presetZone = zone;
    for (kiv_hydra_pmod &r : presetZone) r.sfModDestOper = kCoarse;
    const std::vector<kiv_mod> full = build(zone, {}, presetZone, {});
    ASSERT_EQ(full.size(), 9u + 64 + 64);

    for (uint32_t capacity : {0u, 1u, 9u, 100u, 136u, 137u, 300u}) {
        SCOPED_TRACE(capacity);
        std::vector<kiv_mod> out(capacity + 4);
        std::memset(out.data(), 0xA5, out.size() * sizeof(kiv_mod));
        const uint32_t count = kiv_mod_build(zoneOf(zone), zoneOf({}), zoneOf(presetZone), zoneOf({}), out.data(),
                                             capacity);
        EXPECT_EQ(count, full.size());
        const uint32_t written = capacity < count ? capacity : count;
        EXPECT_EQ(std::memcmp(out.data(), full.data(), written * sizeof(kiv_mod)), 0);
        const uint8_t *rest = reinterpret_cast<const uint8_t *>(out.data() + written);
        for (size_t b = 0; b < (out.size() - written) * sizeof(kiv_mod); ++b) ASSERT_EQ(rest[b], 0xA5);
    }
    EXPECT_EQ(kiv_mod_build(zoneOf(zone), zoneOf({}), zoneOf({}), zoneOf({}), nullptr, 0), 9u + 64);
    // A zone with records but no array counts as empty.
    EXPECT_EQ(kiv_mod_build(kiv_mod_zone{nullptr, 5}, zoneOf({}), zoneOf({}), zoneOf({}), nullptr, 0), 9u);
}

TEST(Modulators, RandomZonesBuildWellFormedLists) {
    // Records drawn mostly from the values that matter (links to nearby
    // records, the link source, valid and reserved controllers, fixed
    // destinations), in zones up to past the 64 that count.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const uint16_t sources[] = {kNoController, kVelocity, kKey, kPolyPressure, kChannelPressure, kPitchWheel,
                                kWheelRange, kLinkSource, 5, cc(1), cc(7), cc(20), cc(0), cc(6), cc(38), cc(120)};
    for (int round = 0; round < 300; ++round) {
        Records zones[4];
        for (Records &z : zones) {
            const uint32_t size = next() % (round % 10 == 0 ? 80 : 12);
            for (uint32_t i = 0; i < size; ++i) {
                uint16_t src = sources[next() % 16];
                if (next() % 4 == 0) src = static_cast<uint16_t>(src | ((next() % 5) << 10) | (next() % 4) << 8);
                uint16_t dest;
                switch (next() % 4) {
                case 0: dest = linkTo(static_cast<int>(next() % (size + 2))); break;
                case 1: dest = static_cast<uint16_t>(next() % 62); break;
                default: dest = (next() % 2) ? kFine : kAtten; break;
                }
                const uint16_t amtSrc = next() % 3 ? kNoController : sources[next() % 16];
                const uint16_t transform = next() % 8 == 0 ? static_cast<uint16_t>(next() % 4) : 0;
                z.push_back(rec(src, dest, static_cast<int16_t>(next()), amtSrc, transform));
            }
        }
        const std::vector<kiv_mod> list = build(zones[0], zones[1], zones[2], zones[3]);
        expectWellFormed(list);
        Voice voice;
        for (uint8_t &value : voice.controllers) value = static_cast<uint8_t>(next() % 128);
        voice.sources.velocity = static_cast<uint8_t>(next() % 128);
        voice.sources.pitchWheel = static_cast<uint16_t>(next() % 16384);
        const Amounts amounts = evaluate(list, voice);
        for (float a : amounts) ASSERT_TRUE(std::isfinite(a));
    }
}

TEST(Modulators, LiveSources) {
    auto live = [](const std::vector<kiv_mod> &list) {
        return kiv_mod_list_is_live(list.data(), static_cast<uint32_t>(list.size()));
    };
    EXPECT_FALSE(live({}));
    EXPECT_FALSE(live({{kVelocity | kMaxToMin | kConcave, 0, kAtten, 0, 960},
                       {kKey, kNoController, kFc, 0, 100},
                       {kNoController, kVelocity, kFine, 0, 5}}));
    for (uint16_t source : {cc(1), kPolyPressure, kChannelPressure, kPitchWheel, kWheelRange}) {
        SCOPED_TRACE(source);
        EXPECT_TRUE(live({{kVelocity, 0, kAtten, 0, 960}, {source, 0, kFc, 0, 100}}));
        EXPECT_TRUE(live({{kVelocity, 0, kAtten, 0, 960}, {kKey, source, kFc, 0, 100}}));
    }
    // A link target is as live as what feeds it.
    const std::vector<kiv_mod> keyChain{{kKey, 0, linkTo(1), 0, 10}, {kLinkSource, 0, kFine, 0, 1}};
    const std::vector<kiv_mod> ccChain{{cc(20), 0, linkTo(1), 0, 10}, {kLinkSource, 0, kFine, 0, 1}};
    EXPECT_FALSE(live(keyChain));
    EXPECT_TRUE(live(ccChain));
}

} // namespace
