// End to end: fonts built in memory and a real General MIDI font are loaded,
// played and measured from the rendered output alone.
#include "base/kiv_base.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using kivtest::FontPtr;
using sf2::Gen;

// The digits cover the full precision of a double, so phase errors in the generated wave come from
// rounding to 16 bits and not from this constant.
const double kPi = 3.141592653589793;

// 441 samples holding exactly 10 cycles of a cosine: 1000 Hz at 44100 Hz.
// The loop point falls on the peak, where a wrong second tap or a wrong wrap
// would show as a jump.
std::vector<int16_t> cosineCycles() {
    // Ten whole cycles of 44.1 samples each fill the buffer, so a sample at index 441 would equal
    // the one at index 0. Another length or cycle count would break this and put a real step into
    // the wave.
    std::vector<int16_t> data(441);
    // The peak of 16000 is about 0.49 of 16-bit full scale. The tests below rely on this when they
    // ask for an output amplitude above 0.4.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<int16_t>(std::lround(16000.0 * std::cos(2.0 * kPi * 10.0 * i / 441.0)));
    return data;
}

// Builds the wave into a one-sample font and loads it; the defaults play 1000 Hz at key 60. The
// result can be null, so each caller asserts on it before use.
FontPtr cosineFont(std::vector<Gen> gens = {}, uint32_t sampleRate = 44100, int8_t pitchCorrection = 0) {
    sf2::Font font = sf2::simpleFont(cosineCycles(), true, std::move(gens));
    // Rate and correction are set on the description before it is loaded, so they pass through the
    // loader like those of any font. The correction is in cents: +10 here with a fine tune of +15
    // gives 25 cents in the pitch table.
    font.samples[0].sampleRate = sampleRate;
    font.samples[0].pitchCorrection = pitchCorrection;
    return kivtest::load(font);
}

// The font must already be set to mono, because the buffer holds one float per frame and stereo
// output would need two.
std::vector<float> renderMono(kiv *f, int32_t frames, int32_t block = 512) {
    std::vector<float> out(static_cast<size_t>(frames));
    // The last call is shortened to what remains: 22050 frames in blocks of 512 are 43 full calls
    // and one of 34. Notes carry on from call to call, so the pieces join into one continuous
    // signal.
    for (int32_t done = 0; done < frames; done += block)
        kiv_render_float(f, out.data() + done, std::min(block, frames - done), 0);
    return out;
}

// Frequency from the rising zero crossings, each placed by linear
// interpolation between the two samples around it.
double measureFrequency(const std::vector<float> &x, double rate, size_t skip) {
    // Crossing times are never negative, so -1 can mark that none has been found yet.
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = skip + 1; i < x.size(); ++i) {
        // The strict test on one side and the inclusive one on the other count a sample of exactly
        // zero once: -0.1, 0, 0.1 gives a crossing at the first pair and none at the second.
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            // The fraction is the share of the step spent below zero. From -0.1 to 0.3 it is -0.1
            // / -0.4 = 0.25, so the crossing lies a quarter sample after i - 1. The divisor cannot
            // be zero, as the two values have passed the test above.
            double t = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    // One crossing spans no period. The zero also reports silence, and the pitch test rejects it
    // before taking a logarithm.
    if (crossings < 2) return 0.0;
    // N crossings enclose N - 1 periods: 11 of them spread over 441 samples at 44100 Hz give 10 x
    // 44100 / 441 = 1000 Hz.
    return (crossings - 1) * rate / (last - first);
}

// Covers from up to but not including to, which must not exceed the size; an empty range gives 0.
float peak(const std::vector<float> &x, size_t from, size_t to) {
    float p = 0.0f;
    for (size_t i = from; i < to; ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

TEST(Playback, PitchFollowsKeyTuningAndRootKey) {
    struct Case {
        const char *name;
        int key;
        std::vector<Gen> gens;
        uint32_t sampleRate;
        int8_t pitchCorrection;
        int32_t outRate;
        double expectedHz;
    };
    const double semitone = std::pow(2.0, 1.0 / 12.0);
    // Expected values follow from semitones relative to the root key. Scale tuning 50 at key 72
    // makes 12 keys x 50 cents = 6 semitones. The coarse tune of +12 under scale tuning 50 also
    // counts as 6, since the scale applies to it too. A sample marked 22050 Hz advances at half
    // speed and sounds at 500 Hz.
    const Case cases[] = {
        {"root key", 60, {}, 44100, 0, 44100, 1000.0},
        {"octave up", 72, {}, 44100, 0, 44100, 2000.0},
        {"octave down", 48, {}, 44100, 0, 44100, 500.0},
        {"semitone up", 61, {}, 44100, 0, 44100, 1000.0 * semitone},
        {"coarse tune +7", 60, {Gen(sf2::coarseTune, 7)}, 44100, 0, 44100, 1000.0 * std::pow(semitone, 7)},
        {"coarse tune -12", 60, {Gen(sf2::coarseTune, -12)}, 44100, 0, 44100, 500.0},
        {"fine tune -50", 60, {Gen(sf2::fineTune, -50)}, 44100, 0, 44100, 1000.0 * std::pow(2.0, -50.0 / 1200)},
        {"fine tune +15 and pitch correction +10", 60, {Gen(sf2::fineTune, 15)}, 44100, 10, 44100,
         1000.0 * std::pow(2.0, 25.0 / 1200)},
        {"scale tuning 50, key 72", 72, {Gen(sf2::scaleTuning, 50)}, 44100, 0, 44100, 1000.0 * std::pow(semitone, 6)},
        {"scale tuning 0, key 84", 84, {Gen(sf2::scaleTuning, 0)}, 44100, 0, 44100, 1000.0},
        {"scale tuning 200, key 66", 66, {Gen(sf2::scaleTuning, 200)}, 44100, 0, 44100, 2000.0},
        {"coarse +12 under scale tuning 50", 60, {Gen(sf2::coarseTune, 12), Gen(sf2::scaleTuning, 50)}, 44100, 0,
         44100, 1000.0 * std::pow(semitone, 6)},
        {"root key 69, key 69", 69, {Gen(sf2::overridingRootKey, 69)}, 44100, 0, 44100, 1000.0},
        {"root key 69, key 57", 57, {Gen(sf2::overridingRootKey, 69)}, 44100, 0, 44100, 500.0},
        {"root key 69, key 60", 60, {Gen(sf2::overridingRootKey, 69)}, 44100, 0, 44100,
         1000.0 * std::pow(semitone, -9)},
        {"sample at 22050 Hz", 60, {}, 22050, 0, 44100, 500.0},
        {"output at 22050 Hz", 60, {}, 44100, 0, 22050, 1000.0},
        {"output at 48000 Hz, key 67", 67, {}, 44100, 0, 48000, 1000.0 * std::pow(semitone, 7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh font for each case keeps voices and output settings of the previous one out of
        // the measurement.
        FontPtr font = cosineFont(c.gens, c.sampleRate, c.pitchCorrection);
        ASSERT_NE(font, nullptr);
        kiv_set_output(font.get(), KIV_MONO, c.outRate, 0.0f);
        kiv_note_on(font.get(), 0, c.key, 1.0f);
        ASSERT_EQ(kiv_active_voice_count(font.get()), 1);
        std::vector<float> out = renderMono(font.get(), c.outRate / 2);
        double hz = measureFrequency(out, c.outRate, 256);
        ASSERT_GT(hz, 0.0);
        // The error is compared in cents, which makes the tolerance equal at every pitch; one cent
        // at 1000 Hz is about 0.58 Hz.
        EXPECT_LT(std::fabs(1200.0 * std::log2(hz / c.expectedHz)), 1.0) << hz << " Hz, expected " << c.expectedHz;
    }
}

TEST(Playback, LoopKeepsSoundingWithoutAClick) {
    // Key 60 steps through the sample one position per output frame. Keys 65 and 71 step by about
    // 1.335 and 1.888, so their loop wraps fall between samples and exercise the interpolation
    // across the loop point.
    for (int key : {60, 65, 71}) {
        SCOPED_TRACE(key);
        FontPtr font = cosineFont();
        ASSERT_NE(font, nullptr);
        kiv_set_output(font.get(), KIV_MONO, 44100, 0.0f);
        kiv_note_on(font.get(), 0, key, 1.0f);
        std::vector<float> out = renderMono(font.get(), 44100, 300);

        const size_t skip = 256; // the filter settles
        const float amplitude = peak(out, skip, out.size());
        ASSERT_GT(amplitude, 0.4f);
        // The sample itself lasts 441 frames, so sound this late comes from the loop. The window
        // holds about 46 cycles at key 60, enough to catch a full peak.
        EXPECT_GT(peak(out, out.size() - 2048, out.size()), 0.95f * amplitude);

        // A cosine of f Hz changes by at most 2 pi f / rate of its amplitude
        // per output sample; the loop point must not add a step to that.
        const double hz = 1000.0 * std::pow(2.0, (key - 60) / 12.0);
        // At key 60 the steepest step is 2 pi x 1000 / 44100, about 0.142 of the amplitude; the
        // factor 1.1 leaves a tenth for interpolation and rounding.
        const double bound = 1.1 * amplitude * 2.0 * kPi * hz / 44100.0;
        double maxStep = 0.0;
        for (size_t i = skip + 1; i < out.size(); ++i) maxStep = std::max(maxStep, std::fabs(double(out[i]) - out[i - 1]));
        EXPECT_LT(maxStep, bound);
        EXPECT_EQ(kiv_active_voice_count(font.get()), 1);
    }
}

TEST(Playback, ReleaseEndsTheVoiceWithinItsBlocks) {
    struct Case {
        const char *name;
        std::vector<Gen> gens;
        int expectedBlocks; // ceil(release seconds x 44100 / 64)
    };
    // Release amounts are timecents, 2^(amount / 1200) seconds, so -1200 is half a second. 22050
    // samples fill 344.5 blocks, and the voice ends with the 345th. Without the generator the
    // release still lasts 0.01 s rather than cutting off at once.
    const Case cases[] = {
        {"no release time: 0.01 s", {}, 7},                      // 441 samples
        {"0.5 s", {Gen(sf2::releaseVolEnv, -1200)}, 345},        // 22050 samples
        {"1 s", {Gen(sf2::releaseVolEnv, 0)}, 690},              // 44100 samples
        {"2 s", {Gen(sf2::releaseVolEnv, 1200)}, 1379},          // 88200 samples
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FontPtr font = cosineFont(c.gens);
        ASSERT_NE(font, nullptr);
        kiv *f = font.get();
        kiv_set_output(f, KIV_MONO, 44100, 0.0f);
        kiv_note_on(f, 0, 60, 1.0f);
        // The block must stay at 64 frames, the divisor behind the expected counts, so that one
        // call equals one counted block.
        std::vector<float> block(64);
        float heldPeak = 0.0f;
        for (int i = 0; i < 20; ++i) {
            kiv_render_float(f, block.data(), 64, 0);
            heldPeak = std::max(heldPeak, peak(block, 0, block.size()));
        }
        ASSERT_GT(heldPeak, 0.4f);

        kiv_note_off(f, 0, 60);
        int blocks = 0;
        float lastPeak = 0.0f;
        // The allowance of 10 blocks ends the loop if the voice never frees itself; the count then
        // differs from the expected one and the test fails instead of hanging.
        while (kiv_active_voice_count(f) > 0 && blocks < c.expectedBlocks + 10) {
            kiv_render_float(f, block.data(), 64, 0);
            lastPeak = peak(block, 0, block.size());
            ++blocks;
        }
        EXPECT_EQ(blocks, c.expectedBlocks);
        // The limit of 1e-3 is 60 dB below the held level. lastPeak was overwritten on each pass,
        // so it describes the final block alone.
        EXPECT_LT(lastPeak, 1e-3f * heldPeak); // about 80 dB down by the end
    }
}

// FluidR3_GM is 141 MB; it is loaded once for all tests of this program.
class PlaybackRealFont : public ::testing::Test {
protected:
    // Owned by the suite, not by a test: no test may close it, and each must leave it without
    // sounding voices. It stays null when the font is absent or fails to load.
    static kiv *font;

    static void SetUpTestSuite() {
        std::string path = kivtest::fluidR3Path();
        if (!path.empty()) font = kiv_load_filename(path.c_str());
    }
    static void TearDownTestSuite() {
        kiv_close(font);
        font = nullptr;
    }
    void SetUp() override {
        // The order separates two cases: an absent font skips the test, while one that is present
        // but did not load fails it.
        if (kivtest::fluidR3Path().empty()) GTEST_SKIP() << "FluidR3_GM.sf2 is not installed";
        ASSERT_NE(font, nullptr);
        kiv_set_output(font, KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skipped or failed SetUp too, when there may be no font
        // to reset.
        if (!font) return;
        kiv_reset(font);
        std::vector<float> block(2 * 512);
        // Voices need rendered time to finish after the reset. Ten calls give them about 116 ms,
        // so the next test starts with a quiet font.
        for (int i = 0; i < 10 && kiv_active_voice_count(font) > 0; ++i) kiv_render_float(font, block.data(), 512, 0);
    }

    // Renders until every voice has freed itself; the number of 512-frame calls, or -1 past the limit.
    static int renderUntilSilent(int maxCalls) {
        std::vector<float> block(2 * 512);
        // The voice count is read before each render, so the result is the number of calls made, 0
        // if nothing sounded, and the extra pass lets a voice that ends in the last allowed call
        // still count.
        for (int calls = 0; calls <= maxCalls; ++calls) {
            if (kiv_active_voice_count(font) == 0) return calls;
            kiv_render_float(font, block.data(), 512, 0);
            // Written as a negated comparison so that NaN, for which every comparison is false,
            // also gives -2. Callers require at least 1 and so reject both error codes.
            for (float x : block)
                if (!(std::fabs(x) < 4.0f)) return -2;
        }
        return -1;
    }
};

kiv *PlaybackRealFont::font = nullptr;

TEST_F(PlaybackRealFont, PianoNoteSoundsAndFreesItsVoices) {
    const int piano = kiv_get_presetindex(font, 0, 0);
    ASSERT_GE(piano, 0);
    kiv_note_on(font, piano, 60, 0.8f);
    ASSERT_GT(kiv_active_voice_count(font), 0);

    std::vector<float> block(2 * 512);
    float loudest = 0.0f;
    for (int i = 0; i < 86; ++i) { // about one second
        kiv_render_float(font, block.data(), 512, 0);
        for (float x : block) {
            ASSERT_LT(std::fabs(x), 4.0f);
            loudest = std::max(loudest, std::fabs(x));
        }
    }
    EXPECT_GT(loudest, 0.01f);
    // A held note must still be sounding here, or the wait after the note-off would measure
    // nothing.
    ASSERT_GT(kiv_active_voice_count(font), 0);

    kiv_note_off(font, piano, 60);
    int calls = renderUntilSilent(20 * 86); // within 20 s of release
    EXPECT_GE(calls, 1);
}

TEST_F(PlaybackRealFont, ChordInSixteenBitOutputEndsAfterNoteOffAll) {
    const int piano = kiv_get_presetindex(font, 0, 0);
    ASSERT_GE(piano, 0);
    for (int key : {48, 60, 64, 67}) kiv_note_on(font, piano, key, 1.0f);
    // Each key starts at least one voice; layered or stereo regions may start more.
    const int voices = kiv_active_voice_count(font);
    ASSERT_GE(voices, 4);

    std::vector<int16_t> block(2 * 1024);
    int nonZero = 0;
    for (int i = 0; i < 22; ++i) { // about half a second
        kiv_render_short(font, block.data(), 1024, 0);
        for (int16_t x : block) nonZero += x != 0;
    }
    // 22 calls give 45056 values, so this asks for a little under a quarter of them to be nonzero,
    // which stray rounding noise would not reach.
    EXPECT_GT(nonZero, 10000);
    EXPECT_GT(kiv_active_voice_count(font), 0);

    kiv_note_off_all(font);
    // The tail is rendered as float although the chord was rendered as 16-bit, so the voices also
    // carry over a change of output format.
    int calls = renderUntilSilent(20 * 86);
    EXPECT_GE(calls, 1);
}

} // namespace
