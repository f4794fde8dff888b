// Mixing into float and 16-bit buffers: the conversion limits, saturation,
// the three layouts, accumulation and the scratch buffer's allocations.
//
// The test font plays constant samples at their own rate (22050 Hz, key =
// root key, so the read step is exactly 1) with unity gain and the filter
// off, so every rendered float is exactly the sample value v / 32767.
#include "notes/mixer.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using kivtest::FontPtr;
using sf2::Gen;

// Apart from the conversion table, the tests build a font from one shared set of bytes through
// makeFont(), render it, and check the output or the scratch buffer's state. These values go
// straight to kiv_note_on(), so they must match the numbers and order of the addConstantPreset()
// calls in fontBytes(). Rendering moves a voice along its sample, so float and short output of the
// same notes come from two separate fonts. The allocation failure switch outlives a font, so the
// fixture resets it around each test.
enum : int {
    kOne = 0,           // 32767: 1.0
    kMinusOne = 1,      // -32767: -1.0
    kMostNegative = 2,  // -32768: -32768/32767
    kMinusHundred = 3,  // -100
    kLeftOne = 4,       // 32767, hard left
    kRightMinusHalf = 5, // -16384, hard right
    kSmall = 6,         // 33
    kRamp = 7,          // 0, 100, 200, ... looped
    kPresetCount = 8
};

// Used both as the samples' rate and as the output rate in makeFont(); they must stay equal to
// keep the read step at 1.
constexpr int32_t kRate = 22050;

// Divides in double and rounds once to float, because the tests compare with exact equality.
// sampleValue(-16384), for example, is about -0.500015, not -0.5.
float sampleValue(int v) { return static_cast<float>(v / 32767.0); }

// Wraps one sample in a single-zone instrument and puts a preset over it. Root key 60 matches the
// key that makeFont() plays.
void addConstantPreset(sf2::Font &font, uint16_t number, std::vector<int16_t> data, std::vector<Gen> gens = {}) {
    int s = font.addSample("s" + std::to_string(number), data, kRate, 60);
    sf2::Instrument inst;
    inst.name = "i" + std::to_string(number);
    sf2::Zone z;
    z.gens = std::move(gens);
    // Loops the sample, so 256 values can sustain a render of thousands of frames.
    z.gens.push_back(Gen(sf2::sampleModes, 1));
    // SoundFont 2 wants sampleID as the last generator of an instrument zone, so the caller's
    // generators and the loop mode go in before it.
    z.gens.push_back(Gen(sf2::sampleID, s));
    inst.zones.push_back(z);
    font.addPresetOver(inst, "p" + std::to_string(number), 0, number);
}

// Builds the font on the first call and keeps the bytes for the rest of the run; each makeFont()
// call loads a fresh font from them.
const std::vector<uint8_t> &fontBytes() {
    static const std::vector<uint8_t> bytes = [] {
        sf2::Font font;
        addConstantPreset(font, 0, std::vector<int16_t>(256, 32767));
        addConstantPreset(font, 1, std::vector<int16_t>(256, -32767));
        addConstantPreset(font, 2, std::vector<int16_t>(256, -32768));
        addConstantPreset(font, 3, std::vector<int16_t>(256, -100));
        // Pan counts in tenths of a percent: -500 is fully left, 500 fully right.
        addConstantPreset(font, 4, std::vector<int16_t>(256, 32767), {Gen(sf2::pan, -500)});
        addConstantPreset(font, 5, std::vector<int16_t>(256, -16384), {Gen(sf2::pan, 500)});
        addConstantPreset(font, 6, std::vector<int16_t>(256, 33));
        std::vector<int16_t> ramp(256);
        // Peaks at 255 * 100 = 25500, inside the int16 range. Neighbouring frames differ, so a
        // misplaced read position shows.
        for (int i = 0; i < 256; ++i) ramp[i] = static_cast<int16_t>(i * 100);
        addConstantPreset(font, 7, ramp);
        return sf2::write(font);
    }();
    return bytes;
}

// Starts one voice per entry in list order; naming a preset twice gives two voices that sum.
// Returns a null font when loading fails, so callers must assert on it before use.
FontPtr makeFont(kiv_output_mode mode, std::initializer_list<int> presets = {}) {
    FontPtr font = kivtest::load(fontBytes());
    if (!font) return font;
    kiv_set_output(font.get(), mode, kRate, 0.0f);
    for (int p : presets) kiv_note_on(font.get(), p, 60, 1.0f);
    return font;
}

// kiv_mem_fail_from(0) turns injected failures off and returns the number of allocations since the
// previous call. Resetting on both sides keeps a test that stops at a failed ASSERT from leaving
// failures on for the next one.
class Mixer : public ::testing::Test {
protected:
    void SetUp() override { kiv_mem_fail_from(0); }
    void TearDown() override { kiv_mem_fail_from(0); }
};

// Within the two limits a value is scaled by 32767.5 and truncated toward zero, so 0.5 gives
// 16383.75 and then 16383. Outside them it saturates, and NaN becomes 0.
TEST_F(Mixer, FloatToShortConversionLimits) {
    const float inf = std::numeric_limits<float>::infinity();
    // 383 float steps of 2^-23 past -1: scaled, this is about -32768.996 and truncates to -32768.
    // One more step would round to -32769 in float, out of int16 range.
    const float low = -(1.0f + 383.0f / 8388608.0f); // -1.00004566
    // Scaled, this is about 32767.996; the next float up would round to 32768, one past the
    // largest int16.
    const float high = 1.0f + 127.0f / 8388608.0f;   // 1.00001514
    // Ties the decimal spelling to the same float, so the nextafter cases probe the true
    // neighbours of each limit.
    ASSERT_EQ(low, -1.00004566f);
    ASSERT_EQ(high, 1.00001514f);
    struct Case {
        float x;
        int16_t expected;
    };
    const Case cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {1.0f, 32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {-1.0f, -32767}, // -32767.5 truncated toward zero
        {0.99999994f, 32767},
        {3.0e-5f, 0},
        {3.1e-5f, 1},
        {-3.1e-5f, -1},
        {std::nextafter(1.0f, 2.0f), 32767}, // above 1, still scaled
        {high, 32767},                       // the limit itself is scaled
        {std::nextafter(high, 2.0f), 32767}, // beyond it, not scaled
        {2.0f, 32767},
        {1e30f, 32767},
        {inf, 32767},
        {std::nextafter(-1.0f, -2.0f), -32767},
        {sampleValue(-32768), -32768}, // -1.0000305: scaled, -32768.5 truncated
        {std::nextafter(low, 0.0f), -32768},
        {low, -32768},
        {std::nextafter(low, -2.0f), -32768},
        {-2.0f, -32768},
        {-inf, -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    // Hexfloat prints the exact value; default decimal output would show several of these
    // neighbours alike.
    for (const Case &c : cases) EXPECT_EQ(kiv_float_to_short(c.x), c.expected) << std::hexfloat << c.x;
}

// Voices are summed in float before conversion, so two full-scale voices reach 2.0 in float output
// and saturate only in short output.
TEST_F(Mixer, ConstantVoicesInFloatAndShortOutput) {
    struct Case {
        const char *name;
        std::initializer_list<int> presets;
        float expectedFloat;
        int16_t expectedShort;
    };
    const Case cases[] = {
        {"one", {kOne}, 1.0f, 32767},
        {"two ones", {kOne, kOne}, 2.0f, 32767},
        {"minus one", {kMinusOne}, -1.0f, -32767},
        {"two minus ones", {kMinusOne, kMinusOne}, -2.0f, -32768},
        {"most negative sample", {kMostNegative}, sampleValue(-32768), -32768},
        {"minus hundred", {kMinusHundred}, sampleValue(-100), -100},
        {"nothing", {}, 0.0f, 0},
    };
    constexpr int32_t n = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FontPtr a = makeFont(KIV_MONO, c.presets);
        FontPtr b = makeFont(KIV_MONO, c.presets);
        ASSERT_TRUE(a && b);
        // The four extra values are guards that must survive, showing that the render stops at n
        // frames.
        std::vector<float> floats(n + 4, 123.0f);
        kiv_render_float(a.get(), floats.data(), n, 0);
        std::vector<int16_t> shorts(n + 4, 1234);
        kiv_render_short(b.get(), shorts.data(), n, 0);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(floats[i], c.expectedFloat) << i;
            ASSERT_EQ(shorts[i], c.expectedShort) << i;
        }
        for (int32_t i = n; i < n + 4; ++i) {
            EXPECT_EQ(floats[i], 123.0f);
            EXPECT_EQ(shorts[i], 1234);
        }
    }
}

// With the mixing flag set, the voice is converted to 16 bits and added to the stored value, and
// the sum is clamped instead of wrapping: -100 + -32700 = -32800 gives -32768, while 32767 +
// -32768 gives -1.
TEST_F(Mixer, ShortMixingSaturates) {
    struct Case {
        int preset;
        int16_t stored;
        int16_t expected;
    };
    const Case cases[] = {
        {kOne, 1, 32767},           {kOne, 32767, 32767},        {kOne, -1, 32766},
        {kOne, -32768, -1},         {kMinusOne, -2, -32768},     {kMinusOne, 32767, 0},
        {kMostNegative, -1, -32768}, {kMostNegative, 32767, -1}, {kMinusHundred, 100, 0},
        {kMinusHundred, -32700, -32768}, {kMinusHundred, 32767, 32667},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "preset " << c.preset << " stored " << c.stored);
        FontPtr font = makeFont(KIV_MONO, {c.preset});
        ASSERT_TRUE(font);
        std::vector<int16_t> buffer(70, c.stored);
        kiv_render_short(font.get(), buffer.data(), 70, 1);
        for (int16_t value : buffer) ASSERT_EQ(value, c.expected);
    }
}

TEST_F(Mixer, SilenceAndEmptyRequests) {
    FontPtr font = makeFont(KIV_STEREO_INTERLEAVED);
    ASSERT_TRUE(font);
    kiv *f = font.get();

    std::vector<float> floats(2 * 50, 7.0f);
    kiv_render_float(f, floats.data(), 50, 0);
    for (float x : floats) ASSERT_EQ(x, 0.0f);
    std::vector<int16_t> shorts(2 * 50, 77);
    // With no voices, mixing must leave the 77s alone. This has to run before the call without
    // mixing, which clears them to 0.
    kiv_render_short(f, shorts.data(), 50, 1);
    for (int16_t x : shorts) ASSERT_EQ(x, 77);
    kiv_render_short(f, shorts.data(), 50, 0);
    for (int16_t x : shorts) ASSERT_EQ(x, 0);

    // No frames: nothing written, and the scratch buffer does not grow.
    FontPtr other = makeFont(KIV_STEREO_INTERLEAVED, {kOne});
    ASSERT_TRUE(other);
    kiv *g = other.get();
    // Kept to show that empty requests do not advance the voice either.
    const double position = g->voices[0].samplePosition;
    std::vector<float> floatSentinel(4, 7.0f);
    std::vector<int16_t> shortSentinel(4, 77);
    // Restarts the allocation count, so the check after the loops covers just these calls.
    kiv_mem_fail_from(0);
    for (int32_t samples : {0, -1, -100000}) {
        for (int32_t mixing : {0, 1}) {
            kiv_render_float(g, floatSentinel.data(), samples, mixing);
            kiv_render_short(g, shortSentinel.data(), samples, mixing);
        }
    }
    EXPECT_EQ(kiv_mem_fail_from(0), 0);
    for (float x : floatSentinel) EXPECT_EQ(x, 7.0f);
    for (int16_t x : shortSentinel) EXPECT_EQ(x, 77);
    EXPECT_EQ(g->outputSamples, nullptr);
    EXPECT_EQ(g->outputSampleSize, 0);
    EXPECT_EQ(g->voices[0].samplePosition, position);
}

TEST_F(Mixer, OutputLayouts) {
    // Left voice 1.0 hard left, right voice -16384/32767 hard right; 100 frames
    // so the call ends inside a block.
    constexpr int32_t n = 100;
    // As a short this is -16384.25 truncated to -16384. The mono sum, 1 - 16384/32767, scales to
    // about 16383.25 and gives 16383.
    const float right = sampleValue(-16384);
    struct Case {
        kiv_output_mode mode;
        int16_t shortLeft, shortRight, shortMono;
    };
    const Case cases[] = {
        {KIV_STEREO_INTERLEAVED, 32767, -16384, 0},
        {KIV_STEREO_SEPARATE, 32767, -16384, 0},
        {KIV_MONO, 0, 0, 16383},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Stereo holds two values per frame: interleaved puts them at 2k and 2k + 1, separate puts
        // all left values first and the right ones from index n.
        const int32_t values = c.mode == KIV_MONO ? n : 2 * n;
        std::vector<float> expectedFloat(values);
        std::vector<int16_t> expectedShort(values);
        for (int32_t k = 0; k < n; ++k) {
            if (c.mode == KIV_STEREO_INTERLEAVED) {
                expectedFloat[2 * k] = 1.0f, expectedFloat[2 * k + 1] = right;
                expectedShort[2 * k] = c.shortLeft, expectedShort[2 * k + 1] = c.shortRight;
            } else if (c.mode == KIV_STEREO_SEPARATE) {
                expectedFloat[k] = 1.0f, expectedFloat[n + k] = right;
                expectedShort[k] = c.shortLeft, expectedShort[n + k] = c.shortRight;
            } else {
                expectedFloat[k] = 1.0f + right; // pan plays no part in mono
                expectedShort[k] = c.shortMono;
            }
        }

        FontPtr a = makeFont(c.mode, {kLeftOne, kRightMinusHalf});
        FontPtr b = makeFont(c.mode, {kLeftOne, kRightMinusHalf});
        ASSERT_TRUE(a && b);
        std::vector<float> floats(values + 8, 5.0f);
        kiv_render_float(a.get(), floats.data(), n, 0);
        std::vector<int16_t> shorts(values + 8, 555);
        kiv_render_short(b.get(), shorts.data(), n, 0);
        for (int32_t i = 0; i < values; ++i) {
            ASSERT_EQ(floats[i], expectedFloat[i]) << i;
            ASSERT_EQ(shorts[i], expectedShort[i]) << i;
        }
        for (int32_t i = values; i < values + 8; ++i) {
            EXPECT_EQ(floats[i], 5.0f);
            EXPECT_EQ(shorts[i], 555);
        }
    }
}

// One font renders 256 frames in one go as the reference; the other renders two stretches of 128
// into the same buffer, which must end up holding its old content plus both.
TEST_F(Mixer, FlagMixingAddsConsecutiveStretches) {
    constexpr int32_t n = 128;
    FontPtr a = makeFont(KIV_MONO, {kRamp});
    FontPtr b = makeFont(KIV_MONO, {kRamp});
    ASSERT_TRUE(a && b);
    std::vector<float> reference(2 * n);
    kiv_render_float(a.get(), reference.data(), 2 * n, 0);
    // If the two halves were equal, a voice that restarted at the second call would go unnoticed.
    ASSERT_NE(reference[1], reference[n + 1]);

    std::vector<float> mixed(n, 0.25f);
    kiv_render_float(b.get(), mixed.data(), n, 1);
    kiv_render_float(b.get(), mixed.data(), n, 1);
    // The brackets follow the order in which the calls add, since float rounding depends on it.
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(mixed[i], (0.25f + reference[i]) + reference[n + i]) << i;
}

TEST_F(Mixer, VoicesAreAddedInPoolOrder) {
    // Float addition is not associative: (1 + s) - 1 and (-1 + s) + 1 differ.
    FontPtr font = makeFont(KIV_MONO, {kOne, kSmall, kMinusOne});
    ASSERT_TRUE(font);
    // Confirms that pool order is the order of the notes, which the expected sum relies on.
    ASSERT_EQ(font->voices[1].presetIndex, kSmall);
    std::vector<float> out(64);
    kiv_render_float(font.get(), out.data(), 64, 0);
    const float small = sampleValue(33);
    const float expected = ((0.0f + 1.0f) + small) + -1.0f;
    // Guards the test itself: the reverse order must round to a different float, or the comparison
    // below would prove nothing.
    ASSERT_NE(expected, ((0.0f + -1.0f) + small) + 1.0f);
    for (float x : out) ASSERT_EQ(x, expected);
}

TEST_F(Mixer, ScratchBufferGrowsOnlyForLargerRequests) {
    FontPtr font = makeFont(KIV_STEREO_INTERLEAVED, {kLeftOne});
    ASSERT_TRUE(font);
    kiv *f = font.get();
    std::vector<int16_t> shorts(2 * 1024);
    std::vector<float> floats(2 * 4096);

    // The steps share one font and run in order, so scratchBytes is the size left after that step,
    // including growth from earlier ones. Size is frames * channels * 4 bytes: 257 stereo frames
    // need 2056. Float renders leave the scratch buffer as it is.
    struct Step {
        bool isShort;
        int32_t samples;
        int64_t allocations;
        int32_t scratchBytes;
    };
    const Step steps[] = {
        {true, 256, 1, 256 * 2 * 4}, {true, 256, 0, 2048}, {true, 100, 0, 2048},  {false, 4096, 0, 2048},
        {true, 257, 1, 257 * 2 * 4}, {true, 1024, 1, 8192}, {true, 1, 0, 8192},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << (s.isShort ? "short " : "float ") << s.samples);
        kiv_mem_fail_from(0);
        if (s.isShort)
            kiv_render_short(f, shorts.data(), s.samples, 0);
        else
            kiv_render_float(f, floats.data(), s.samples, 0);
        EXPECT_EQ(kiv_mem_fail_from(0), s.allocations);
        EXPECT_EQ(f->outputSampleSize, s.scratchBytes);
        EXPECT_NE(f->outputSamples, nullptr);
    }
    // The last step rendered a single frame of the hard-left voice: full scale on the left, 0 on
    // the right.
    EXPECT_EQ(shorts[0], 32767);
    EXPECT_EQ(shorts[1], 0);

    // Mono needs one value per frame.
    FontPtr mono = makeFont(KIV_MONO, {kOne});
    ASSERT_TRUE(mono);
    kiv_render_short(mono.get(), shorts.data(), 300, 0);
    EXPECT_EQ(mono->outputSampleSize, 1200);
}

TEST_F(Mixer, ScratchBufferOutOfMemoryWritesNothing) {
    FontPtr font = makeFont(KIV_STEREO_SEPARATE, {kLeftOne});
    ASSERT_TRUE(font);
    kiv *f = font.get();
    std::vector<int16_t> buffer(2 * 128, 99);
    // Gives the font a 512-byte scratch buffer first, so the failing call below has to replace an
    // existing one.
    kiv_render_short(f, buffer.data(), 64, 0);
    ASSERT_EQ(f->outputSampleSize, 64 * 2 * 4);
    std::fill(buffer.begin(), buffer.end(), 99);

    // Makes allocations fail from the first one on. A failed render must leave even the non-mixing
    // output untouched instead of clearing it, and must reset pointer and size together.
    kiv_mem_fail_from(1);
    kiv_render_short(f, buffer.data(), 128, 0);
    kiv_render_short(f, buffer.data(), 128, 1);
    kiv_render_short(f, buffer.data(), 16, 0); // the old buffer is gone: this needs one too
    kiv_mem_fail_from(0);
    for (int16_t x : buffer) ASSERT_EQ(x, 99);
    EXPECT_EQ(f->outputSamples, nullptr);
    EXPECT_EQ(f->outputSampleSize, 0);

    // Once memory is available again the same font recovers, with no new setup.
    kiv_render_short(f, buffer.data(), 128, 0);
    EXPECT_EQ(f->outputSampleSize, 128 * 2 * 4);
    for (int32_t k = 0; k < 128; ++k) {
        ASSERT_EQ(buffer[k], 32767);
        ASSERT_EQ(buffer[128 + k], 0);
    }
}

// The scratch size in bytes must fit in an int32_t. INT32_MAX / 8 + 1 stereo frames of 8 bytes
// come to exactly 2^31, one too many, as do INT32_MAX / 4 + 1 mono frames of 4 bytes.
TEST_F(Mixer, RequestBeyondThe32BitScratchSizeWritesNothing) {
    struct Case {
        kiv_output_mode mode;
        int32_t samples;
    };
    const Case cases[] = {
        {KIV_STEREO_INTERLEAVED, INT32_MAX / 8 + 1},
        {KIV_STEREO_SEPARATE, INT32_MAX},
        {KIV_MONO, INT32_MAX / 4 + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        FontPtr font = makeFont(c.mode, {kOne});
        ASSERT_TRUE(font);
        // Eight values suffice because the request must be turned down before anything is written.
        std::vector<int16_t> buffer(8, 99);
        kiv_mem_fail_from(0);
        kiv_render_short(font.get(), buffer.data(), c.samples, 0);
        // A count of 0 shows that the size is rejected before an allocation is tried.
        EXPECT_EQ(kiv_mem_fail_from(0), 0);
        for (int16_t x : buffer) EXPECT_EQ(x, 99);
        EXPECT_EQ(font->outputSampleSize, 0);
    }
}

} // namespace
