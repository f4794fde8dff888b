// The lane renderer against the scalar loop: two copies of one font play the
// same song, one with the lanes and one forced onto the scalar loop, and every
// output value and every voice's state must agree to the bit. Each comparison
// runs once with the best lanes (AVX-512, skipped on a CPU or build without
// them) and once with the lanes capped at AVX2. On a CPU without AVX2 both
// copies take the scalar loop and the test still holds.
#include "ext/font_ext.h"
#include "voice/voice_lanes.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

using kivtest::FontPtr;

// Presets: 0 a looped tone with a resonant filter; 1 a short one-shot with
// its cut-off and pitch moved by the modulation envelope, ending inside
// blocks; 2 a looped tone with vibrato, tremolo and an LFO on the cut-off;
// 3 a short loop played until release, whose high keys step past the loop's
// length; 4 a stereo pair over the looped tone; 5 a loop that starts two
// samples into its sample, played until release; 6 a loop of exactly 64
// samples, the shortest the lanes take for the cubic and sinc reads.
sf2::Font laneFont() {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> value(-30000, 30000);
    std::vector<int16_t> tone(3000), shortTone(150), tiny(40), early(600), exact(300);
    for (std::vector<int16_t> *data : {&tone, &shortTone, &tiny, &early, &exact})
        for (int16_t &s : *data) s = static_cast<int16_t>(value(rng));
    sf2::Font font;
    const int looped = font.addSample("tone", tone, 44100, 60, std::make_pair(200u, 2900u));
    const int oneShot = font.addSample("short", shortTone, 32000, 64);
    const int shortLoop = font.addSample("tiny", tiny, 22050, 60, std::make_pair(10u, 16u));
    const int earlyLoop = font.addSample("early", early, 48000, 60, std::make_pair(2u, 500u));
    const int exactLoop = font.addSample("exact", exact, 44100, 60, std::make_pair(100u, 164u));
    using sf2::Gen;
    const std::vector<std::vector<Gen>> zones[7] = {
        {{Gen(sf2::sampleModes, 1), Gen(sf2::initialFilterFc, 7000), Gen(sf2::initialFilterQ, 200),
          Gen(sf2::releaseVolEnv, -2000), Gen(sf2::sampleID, looped)}},
        {{Gen(sf2::modEnvToFilterFc, -3000), Gen(sf2::modEnvToPitch, 400), Gen(sf2::decayModEnv, -3000),
          Gen(sf2::sustainModEnv, 600), Gen(sf2::initialFilterFc, 10000), Gen(sf2::sampleID, oneShot)}},
        {{Gen(sf2::sampleModes, 1), Gen(sf2::vibLfoToPitch, 40), Gen(sf2::freqVibLFO, 600),
          Gen(sf2::modLfoToVolume, 50), Gen(sf2::modLfoToFilterFc, 2000), Gen(sf2::freqModLFO, 300),
          Gen(sf2::initialFilterFc, 9000), Gen(sf2::attackVolEnv, -4000), Gen(sf2::sampleID, looped)}},
        {{Gen(sf2::sampleModes, 3), Gen(sf2::releaseVolEnv, -3000), Gen(sf2::sampleID, shortLoop)}},
        {{Gen(sf2::sampleModes, 1), Gen(sf2::pan, -400), Gen(sf2::sampleID, looped)},
         {Gen(sf2::sampleModes, 1), Gen(sf2::pan, 400), Gen(sf2::fineTune, 7), Gen(sf2::sampleID, looped)}},
        {{Gen(sf2::sampleModes, 3), Gen(sf2::releaseVolEnv, -4000), Gen(sf2::sampleID, earlyLoop)}},
        {{Gen(sf2::sampleModes, 1), Gen(sf2::initialFilterFc, 8000), Gen(sf2::sampleID, exactLoop)}},
    };
    for (int p = 0; p < 7; ++p) {
        sf2::Instrument inst;
        inst.name = "lane" + std::to_string(p);
        for (const std::vector<Gen> &gens : zones[p]) inst.zones.push_back(sf2::Zone{gens, {}});
        font.addPresetOver(inst, inst.name, 0, static_cast<uint16_t>(p));
    }
    return font;
}

struct Config {
    kiv_output_mode mode;
    int32_t rate;
    bool shortOutput;
    bool mixing;
    int32_t block;
    int32_t voices; // roughly how many voices sound at once
    kiv_interpolation interpolation = KIV_INTERPOLATION_LINEAR;
    kiv_model model = KIV_MODEL_BASIC;
    kiv_lane_level lanes = KIV_LANES_BEST; // the lanes of the first copy
};

// The two copies of the font, the song's random source and the comparison.
class TwoFonts {
public:
    TwoFonts(const std::vector<uint8_t> &bytes, const Config &c) : c_(c), rng_(c.block * 7919 + c.voices) {
        lanes_ = kivtest::load(bytes);
        scalar_ = kivtest::load(bytes);
        for (kiv *f : {lanes_.get(), scalar_.get()}) {
            kiv_set_output(f, c.mode, c.rate, -12.0f);
            kiv_set_model(f, c.model);
            kiv_set_interpolation(f, c.interpolation);
            if (c.voices > 500) kiv_set_max_voices(f, c.voices + 64);
        }
    }

    bool loaded() const { return lanes_ && scalar_; }

    template <typename Fn> void both(Fn fn) {
        fn(lanes_.get());
        fn(scalar_.get());
    }

    // Starts notes until about the wanted number of voices sound, and
    // releases some.
    void notes() {
        std::uniform_int_distribution<int> preset(0, 6), key(20, 110), velocity(10, 127), coin(0, 3);
        while (kiv_active_voice_count(lanes_.get()) < c_.voices) {
            const int p = preset(rng_), k = key(rng_);
            const float vel = static_cast<float>(velocity(rng_)) / 127.0f;
            both([&](kiv *f) { kiv_note_on(f, p, k, vel); });
            if (kiv_active_voice_count(lanes_.get()) == 0) break; // nothing of the font sounds at this rate
        }
        for (int n = 0; n < 1 + c_.voices / 8; ++n) {
            const int p = preset(rng_), k = key(rng_);
            if (coin(rng_) == 0) both([&](kiv *f) { kiv_note_off(f, p, k); });
        }
    }

    void renderAndCompare() {
        if (c_.shortOutput)
            renderAndCompare<int16_t>(kiv_render_short, [](size_t k) { return static_cast<int16_t>(k * 37 % 2001 - 1000); });
        else
            renderAndCompare<float>(kiv_render_float, [](size_t k) { return static_cast<float>(k % 17) * 0.01f - 0.08f; });
        expectSameVoices();
    }

    // One call on each copy into buffers that start out equal: zeros, or a
    // pattern to mix into.
    template <typename T, typename Render, typename Pattern> void renderAndCompare(Render render, Pattern pattern) {
        const size_t values = static_cast<size_t>(c_.block) * (c_.mode == KIV_MONO ? 1 : 2);
        std::vector<T> a(values, T{}), b(values, T{});
        if (c_.mixing)
            for (size_t k = 0; k < values; ++k) a[k] = b[k] = pattern(k);
        kiv_voice_lanes_force(c_.lanes);
        render(lanes_.get(), a.data(), c_.block, c_.mixing);
        kiv_voice_lanes_force_scalar(true);
        render(scalar_.get(), b.data(), c_.block, c_.mixing);
        kiv_voice_lanes_force_scalar(false);
        ASSERT_EQ(memcmp(a.data(), b.data(), values * sizeof(T)), 0);
    }

    void expectSameVoices() const {
        const kiv *a = lanes_.get(), *b = scalar_.get();
        ASSERT_EQ(a->voiceNum, b->voiceNum);
        for (int32_t i = 0; i < a->voiceNum; ++i) {
            const kiv_voice &x = a->voices[i], &y = b->voices[i];
            ASSERT_EQ(x.presetIndex, y.presetIndex) << "voice " << i;
            if (x.presetIndex == -1) continue;
            ASSERT_EQ(memcmp(&x.samplePosition, &y.samplePosition, sizeof(double)), 0) << "voice " << i;
            ASSERT_EQ(memcmp(&x.lowpass, &y.lowpass, offsetof(kiv_voice_lowpass, active)), 0) << "voice " << i;
            ASSERT_EQ(memcmp(&x.ampEnv, &y.ampEnv, offsetof(kiv_voice_envelope, params)), 0) << "voice " << i;
            ASSERT_EQ(x.loopEnd, y.loopEnd);
            // Whether the voice has gone round its loop, which the cubic and
            // sinc reads take from its record.
            ASSERT_EQ(kiv_font_ext_const(a)->voices[i].looped, kiv_font_ext_const(b)->voices[i].looped)
                << "looped, voice " << i;
        }
    }

    kiv *lanes() { return lanes_.get(); }
    kiv *scalar() { return scalar_.get(); }

private:
    Config c_;
    std::mt19937 rng_;
    FontPtr lanes_, scalar_;
};

TEST(Lanes, AvailableOnAvx2Cpus) {
    const kiv_lane_ops *best = kiv_voice_lanes();
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_NE(kiv_voice_lanes(), nullptr);
        kiv_voice_lanes_force(KIV_LANES_AVX2);
        EXPECT_EQ(kiv_voice_lanes(), &kiv_lane_ops_avx2);
        kiv_voice_lanes_force(KIV_LANES_BEST);
    }
    if (kiv_voice_lanes_have_avx512()) {
        EXPECT_TRUE(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                    __builtin_cpu_supports("avx512dq"));
        EXPECT_NE(kiv_voice_lanes(), &kiv_lane_ops_avx2);
        EXPECT_NE(kiv_voice_lanes(), nullptr);
    }
#endif
    kiv_voice_lanes_force_scalar(true);
    EXPECT_EQ(kiv_voice_lanes(), nullptr);
    // Lifting the scalar hook lifts any cap.
    kiv_voice_lanes_force(KIV_LANES_AVX2);
    kiv_voice_lanes_force_scalar(false);
    EXPECT_EQ(kiv_voice_lanes(), best);
}

// The comparisons below, for each set of lanes a CPU may run.
class LaneSets : public testing::TestWithParam<kiv_lane_level> {
protected:
    void SetUp() override {
        if (GetParam() == KIV_LANES_BEST && !kiv_voice_lanes_have_avx512())
            GTEST_SKIP() << "no AVX-512 lanes: this CPU or this build lacks AVX-512 F, VL and DQ";
    }
};

INSTANTIATE_TEST_SUITE_P(Lanes, LaneSets, testing::Values(KIV_LANES_BEST, KIV_LANES_AVX2),
                         [](const testing::TestParamInfo<kiv_lane_level> &info) {
                             return std::string(info.param == KIV_LANES_BEST ? "Avx512" : "Avx2");
                         });

TEST_P(LaneSets, SameBitsAsScalarLoop) {
    const std::vector<uint8_t> bytes = sf2::write(laneFont());
    const kiv_output_mode modes[] = {KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE, KIV_MONO};
    const int32_t blocks[] = {1, 13, 64, 100, 4096};
    const int32_t pools[] = {1, 7, 40, 1100};
    int run = 0;
    for (int32_t voices : pools)
        for (int32_t block : blocks)
            for (kiv_output_mode mode : modes) {
                // Every combination of output type, mixing and rate turns up
                // across the table; the frames per run stay near 8000.
                Config c{mode, run % 3 == 2 ? 22050 : 44100, run % 2 == 1, (run / 2) % 2 == 1, block, voices};
                c.lanes = GetParam();
                ++run;
                if (voices > 500 && (block == 1 || block == 4096)) continue; // kept short under the sanitizers
                SCOPED_TRACE(testing::Message() << "mode " << mode << ", rate " << c.rate << ", block " << block
                                                << ", voices " << voices << (c.shortOutput ? ", 16-bit" : ", float")
                                                << (c.mixing ? ", mixing" : ""));
                TwoFonts fonts(bytes, c);
                ASSERT_TRUE(fonts.loaded());
                const int calls = voices > 500 ? 3 : (8000 + block - 1) / block;
                for (int call = 0; call < calls; ++call) {
                    if (call % (1 + 1000 / block) == 0) fonts.notes();
                    fonts.renderAndCompare();
                    if (HasFatalFailure()) return;
                }
            }
}

// The cubic and sinc reads in both models: looping voices crossing their
// seams (also after release, and with the loop at the sample's start),
// one-shot voices reaching their ends inside blocks, loops too short for the
// seam, and steps from far below 1 to past the loop length (every sinc level).
TEST_P(LaneSets, SameBitsAsScalarLoopForEachInterpolation) {
    const std::vector<uint8_t> bytes = sf2::write(laneFont());
    const kiv_output_mode modes[] = {KIV_STEREO_INTERLEAVED, KIV_MONO};
    const int32_t blocks[] = {13, 64, 4096};
    int run = 0;
    for (kiv_interpolation interpolation : {KIV_INTERPOLATION_CUBIC, KIV_INTERPOLATION_SINC})
        for (kiv_model model : {KIV_MODEL_BASIC, KIV_MODEL_SF2})
            for (int32_t block : blocks)
                for (kiv_output_mode mode : modes) {
                    const int32_t voices = run % 2 == 0 ? 9 : 40;
                    const Config c{mode, run % 3 == 2 ? 22050 : 44100, run % 2 == 1, (run / 2) % 2 == 1, block, voices,
                                   interpolation, model, GetParam()};
                    ++run;
                    SCOPED_TRACE(testing::Message() << kiv_interpolation_name(interpolation) << ", "
                                                    << kiv_model_name(model) << ", mode " << mode << ", rate " << c.rate
                                                    << ", block " << block << ", voices " << voices);
                    TwoFonts fonts(bytes, c);
                    ASSERT_TRUE(fonts.loaded());
                    const int calls = (8000 + block - 1) / block;
                    for (int call = 0; call < calls; ++call) {
                        if (call % (1 + 1000 / block) == 0) fonts.notes();
                        fonts.renderAndCompare();
                        if (HasFatalFailure()) return;
                    }
                }
}

// Positions and steps the lanes must leave to the scalar loop, set by hand on
// the voices of both copies: both must still agree.
TEST_P(LaneSets, BadPositionsAndStepsTakeTheScalarLoop) {
    const std::vector<uint8_t> bytes = sf2::write(laneFont());
    struct Case {
        const char *name;
        double position, pitchRatio;
        bool loopToLastSample;
    } cases[] = {
        {"NaN position", NAN, 1.0, false},
        {"infinite position", INFINITY, 1.0, false},
        {"position beyond 32 bits", 5e9, 1.0, false},
        {"NaN step", 250.0, NAN, false},
        {"infinite step", 250.0, INFINITY, false},
        {"negative step", 2500.0, -0.25, false},
        {"position below zero, rounding to index 0", -0.5, 1.0, false},
        {"loop ending at the last sample", 250.0, 1.0, true},
        {"in order, for comparison", 250.0, 1.0, false},
    };
    for (kiv_interpolation interpolation : {KIV_INTERPOLATION_LINEAR, KIV_INTERPOLATION_CUBIC, KIV_INTERPOLATION_SINC})
    for (const Case &bad : cases) {
        SCOPED_TRACE(testing::Message() << bad.name << ", " << kiv_interpolation_name(interpolation));
        TwoFonts fonts(bytes, Config{KIV_STEREO_INTERLEAVED, 44100, false, false, 64, 0, interpolation,
                                     KIV_MODEL_BASIC, GetParam()});
        ASSERT_TRUE(fonts.loaded());
        fonts.both([&](kiv *f) {
            for (int k = 0; k < 12; ++k) kiv_note_on(f, k % 2 == 0 ? 0 : 2, 40 + 3 * k, 0.7f);
            kiv_voice &v = f->voices[5];
            v.samplePosition = bad.position;
            v.pitchRatio = bad.pitchRatio;
            if (bad.loopToLastSample) {
                v.loopEnd = v.region->end - 1;
                v.loopStart = v.loopEnd - 50;
            }
        });
        for (int call = 0; call < 4; ++call) {
            fonts.renderAndCompare();
            if (HasFatalFailure()) return;
        }
    }
}

// A filtered voice whose input turns to exact zeros settles to a state of
// zeros once the state has sunk far below anything audible, instead of
// ringing on in subnormal numbers; its output stays zero.
TEST_P(LaneSets, SilentInputSettlesTheFilter) {
    std::vector<int16_t> data(4000, 0);
    for (int k = 0; k < 100; ++k) data[static_cast<size_t>(k)] = static_cast<int16_t>(k % 2 ? 20000 : -20000);
    sf2::Font font;
    const int s = font.addSample("burst", data, 44100, 60, std::make_pair(1000u, 3999u));
    sf2::Instrument inst;
    inst.zones.push_back(sf2::Zone{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::initialFilterFc, 9000),
                                    sf2::Gen(sf2::initialFilterQ, 100), sf2::Gen(sf2::sampleID, s)},
                                   {}});
    font.addPresetOver(inst, "burst", 0, 0);
    for (bool scalar : {false, true}) {
        SCOPED_TRACE(scalar ? "scalar loop" : "lanes");
        FontPtr f = kivtest::load(font);
        ASSERT_TRUE(f);
        kiv_set_output(f.get(), KIV_MONO, 44100, 0.0f);
        for (int v = 0; v < 8; ++v) kiv_note_on(f.get(), 0, 60, 1.0f);
        kiv_voice_lanes_force(scalar ? KIV_LANES_SCALAR : GetParam());
        std::vector<float> out(4096);
        bool settled = false;
        for (int call = 0; call < 200 && !settled; ++call) {
            kiv_render_float(f.get(), out.data(), 4096, 0);
            settled = f->voices[0].lowpass.z1 == 0.0 && f->voices[0].lowpass.z2 == 0.0;
        }
        kiv_voice_lanes_force_scalar(false);
        EXPECT_TRUE(settled);
        for (float value : out) EXPECT_EQ(value, 0.0f);
        for (int32_t v = 0; v < f->voiceNum; ++v) EXPECT_EQ(f->voices[v].presetIndex, 0);
    }
}

} // namespace
