// The envelope generator: segment changes at setup, per-block stepping,
// release and key scaling.
#include "voice/voice.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

namespace {

// Drives a voice envelope on its own, with no font or player around it. A case builds its times
// and sustain level with params and hands them to start, which runs kiv_voice_envelope_setup; it
// then advances by kiv_voice_envelope_process a block at a time, or jumps with
// kiv_voice_envelope_nextsegment, and reads the fields back. Setup has to come first because start
// gives it an uninitialised struct. At 1000 Hz, the rate of many cases, a sample count reads as
// milliseconds. Floats are compared exactly, so expected values repeat the generator's arithmetic.
kiv_envelope params(float delay, float attack, float hold, float decay, float sustain, float release) {
    kiv_envelope p{};
    p.delay = delay;
    p.attack = attack;
    p.hold = hold;
    p.decay = decay;
    p.sustain = sustain;
    p.release = release;
    return p;
}

// The envelope keeps its own copy of the parameters in env.params. Callers depend on that: p is
// often a temporary, gone by the time a later segment needs its release time.
kiv_voice_envelope start(const kiv_envelope &p, bool isAmpEnv, float rate, int32_t key = 60, int16_t velocity = 100) {
    kiv_voice_envelope env;
    kiv_voice_envelope_setup(&env, &p, key, velocity, isAmpEnv, rate);
    return env;
}

// Fields up to velocity are the input; the rest is the state expected right after setup, before
// any block has run.
struct SetupCase {
    const char *name;
    kiv_envelope p;
    bool isAmpEnv;
    int16_t velocity;
    int16_t segment;
    float level;
    float slope;
    int32_t samplesLeft;
    bool exponential;
};

// At 1000 Hz a time of t seconds is 1000 t samples.
TEST(Envelope, SetupEntersFirstSegmentOfNonZeroLength) {
    // Exponent per sample of a one-second volume decay at 1000 Hz; expf of it, about 0.9908, is
    // the factor applied to the level for each sample.
    const float decayK = -9.226f / 1000.0f;
    // Lengths are cut to whole samples. A modulation attack is scaled by (145 - velocity) / 144:
    // velocity 64 gives 81 / 144 of 1000, or 562.5, hence 562. A volume decay ends where its curve
    // meets sustain: ln 0.5 / -9.226 is 0.0751 s, 75 samples, and for sustain 2 the logarithm
    // changes sign, hence -75. A modulation decay takes (1 - sustain) of its time: 0.75 x 1000 =
    // 750.
    const SetupCase cases[] = {
        {"all empty gives sustain", params(0, 0, 0, 0, 0.5f, 0), true, 100, KIV_SEGMENT_SUSTAIN, 0.5f, 0.0f,
         2147483647, false},
        {"delay", params(0.01f, 0.02f, 0, 0, 1, 0), true, 100, KIV_SEGMENT_DELAY, 0.0f, 0.0f, 10, false},
        {"delay below one sample is skipped", params(0.0005f, 0.02f, 0, 0, 1, 0), true, 100, KIV_SEGMENT_ATTACK,
         0.0f, 1.0f / 20.0f, 20, false},
        {"volume attack ignores velocity", params(0, 1.0f, 0, 0, 1, 0), true, 127, KIV_SEGMENT_ATTACK, 0.0f,
         1.0f / 1000.0f, 1000, false},
        {"modulation attack at velocity 127 lasts an eighth", params(0, 1.0f, 0, 0, 1, 0), false, 127,
         KIV_SEGMENT_ATTACK, 0.0f, 1.0f / 125.0f, 125, false},
        {"modulation attack at velocity 64", params(0, 1.0f, 0, 0, 1, 0), false, 64, KIV_SEGMENT_ATTACK, 0.0f,
         1.0f / 562.0f, 562, false},
        {"modulation attack at velocity 1 is nominal", params(0, 1.0f, 0, 0, 1, 0), false, 1, KIV_SEGMENT_ATTACK,
         0.0f, 1.0f / 1000.0f, 1000, false},
        {"modulation attack at velocity 0 lasts 145/144", params(0, 1.0f, 0, 0, 1, 0), false, 0,
         KIV_SEGMENT_ATTACK, 0.0f, 1.0f / 1006.0f, 1006, false},
        {"modulation attack scaled to 0 still entered", params(0, 0.001f, 0, 0, 1, 0), false, 127,
         KIV_SEGMENT_ATTACK, 0.0f, INFINITY, 0, false},
        {"hold", params(0, 0, 0.005f, 0, 1, 0), true, 100, KIV_SEGMENT_HOLD, 1.0f, 0.0f, 5, false},
        {"volume decay ends early at sustain", params(0, 0, 0, 1.0f, 0.5f, 0), true, 100, KIV_SEGMENT_DECAY, 1.0f,
         expf(decayK), 75, true},
        {"volume decay to sustain 0 keeps nominal length", params(0, 0, 0, 1.0f, 0.0f, 0), true, 100,
         KIV_SEGMENT_DECAY, 1.0f, expf(decayK), 1000, true},
        {"volume decay to sustain 1 lasts no sample", params(0, 0, 0, 1.0f, 1.0f, 0), true, 100, KIV_SEGMENT_DECAY,
         1.0f, expf(decayK), 0, true},
        {"volume decay to sustain above 1", params(0, 0, 0, 1.0f, 2.0f, 0), true, 100, KIV_SEGMENT_DECAY, 1.0f,
         expf(decayK), -75, true},
        {"modulation decay is linear to sustain", params(0, 0, 0, 1.0f, 0.25f, 0), false, 100, KIV_SEGMENT_DECAY,
         1.0f, -1.0f / 1000.0f, 750, false},
        {"negative times are skipped", params(-1, -1, -1, -1, 0.7f, 0), false, 100, KIV_SEGMENT_SUSTAIN, 0.7f,
         0.0f, 2147483647, false},
    };
    for (const SetupCase &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_voice_envelope env = start(c.p, c.isAmpEnv, 1000.0f, 60, c.velocity);
        EXPECT_EQ(env.segment, c.segment);
        EXPECT_EQ(env.level, c.level);
        // Infinity compares equal to itself, so this also holds for the attack whose scaled length
        // is 0.
        EXPECT_EQ(env.slope, c.slope);
        EXPECT_EQ(env.samplesLeft, c.samplesLeft);
        EXPECT_EQ(env.exponential, c.exponential);
        EXPECT_EQ(env.isAmpEnv, c.isAmpEnv);
        EXPECT_EQ(env.velocity, c.velocity);
    }
}

TEST(Envelope, SegmentsLastWholeBlocksAndStartFresh) {
    // 100 samples of delay, a 128-sample attack, then sustain at 0.25.
    kiv_voice_envelope env = start(params(0.1f, 0.128f, 0, 0, 0.25f, 0), true, 1000.0f);
    ASSERT_EQ(env.segment, KIV_SEGMENT_DELAY);
    // 64 of the 100 delay samples pass, leaving 36. A segment ends only once its count reaches 0
    // or less at the end of a step.
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.segment, KIV_SEGMENT_DELAY);
    EXPECT_EQ(env.samplesLeft, 36);
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    // The 28 samples past the delay are not carried into the attack.
    EXPECT_EQ(env.segment, KIV_SEGMENT_ATTACK);
    EXPECT_EQ(env.samplesLeft, 128);
    EXPECT_EQ(env.level, 0.0f);
    // The slope 1/128 is a power of two, so the levels 0.5 and 0.75 are exact in a float.
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.level, 0.5f);
    EXPECT_EQ(env.samplesLeft, 64);
    kiv_voice_envelope_process(&env, 32, 1000.0f);
    EXPECT_EQ(env.level, 0.75f);
    // The count lands on exactly 0, which already ends the attack. Decay and hold are empty, so
    // the level goes straight to sustain instead of staying at 1.
    kiv_voice_envelope_process(&env, 32, 1000.0f);
    EXPECT_EQ(env.segment, KIV_SEGMENT_SUSTAIN);
    EXPECT_EQ(env.level, 0.25f);
    EXPECT_EQ(env.samplesLeft, 2147483647);
    // Sustain counts down like the other segments, only from the largest int32_t.
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.level, 0.25f);
    EXPECT_EQ(env.samplesLeft, 2147483647 - 64);
}

TEST(Envelope, ShortAttackOvershootsThenNextSegmentSetsLevel) {
    // A 10-sample attack in a 64-sample block: the level overshoots to 6.4 and
    // the segment that follows resets it within the same step.
    struct Case {
        // The parameters that decide which segment comes after the attack; segment and level are
        // what one block must lead to.
        float hold, decay, sustain;
        int16_t segment;
        float level;
    } cases[] = {
        {0.1f, 0, 0.5f, KIV_SEGMENT_HOLD, 1.0f},
        {0, 1.0f, 0.5f, KIV_SEGMENT_DECAY, 1.0f},
        {0, 0, 0.3f, KIV_SEGMENT_SUSTAIN, 0.3f},
    };
    for (const Case &c : cases) {
        kiv_voice_envelope env = start(params(0, 0.01f, c.hold, c.decay, c.sustain, 0), true, 1000.0f);
        ASSERT_EQ(env.segment, KIV_SEGMENT_ATTACK);
        ASSERT_EQ(env.samplesLeft, 10);
        kiv_voice_envelope_process(&env, 64, 1000.0f);
        EXPECT_EQ(env.segment, c.segment);
        EXPECT_EQ(env.level, c.level);
    }
    // The attack scaled to no sample (slope 1/0) ends in its first block.
    kiv_voice_envelope env = start(params(0, 0.001f, 0, 0, 0.4f, 0), false, 1000.0f, 60, 127);
    // An infinite slope would make the level infinite, but sustain assigns its own level in the
    // same step, so the caller reads 0.4.
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.segment, KIV_SEGMENT_SUSTAIN);
    EXPECT_EQ(env.level, 0.4f);
}

// One powf per block stands in for 64 multiplications: the first block brings the level to
// e^(-0.5905), about 0.554. The second outruns the 11 samples left; the curve alone would reach
// about 0.307, so the exact 0.5 shows that sustain sets the level itself.
TEST(Envelope, ExponentialDecayStepsByPowerOfSlope) {
    kiv_voice_envelope env = start(params(0, 0, 0, 1.0f, 0.5f, 0), true, 1000.0f);
    const float slope = expf(-9.226f / 1000.0f);
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.level, powf(slope, 64.0f) * 1.0f);
    EXPECT_EQ(env.samplesLeft, 75 - 64);
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.segment, KIV_SEGMENT_SUSTAIN);
    EXPECT_EQ(env.level, 0.5f);
}

TEST(Envelope, ReleaseStartsFromCurrentLevel) {
    // Volume: exponential over the release time; modulation: linear to 0.
    kiv_voice_envelope amp = start(params(0, 0.128f, 0, 0, 1, 0.5f), true, 1000.0f);
    kiv_voice_envelope_process(&amp, 64, 1000.0f);
    ASSERT_EQ(amp.level, 0.5f);
    // The argument names the segment being left, not the one to enter, so passing SUSTAIN starts
    // the release. The voice is in mid-attack here, and its 0.5 has to carry over or the release
    // would begin with a jump.
    kiv_voice_envelope_nextsegment(&amp, KIV_SEGMENT_SUSTAIN, 1000.0f);
    EXPECT_EQ(amp.segment, KIV_SEGMENT_RELEASE);
    EXPECT_EQ(amp.level, 0.5f);
    EXPECT_EQ(amp.samplesLeft, 500);
    EXPECT_EQ(amp.slope, expf(-9.226f / 500.0f));
    EXPECT_TRUE(amp.exponential);

    kiv_voice_envelope mod = start(params(0, 0, 0, 0, 0.75f, 0.5f), false, 1000.0f);
    kiv_voice_envelope_nextsegment(&mod, KIV_SEGMENT_SUSTAIN, 1000.0f);
    EXPECT_EQ(mod.segment, KIV_SEGMENT_RELEASE);
    EXPECT_EQ(mod.level, 0.75f);
    EXPECT_EQ(mod.samplesLeft, 500);
    // The linear slope spreads the current level, not full scale, over the release: -0.75 / 500 is
    // -0.0015 a sample, reaching 0 at its end.
    EXPECT_EQ(mod.slope, -0.75f / 500.0f);
    EXPECT_FALSE(mod.exponential);
    kiv_voice_envelope_process(&mod, 64, 1000.0f);
    EXPECT_EQ(mod.level, 0.75f + 64.0f * (-0.75f / 500.0f));
}

// The minimum is a time, not a fixed count: 0.01 x 44100 = 441 samples, but 200 at 20000 Hz. The
// 0.5 s row shows that a positive release is used as given.
TEST(Envelope, ReleaseOfZeroOrLessLastsTenMilliseconds) {
    struct Case {
        float release, rate;
        int32_t samples;
    } cases[] = {{0.0f, 44100.0f, 441}, {-2.0f, 44100.0f, 441}, {0.0f, 20000.0f, 200}, {0.5f, 20000.0f, 10000}};
    for (const Case &c : cases) {
        for (bool isAmpEnv : {true, false}) {
            kiv_voice_envelope env = start(params(0, 0, 0, 0, 1, c.release), isAmpEnv, c.rate);
            kiv_voice_envelope_nextsegment(&env, KIV_SEGMENT_SUSTAIN, c.rate);
            EXPECT_EQ(env.segment, KIV_SEGMENT_RELEASE);
            EXPECT_EQ(env.samplesLeft, c.samples) << c.release << " at " << c.rate;
        }
    }
}

// The state is overwritten by hand to imitate a voice caught in each segment. The new release runs
// its full 200 samples, ignoring the 3 left over, and starts from the level found, even when the
// voice was already releasing or done.
TEST(Envelope, ForcedReleaseRestartsFromAnySegment) {
    const int16_t from[] = {KIV_SEGMENT_DELAY, KIV_SEGMENT_ATTACK, KIV_SEGMENT_RELEASE, KIV_SEGMENT_DONE};
    for (int16_t segment : from) {
        kiv_voice_envelope env = start(params(0, 0, 0, 0, 1, 0.2f), true, 1000.0f);
        env.segment = segment;
        env.level = 0.125f;
        env.samplesLeft = 3;
        kiv_voice_envelope_nextsegment(&env, KIV_SEGMENT_SUSTAIN, 1000.0f);
        EXPECT_EQ(env.segment, KIV_SEGMENT_RELEASE);
        EXPECT_EQ(env.level, 0.125f);
        EXPECT_EQ(env.samplesLeft, 200);
    }
}

TEST(Envelope, SustainCountdownAndDoneRepeat) {
    kiv_voice_envelope env = start(params(0, 0, 0, 0, 0.5f, 0.1f), true, 1000.0f);
    // A sustain that runs out goes on to release by itself, with no note-off: 10 - 64 is below 0.
    env.samplesLeft = 10; // as if 2^31 - 11 samples had passed
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.segment, KIV_SEGMENT_RELEASE);
    EXPECT_EQ(env.samplesLeft, 100);
    // The 100 release samples go to 36, then to -28, which ends the release.
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.segment, KIV_SEGMENT_DONE);
    EXPECT_EQ(env.level, 0.0f);
    EXPECT_EQ(env.slope, 0.0f);
    EXPECT_FALSE(env.exponential);
    EXPECT_EQ(env.samplesLeft, 134217727);
    // DONE has a countdown too. When it expires the envelope enters DONE again and the count is
    // renewed, so it does not run on below zero.
    env.samplesLeft = 5;
    kiv_voice_envelope_process(&env, 64, 1000.0f);
    EXPECT_EQ(env.segment, KIV_SEGMENT_DONE);
    EXPECT_EQ(env.samplesLeft, 134217727);
    // Any value that is not a segment also leads to DONE.
    kiv_voice_envelope_nextsegment(&env, 42, 1000.0f);
    EXPECT_EQ(env.segment, KIV_SEGMENT_DONE);
}

// The scaled time is timecents + (60 - key) x perKey: key 72 at 100 gives -1200, half a second,
// and key 61 at -1200 gives +1200, two seconds.
TEST(Envelope, KeyScalingOfHoldAndDecay) {
    // Hold and decay in timecents: 0 tc = 1 s; 100 tc per key away from 60.
    struct Case {
        int32_t key;
        float perKey;
        float timecents;
        int32_t samples; // at 1000 Hz
    } cases[] = {
        {60, 100.0f, 0.0f, 1000},     // key 60 is unchanged
        {72, 100.0f, 0.0f, 500},      // an octave up halves it
        {48, 100.0f, 0.0f, 2000},     // an octave down doubles it
        {61, -1200.0f, 0.0f, 2000},   // negative scaling lengthens upwards
        {60, 100.0f, -12000.0f, 0},   // below -10000 tc: exactly 0, skipped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        kiv_envelope hold = params(0, 0, c.timecents, 0, 1, 0);
        // A scaling other than 0 is what makes setup read the time as timecents. The 0 in the
        // first row therefore means 1 s, where without scaling it would be an empty segment.
        hold.keynumToHold = c.perKey;
        kiv_voice_envelope env = start(hold, true, 1000.0f, c.key);
        if (c.samples > 0) {
            EXPECT_EQ(env.segment, KIV_SEGMENT_HOLD);
            EXPECT_EQ(env.samplesLeft, c.samples);
        } else {
            EXPECT_EQ(env.segment, KIV_SEGMENT_SUSTAIN);
        }
        // Setup replaces the timecents in its copy with seconds, so later segment changes need no
        // key.
        EXPECT_EQ(env.params.hold, c.samples / 1000.0f);

        kiv_envelope decay = params(0, 0, 0, c.timecents, 0, 0);
        decay.keynumToDecay = c.perKey;
        kiv_voice_envelope mod = start(decay, false, 1000.0f, c.key);
        EXPECT_EQ(mod.params.decay, c.samples / 1000.0f);
        if (c.samples > 0) {
            EXPECT_EQ(mod.segment, KIV_SEGMENT_DECAY);
            EXPECT_EQ(mod.samplesLeft, c.samples); // sustain 0: the whole way down
        }
    }
    // Scaling 0 leaves the time in seconds as loading gave it.
    kiv_voice_envelope plain = start(params(0, 0, 0.25f, 0, 1, 0), true, 1000.0f, 100);
    // Key 100 is far from 60, yet the time stays the same because the scaling is 0.
    EXPECT_EQ(plain.params.hold, 0.25f);
}

// The limit applies to the sum after key scaling, and is itself still allowed.
TEST(Envelope, KeyScalingThresholdIsMinus10000Timecents) {
    // t = (60 - key) x 100 - 9000: key 70 gives exactly -10000, kept; key 71 gives -10100, dropped.
    kiv_envelope p = params(0, 0, -9000.0f, 0, 1, 0);
    p.keynumToHold = 100.0f;
    kiv_voice_envelope kept = start(p, true, 44100.0f, 70);
    EXPECT_EQ(kept.params.hold, kiv_timecents2Secsf(-10000.0f));
    EXPECT_EQ(kept.segment, KIV_SEGMENT_HOLD);
    EXPECT_EQ(kept.samplesLeft, 136); // 2^(-10000/1200) s = 3.1004 ms: 136.73 samples
    kiv_voice_envelope dropped = start(p, true, 44100.0f, 71);
    EXPECT_EQ(dropped.params.hold, 0.0f);
    EXPECT_EQ(dropped.segment, KIV_SEGMENT_SUSTAIN);
}

TEST(Envelope, OverlongTimesSaturateInsteadOfWrapping) {
    // Key 0 with 1200 tc per key asks for 2^64 s of hold: the longest count, not a negative one.
    kiv_envelope p = params(0, 0, 5000.0f, 0, 1, 0);
    p.keynumToHold = 1200.0f;
    kiv_voice_envelope env = start(p, true, 44100.0f, 0);
    EXPECT_EQ(env.segment, KIV_SEGMENT_HOLD);
    EXPECT_EQ(env.samplesLeft, INT32_MAX);
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so these inputs
    // need explicit results. -2.9 is cut towards zero, not down to -3, and 2147483520, the largest
    // float below 2^31, passes unchanged.
    EXPECT_EQ(kiv_trunc_samples(NAN), 0);
    EXPECT_EQ(kiv_trunc_samples(-3e9f), INT32_MIN);
    EXPECT_EQ(kiv_trunc_samples(-2.9f), -2);
    EXPECT_EQ(kiv_trunc_samples(2147483520.0f), 2147483520);
}

} // namespace
