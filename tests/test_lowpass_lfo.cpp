// The voice's low-pass filter (coefficients and step) and the triangle LFOs.
#include "voice/voice.h"

#include <gtest/gtest.h>

#include <math.h>

namespace {

kiv_voice_lowpass filterWithQInv(double qInv) {
    kiv_voice_lowpass lp{};
    lp.qInv = qInv;
    return lp;
}

TEST(Lowpass, CoefficientsAtQuarterRate) {
    // fc = 0.25: K = tan(pi/4) = 1, KK = 1.
    struct Case {
        double qInv, a0, a1, b1, b2;
    } cases[] = {
        // norm = 1/3
        {1.0, 1.0 / 3.0, 2.0 / 3.0, 0.0, 1.0 / 3.0},
        // Butterworth, qInv = sqrt(1/2): norm = 1/(2 + 0.70710678) = 0.36939806
        {0.70710678118654752, 0.3693980625181293, 0.7387961250362586, 0.0, 0.47759225007251715},
        // qInv = 0.1 (Q = 20 dB): norm = 1/2.1
        {0.1, 1.0 / 2.1, 2.0 / 2.1, 0.0, 1.9 / 2.1},
    };
    for (const Case &c : cases) {
        kiv_voice_lowpass lp = filterWithQInv(c.qInv);
        kiv_voice_lowpass_setup(&lp, 0.25f);
        EXPECT_NEAR(lp.a0, c.a0, 1e-15) << c.qInv;
        EXPECT_NEAR(lp.a1, c.a1, 1e-15);
        EXPECT_NEAR(lp.b1, c.b1, 1e-15);
        EXPECT_NEAR(lp.b2, c.b2, 1e-15);
        EXPECT_EQ(lp.a1, 2.0 * lp.a0);
    }
}

TEST(Lowpass, CoefficientsForSmallAndLargeCutoff) {
    // fc = 0.001: K = tan(pi x 0.001) = 0.00314160314 (pi x fc + (pi x fc)^3 / 3), a0 about K^2.
    kiv_voice_lowpass lp = filterWithQInv(1.0);
    kiv_voice_lowpass_setup(&lp, 0.001f);
    const double k = 0.00314160314;
    EXPECT_NEAR(lp.a0, k * k / (1 + k + k * k), 1e-12);
    EXPECT_NEAR(lp.b1, 2 * (k * k - 1) / (1 + k + k * k), 1e-9);
    EXPECT_NEAR(lp.b2, (1 - k + k * k) / (1 + k + k * k), 1e-9);
    // fc = 0.125: K = tan(pi/8) = sqrt(2) - 1.
    kiv_voice_lowpass_setup(&lp, 0.125f);
    const double t = 0.41421356237309505, norm = 1.0 / (1.0 + t + t * t);
    EXPECT_NEAR(lp.a0, t * t * norm, 1e-15);
    EXPECT_NEAR(lp.b1, 2 * (t * t - 1) * norm, 1e-15);
    EXPECT_NEAR(lp.b2, (1 - t + t * t) * norm, 1e-15);
}

TEST(Lowpass, SetupKeepsStateAndFlag) {
    kiv_voice_lowpass lp = filterWithQInv(0.5);
    lp.z1 = 0.25;
    lp.z2 = -0.5;
    lp.active = true;
    kiv_voice_lowpass_setup(&lp, 0.1f);
    EXPECT_EQ(lp.qInv, 0.5);
    EXPECT_EQ(lp.z1, 0.25);
    EXPECT_EQ(lp.z2, -0.5);
    EXPECT_TRUE(lp.active);
}

TEST(Lowpass, StepIsTransposedDirectFormTwo) {
    kiv_voice_lowpass lp{};
    lp.a0 = 0.5;
    lp.a1 = 1.0;
    lp.b1 = 0.25;
    lp.b2 = 0.125;
    lp.z1 = 0.125;
    lp.z2 = 0.25;
    // out = 0.5 + 0.125; z1 = 1 + 0.25 (the old z2) - 0.25 x 0.625; z2 = 0.5 - 0.125 x 0.625
    EXPECT_EQ(kiv_voice_lowpass_process(&lp, 1.0), 0.625f);
    EXPECT_EQ(lp.z1, 1.09375);
    EXPECT_EQ(lp.z2, 0.421875);
    // With no input the state drains: out = z1; z1 = z2 - b1 out; z2 = -b2 out.
    EXPECT_EQ(kiv_voice_lowpass_process(&lp, 0.0), 1.09375f);
    EXPECT_EQ(lp.z1, 0.421875 - 0.25 * 1.09375);
    EXPECT_EQ(lp.z2, -0.125 * 1.09375);
}

TEST(Lowpass, StateStaysDoubleOnlyOutputIsRounded) {
    kiv_voice_lowpass lp{};
    lp.a0 = 1.0;
    const double input = 1.0 + 1e-12; // not representable as a float
    float out = kiv_voice_lowpass_process(&lp, input);
    EXPECT_EQ(out, 1.0f);
    EXPECT_EQ(lp.z2, input);
}

TEST(Lowpass, PassesDirectCurrentAtUnityGain) {
    kiv_voice_lowpass lp = filterWithQInv(0.70710678118654752);
    kiv_voice_lowpass_setup(&lp, 0.05f);
    float out = 0.0f;
    for (int i = 0; i < 2000; ++i) out = kiv_voice_lowpass_process(&lp, 0.5);
    EXPECT_NEAR(out, 0.5f, 1e-6f);
}

TEST(Lfo, SetupStartsAtZeroRising) {
    struct Case {
        float delay;
        int32_t cents;
        float rate;
        int32_t samplesUntil;
        float delta;
    } cases[] = {
        {0.0f, 0, 44100.0f, 0, 7.4158730e-4f},          // 8.176 Hz x 4 / 44100
        {0.001f, 0, 44100.0f, 44, 7.4158730e-4f},       // 44.1 samples of delay
        {0.5f, 1200, 20000.0f, 10000, 3.2704e-3f},      // 16.352 Hz x 4 / 20000
        {-1.0f, -16000, 44100.0f, -44100, 7.185037e-8f},  // 8.176 x 2^(-40/3) Hz
    };
    for (const Case &c : cases) {
        kiv_voice_lfo lfo;
        lfo.level = 0.3f;
        kiv_voice_lfo_setup(&lfo, c.delay, c.cents, c.rate);
        EXPECT_EQ(lfo.samplesUntil, c.samplesUntil);
        EXPECT_EQ(lfo.level, 0.0f);
        EXPECT_GT(lfo.delta, 0.0f);
        EXPECT_NEAR(lfo.delta, c.delta, c.delta * 1e-4f);
    }
}

TEST(Lfo, DelayCountsDownAndIsNotCleared) {
    kiv_voice_lfo lfo{44, 0.0f, 0.001f};
    kiv_voice_lfo_process(&lfo, 64); // 64 >= 44: moves by the whole block
    EXPECT_EQ(lfo.level, 64 * 0.001f);
    EXPECT_EQ(lfo.samplesUntil, 44);
    kiv_voice_lfo_process(&lfo, 30); // shorter than what is left: counts down only
    EXPECT_EQ(lfo.level, 64 * 0.001f);
    EXPECT_EQ(lfo.samplesUntil, 14);
    kiv_voice_lfo_process(&lfo, 64);
    EXPECT_EQ(lfo.level, 64 * 0.001f + 64 * 0.001f);
    EXPECT_EQ(lfo.samplesUntil, 14);

    kiv_voice_lfo waiting{100, 0.0f, 0.001f};
    kiv_voice_lfo_process(&waiting, 64);
    EXPECT_EQ(waiting.level, 0.0f);
    EXPECT_EQ(waiting.samplesUntil, 36);

    kiv_voice_lfo noDelay{0, 0.0f, 0.001f};
    kiv_voice_lfo_process(&noDelay, 1);
    EXPECT_EQ(noDelay.level, 0.001f);
}

TEST(Lfo, ReflectsOncePerBlock) {
    struct Case {
        float level, delta;
        int32_t n;
        float levelAfter, deltaAfter;
    } cases[] = {
        {0.9f, 0.2f, 1, 2.0f - (0.9f + 0.2f), -0.2f},     // top: 1.1 reflected to 0.9
        {-0.9f, -0.2f, 1, -2.0f - (-0.9f - 0.2f), 0.2f},  // bottom: -1.1 reflected to -0.9
        {0.5f, 0.25f, 2, 1.0f, 0.25f},                    // exactly 1 is not reflected
        {-0.5f, -0.25f, 2, -1.0f, -0.25f},                // nor exactly -1
        {0.0f, 0.01f, 64, 0.64f, 0.01f},                  // 64 x delta in one step
    };
    for (const Case &c : cases) {
        kiv_voice_lfo lfo{0, c.level, c.delta};
        kiv_voice_lfo_process(&lfo, c.n);
        EXPECT_FLOAT_EQ(lfo.level, c.levelAfter) << c.level << " + " << c.n << " x " << c.delta;
        EXPECT_EQ(lfo.delta, c.deltaAfter);
    }
}

// A block that moves the level by more than 2 reflects it as often as the
// triangle needs: the level is where a triangle of period 4 puts it and the
// direction is the one it travels there.
TEST(Lfo, TooFastForOneReflectionFoldsOntoTheTriangle) {
    struct Case {
        float level, delta;
        int32_t n;
        float levelAfter, deltaAfter;
    } cases[] = {
        {0.9f, 3.0f, 1, -0.1f, 3.0f},    // up to 1, down to -1, up by 0.9
        {-0.9f, -3.0f, 1, 0.1f, -3.0f},  // the same mirrored
        {0.0f, 5.0f, 1, 1.0f, -5.0f},     // 5 units: up 1, down 2, up 2: at the top, turning
        {0.0f, 0.125f, 64, 0.0f, 0.125f}, // 8 units, two whole periods
        {0.5f, -1.0f, 7, 0.5f, 1.0f},    // down 1.5, up 2, down 2, up 1.5
        {0.0f, 0.5f, 64, 0.0f, 0.5f},     // 32 units, eight whole periods
    };
    for (const Case &c : cases) {
        kiv_voice_lfo lfo{0, c.level, c.delta};
        kiv_voice_lfo_process(&lfo, c.n);
        EXPECT_NEAR(lfo.level, c.levelAfter, 1e-6f) << c.level << " + " << c.n << " x " << c.delta;
        EXPECT_EQ(lfo.delta, c.deltaAfter) << c.level << " + " << c.n << " x " << c.delta;
    }
}

// An 82 Hz LFO at 8000 Hz moves 2.62 units per 64-frame block, one of 150 Hz
// at 11025 Hz and one of 300 Hz at 22050 Hz 3.48 units: each stays a triangle
// in -1..1 for as long as it runs.
TEST(Lfo, FastLfoAtLowRateStaysWithinRange) {
    struct Case {
        float rate;
        int32_t cents;
    } cases[] = {{8000.0f, 3991}, {11025.0f, 5037}, {22050.0f, 6237}};
    for (const Case &c : cases) {
        const float rate = c.rate;
        kiv_voice_lfo lfo;
        kiv_voice_lfo_setup(&lfo, 0.0f, c.cents, rate);
        ASSERT_GT(64.0f * lfo.delta, 2.0f);
        for (int block = 0; block < 100000; ++block) {
            kiv_voice_lfo_process(&lfo, 64);
            ASSERT_TRUE(lfo.level >= -1.0f && lfo.level <= 1.0f) << rate << " Hz, block " << block;
        }
    }
}

TEST(Lfo, TrianglePeriodFollowsFrequency) {
    // 4 units per period: with delta 1/256 the level returns to 0 after 1024
    // samples, having touched 1 and -1 exactly (steps of 1/32 per block).
    kiv_voice_lfo lfo{0, 0.0f, 1.0f / 256.0f};
    float highest = 0, lowest = 0;
    for (int i = 0; i < 1024 / 8; ++i) {
        kiv_voice_lfo_process(&lfo, 8);
        highest = fmaxf(highest, lfo.level);
        lowest = fminf(lowest, lfo.level);
    }
    EXPECT_EQ(lfo.level, 0.0f);
    EXPECT_GT(lfo.delta, 0.0f);
    EXPECT_EQ(highest, 1.0f);
    EXPECT_EQ(lowest, -1.0f);
}

} // namespace
