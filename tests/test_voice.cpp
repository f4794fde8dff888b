// The voice: pitch, releases and the renderer, on hand-made voices over a
// small sample array. The renderer is also compared bit for bit against a
// plain per-frame implementation over many configurations.
#include "voice/voice.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// A region as loading leaves it: no loop, full level, no filter, no modulation.
kiv_region plainRegion(uint32_t sampleCount, uint32_t sampleRate) {
    // Value initialisation zeroes the fields not set below, so the lower key and velocity limits
    // are 0, the envelope times are zero and the modulation depths are off.
    kiv_region r{};
    r.sampleRate = sampleRate;
    r.hiKey = 127;
    r.hiVel = 127;
    r.end = sampleCount;
    r.rootKey = 60;
    r.scaleTuning = 100;
    // With zero envelope times and a sustain of 1 the envelope stays at full level, so a test sees
    // the bare sample values unless it sets a time itself.
    r.ampEnv.sustain = 1.0f;
    r.modEnv.sustain = 1.0f;
    r.initialFilterFc = 13500;
    return r;
}

// Sets a voice up through note start's own set-up, at full velocity gain.
void startVoice(kiv &font, kiv_region *region, kiv_voice &v, int32_t key, int16_t velocity) {
    // The velocity gain is fixed at 1, so the velocity argument does not change the loudness here
    // but can still affect the envelopes. The preset index 0 marks the voice as in use; -1 would
    // mean a free slot.
    kiv_voice_setup(&font, &v, region, 0, key, 1.0f, velocity, 0);
}

// Owns the font record, the sample array and one voice. The array holds the
// samples and one zero guard sample, as loading leaves fontSamples.
struct VoiceFixture {
    std::vector<float> samples;
    kiv font{};
    kiv_region region{};
    kiv_voice voice{};

    // The region gets the output rate as its sample rate, so key 60 plays with a step of exactly 1
    // and output frame k is sample k. Tests change the region after construction and before start,
    // because the set-up derives voice state from it.
    explicit VoiceFixture(std::vector<float> data, float rate = 1000.0f, kiv_output_mode mode = KIV_MONO) {
        samples = std::move(data);
        // The guard is appended before data() is taken, since growing the vector may move its
        // storage and leave fontSamples pointing at freed memory.
        samples.push_back(0.0f);
        font.fontSamples = samples.data();
        font.outSampleRate = rate;
        font.outputmode = mode;
        // The region's end leaves out the guard sample, which serves as second tap of the last
        // real sample but is not played by itself.
        region = plainRegion(static_cast<uint32_t>(samples.size() - 1), static_cast<uint32_t>(rate));
    }

    void start(int32_t key = 60, int16_t velocity = 127) { startVoice(font, &region, voice, key, velocity); }

    int valuesPerFrame() const { return font.outputmode == KIV_MONO ? 1 : 2; }

    std::vector<float> render(int32_t frames, float fill = 0.0f) {
        // Eight spare values follow the frames asked for and are cut off again before returning. A
        // non-zero fill lets a test see that the renderer adds to the buffer instead of
        // overwriting it.
        std::vector<float> out(static_cast<size_t>(frames) * valuesPerFrame() + 8, fill);
        kiv_voice_render(&font, &voice, out.data(), frames);
        out.resize(static_cast<size_t>(frames) * valuesPerFrame());
        return out;
    }
};

// Samples whose value tells their index: sample k is k/16.
std::vector<float> ramp(int count) {
    // Multiples of 1/16 are exact in a float, and so are the halfway values between them, which is
    // why the tests can compare with EXPECT_EQ.
    std::vector<float> s;
    for (int k = 0; k < count; ++k) s.push_back(k / 16.0f);
    return s;
}

// ---- Pitch ---------------------------------------------------------------------

double readStep(const kiv_voice &v) { return kiv_timecents2Secsd(v.pitchCents) * v.pitchRatio; }

TEST(Voice, PitchRatioAndReadStep) {
    // The sample's rate is half the output rate: at its root key it plays at half speed.
    struct Case {
        int32_t key, coarseTune, fineTune, scaleTuning;
        float shift;
        double pitchCents, step;
    } cases[] = {
        {60, 0, 0, 100, 0.0f, 6000.0, 0.5},
        {72, 0, 0, 100, 0.0f, 7200.0, 1.0},
        {48, 0, 0, 100, 0.0f, 4800.0, 0.25},
        {72, 0, 0, 0, 0.0f, 6000.0, 0.5},    // no scale tuning: every key sounds the root
        {84, 0, 0, 50, 0.0f, 7200.0, 1.0},   // half a semitone per key
        {60, 12, 0, 100, 0.0f, 7200.0, 1.0}, // coarse tune in semitones
        {61, 0, -100, 100, 0.0f, 6000.0, 0.5},
        {60, 0, 0, 100, 12.0f, 7200.0, 1.0}, // the channel's shift, in semitones
        {60, 0, 0, 0, 12.0f, 7200.0, 1.0},   // the shift is not scaled
    };
    // The pitch in cents is 100 x root key, plus the key's distance from the root x scale tuning,
    // plus the tunings and the shift. Key 84 at 50 cents per key gives 6000 + 24 x 50 = 7200, that
    // is 2^6 = 64, and 64 x 22050 / (32 x 44100) = 1.
    for (const Case &c : cases) {
        VoiceFixture fx(ramp(4), 44100.0f);
        fx.region.sampleRate = 22050;
        fx.region.coarseTune = c.coarseTune;
        fx.region.fineTune = c.fineTune;
        fx.region.scaleTuning = c.scaleTuning;
        // Region and key are set by hand instead of through start, so that the pitch calculation
        // is tested alone.
        fx.voice.region = &fx.region;
        fx.voice.key = c.key;
        kiv_voice_calcpitchratio(&fx.voice, c.shift, 44100.0f);
        SCOPED_TRACE(c.key);
        EXPECT_EQ(fx.voice.pitchCents, c.pitchCents);
        // The ratio depends on the sample rate, root key and output rate but not on the key or
        // tuning, so one value holds for the whole table.
        EXPECT_EQ(fx.voice.pitchRatio, 22050.0 / (32.0 * 44100.0)); // 2^(60/12) = 32
        EXPECT_EQ(readStep(fx.voice), c.step);
    }
}

TEST(Voice, PitchOfDegenerateRegionsStaysFinite) {
    VoiceFixture fx(ramp(4), 44100.0f);
    fx.voice.region = &fx.region;
    fx.voice.key = 60;
    // A sample rate of 0 makes the ratio 0, so the voice stands still on one sample instead of
    // producing an infinity or a NaN.
    fx.region.sampleRate = 0;
    kiv_voice_calcpitchratio(&fx.voice, 0.0f, 44100.0f);
    EXPECT_EQ(readStep(fx.voice), 0.0);
    fx.region.sampleRate = 44100;
    // Root key 255 lies beyond the 128 MIDI keys. The ratio shrinks to 1 / 2^(255/12), about 4e-7,
    // and the step to about 1.3e-5: tiny, but still above zero.
    fx.region.rootKey = 255;
    kiv_voice_calcpitchratio(&fx.voice, 0.0f, 44100.0f);
    EXPECT_GT(fx.voice.pitchRatio, 0.0);
    EXPECT_NEAR(readStep(fx.voice), pow(2.0, (60 - 255) / 12.0), 1e-18);
}

// ---- Releases ----------------------------------------------------------------

TEST(Voice, EndReleasesBothEnvelopesAndStopsLoopUntilRelease) {
    struct Case {
        // At 1000 Hz the release times 0.5 s and 0.25 s become 500 and 250 samples. Ending a voice
        // stops its loop by pulling loopEnd down to loopStart, here 2, because the renderer loops
        // while loopStart is less than loopEnd. The other two modes must leave loopEnd at 5.
        int32_t loopMode;
        uint32_t loopEndAfter;
    } cases[] = {{KIV_LOOP_UNTIL_RELEASE, 2}, {KIV_LOOP_CONTINUOUS, 5}, {KIV_LOOP_NONE, 5}};
    for (const Case &c : cases) {
        VoiceFixture fx(ramp(10));
        fx.region.loopMode = c.loopMode;
        fx.region.loopStart = 2;
        fx.region.loopEnd = 5;
        fx.region.ampEnv.release = 0.5f;
        fx.region.modEnv.release = 0.25f;
        fx.start();
        fx.voice.loopStart = 2; // as if looping, whatever the mode
        fx.voice.loopEnd = 5;
        kiv_voice_end(&fx.font, &fx.voice);
        EXPECT_EQ(fx.voice.ampEnv.segment, KIV_SEGMENT_RELEASE);
        EXPECT_EQ(fx.voice.ampEnv.samplesLeft, 500);
        EXPECT_EQ(fx.voice.modEnv.segment, KIV_SEGMENT_RELEASE);
        EXPECT_EQ(fx.voice.modEnv.samplesLeft, 250);
        EXPECT_EQ(fx.voice.loopStart, 2u);
        EXPECT_EQ(fx.voice.loopEnd, c.loopEndAfter);
        // Ending a voice only starts its release. The slot stays in use until the renderer finds
        // the voice finished.
        EXPECT_EQ(fx.voice.presetIndex, 0);
    }
}

TEST(Voice, EndQuickReleasesInTenMillisecondsAndKeepsLoop) {
    VoiceFixture fx(ramp(10), 20000.0f);
    fx.region.loopMode = KIV_LOOP_UNTIL_RELEASE;
    fx.region.loopStart = 2;
    fx.region.loopEnd = 5;
    fx.region.ampEnv.release = 3.0f;
    fx.region.modEnv.release = 3.0f;
    fx.start();
    // The region's release of 3 s would be 60000 samples at 20000 Hz. The quick end sets the
    // release in the voice's own envelope copies to 0, and the segment then lasts 10 ms, which is
    // 200 samples.
    kiv_voice_endquick(&fx.font, &fx.voice);
    EXPECT_EQ(fx.voice.ampEnv.params.release, 0.0f);
    EXPECT_EQ(fx.voice.modEnv.params.release, 0.0f);
    EXPECT_EQ(fx.voice.ampEnv.segment, KIV_SEGMENT_RELEASE);
    EXPECT_EQ(fx.voice.ampEnv.samplesLeft, 200);
    EXPECT_EQ(fx.voice.modEnv.samplesLeft, 200);
    // The loop goes on although the mode is until release, so a voice cut off quickly fades within
    // its loop and does not run on into the samples behind it.
    EXPECT_EQ(fx.voice.loopEnd, 5u);
}

TEST(Voice, KillFreesOnlyTheSlot) {
    VoiceFixture fx(ramp(4));
    fx.start();
    kiv_voice before = fx.voice;
    kiv_voice_kill(&fx.voice);
    EXPECT_EQ(fx.voice.presetIndex, -1);
    // With the index put back, the whole record has to equal the copy, which shows that killing a
    // voice changes nothing but presetIndex. The other fields stay as stale values until the slot
    // is set up again.
    fx.voice.presetIndex = before.presetIndex;
    EXPECT_EQ(memcmp(&before, &fx.voice, sizeof before), 0);
}

// ---- Rendering -----------------------------------------------------------------

TEST(VoiceRender, ZeroFramesChangesNothing) {
    VoiceFixture fx(ramp(8));
    // Modulating the cut-off makes the renderer recalculate the filter at the start of a block.
    // With zero frames there is no block, so not even the filter coefficients may change.
    fx.region.modLfoToFilterFc = 100;
    fx.start();
    kiv_voice before = fx.voice;
    float out[4] = {1, 2, 3, 4};
    kiv_voice_render(&fx.font, &fx.voice, out, 0);
    EXPECT_EQ(memcmp(&before, &fx.voice, sizeof before), 0);
    EXPECT_EQ(out[0], 1.0f);
}

TEST(VoiceRender, InterpolatesAndAddsToBuffer) {
    // Half speed: positions 0, 0.5, 1, ... ; the buffer already holds 1.
    VoiceFixture fx({0.0f, 1.0f, 0.5f, -1.0f});
    // 500 Hz against an output of 1000 Hz gives a step of 0.5, so every second frame falls halfway
    // between two samples. Position 2.5 gives (0.5 - 1) / 2 = -0.25.
    fx.region.sampleRate = 500;
    fx.start();
    std::vector<float> out = fx.render(6, 1.0f);
    const float expected[] = {1.0f + 0.0f, 1.0f + 0.5f, 1.0f + 1.0f, 1.0f + 0.75f, 1.0f + 0.5f, 1.0f - 0.25f};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], expected[k]) << k;
    // The position is written back after the call, so the next call carries on at 3.0 as if the
    // two had been one.
    EXPECT_EQ(fx.voice.samplePosition, 3.0);
    // Position 3.5 lies in the last sample: its second tap is the zero guard sample.
    out = fx.render(2);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], -0.5f);
    EXPECT_EQ(fx.voice.presetIndex, -1);
}

TEST(VoiceRender, GainFollowsDecibelsAndVolumeEnvelope) {
    VoiceFixture fx({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f});
    fx.region.loopMode = KIV_LOOP_CONTINUOUS;
    // Eight samples could not fill 128 frames, so the loop over the whole array keeps the voice
    // going. The samples are constant, so the output shows the gain alone.
    fx.region.loopStart = 0;
    fx.region.loopEnd = 7;
    fx.region.ampEnv.attack = 0.128f; // 128 samples at 1000 Hz
    fx.start();
    // Set after start, because the set-up writes gainDB itself and would replace the value.
    fx.voice.gainDB = -20.0f;
    std::vector<float> out = fx.render(128);
    const float noteGain = kiv_decibelsToGain(-20.0f);
    // The first block plays at the attack's start level 0, the second at 0.5.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[63], 0.0f);
    // The gain is taken once per block of 64 frames, at the block's start: 64 of 128 attack
    // samples have passed, so the level is 0.5. The inner product is grouped as in the renderer,
    // so that rounding agrees exactly.
    EXPECT_EQ(out[64], 0.5f * (0.5f * noteGain));
    EXPECT_EQ(out[127], 0.5f * (0.5f * noteGain));
}

// The voice runs out after five frames and is freed at the end of its first block. The rest of the
// 200 frames must stay untouched, as there is no voice left for the later blocks.
TEST(VoiceRender, NonLoopingVoiceEndsInsideBlock) {
    VoiceFixture fx(ramp(5));
    fx.start();
    std::vector<float> out = fx.render(200);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], k / 16.0f);
    for (int k = 5; k < 200; ++k) ASSERT_EQ(out[k], 0.0f) << k;
    EXPECT_EQ(fx.voice.presetIndex, -1);
}

TEST(VoiceRender, LoopWrapsAndSecondTapAtLoopEndIsLoopStart) {
    // Loop 2..5 inclusive (4 samples); half speed shows the taps between.
    VoiceFixture fx(ramp(8));
    fx.region.sampleRate = 500;
    fx.region.loopMode = KIV_LOOP_CONTINUOUS;
    fx.region.loopStart = 2;
    fx.region.loopEnd = 5;
    fx.start();
    std::vector<float> out = fx.render(24);
    const float s2 = 2 / 16.0f, s3 = 3 / 16.0f, s4 = 4 / 16.0f, s5 = 5 / 16.0f;
    // The loop's end is inclusive, so the position wraps at 6, not at 5. Between 5 and 6 the
    // second tap comes from sample 2 instead of sample 6: position 5.5 gives half of each. Without
    // that the loop would click at its seam.
    const float loopPart[] = {s2, (s2 + s3) / 2, s3, (s3 + s4) / 2, s4, (s4 + s5) / 2, s5, s5 * 0.5f + s2 * 0.5f};
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 1 / 16.0f);
    // The first four frames lead up to the loop at positions 0 to 1.5. From frame 4 on the output
    // repeats every eight frames, four samples at half speed.
    for (int k = 4; k < 24; ++k) EXPECT_EQ(out[k], loopPart[(k - 4) % 8]) << k;
    EXPECT_EQ(fx.voice.samplePosition, 4.0); // 12.0 wrapped twice by 4
    EXPECT_EQ(fx.voice.presetIndex, 0);
}

TEST(VoiceRender, LoopUntilReleasePlaysOutAfterEnd) {
    VoiceFixture fx(ramp(10));
    fx.region.loopMode = KIV_LOOP_UNTIL_RELEASE;
    fx.region.loopStart = 2;
    fx.region.loopEnd = 5;
    fx.region.ampEnv.release = 1.0f;
    fx.start();
    std::vector<float> out = fx.render(7); // 0..5, then 2
    EXPECT_EQ(out[6], 2 / 16.0f);
    // The position is now 3, inside the loop. With the loop switched off, playback goes through
    // samples 3 to 9 and then the voice is freed.
    kiv_voice_end(&fx.font, &fx.voice);
    // The first block of the release still has the level 1.
    out = fx.render(10);
    const float expected[] = {3, 4, 5, 6, 7, 8, 9};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(out[k], expected[k] / 16.0f) << k;
    for (int k = 7; k < 10; ++k) EXPECT_EQ(out[k], 0.0f);
    EXPECT_EQ(fx.voice.presetIndex, -1);
}

// The release lasts 10 samples, less than a block. The gain of a block is fixed before its
// envelope advances, so 64 frames still come out at full level before the finished envelope frees
// the voice. Only the loop supplies that many, since just seven samples remain from position 3.
TEST(VoiceRender, QuickEndKeepsLoopingUntilReleaseIsDone) {
    VoiceFixture fx(ramp(10));
    fx.region.loopMode = KIV_LOOP_UNTIL_RELEASE;
    fx.region.loopStart = 2;
    fx.region.loopEnd = 5;
    fx.start();
    fx.render(7);
    kiv_voice_endquick(&fx.font, &fx.voice); // 10 samples at 1000 Hz
    // The block in which the release ends is still produced, at its start level.
    std::vector<float> out = fx.render(128);
    const float loop[] = {3, 4, 5, 2}; // from position 3 on, inside the loop 2..5
    for (int k = 0; k < 64; ++k) ASSERT_EQ(out[k], loop[k % 4] / 16.0f) << k;
    for (int k = 64; k < 128; ++k) ASSERT_EQ(out[k], 0.0f) << k;
    EXPECT_EQ(fx.voice.presetIndex, -1);
}

TEST(VoiceRender, DoneBlockIsProducedThenVoiceIsFreed) {
    VoiceFixture fx({0.5f, 0.5f, 0.5f, 0.5f});
    fx.region.loopMode = KIV_LOOP_CONTINUOUS;
    fx.region.loopStart = 0;
    fx.region.loopEnd = 3;
    // The release ends inside the first block of 64 frames, so the voice is finished there even
    // though its loop could go on for ever.
    fx.region.ampEnv.release = 0.03f; // 30 samples
    fx.start();
    kiv_voice_end(&fx.font, &fx.voice);
    const double positionBefore = fx.voice.samplePosition;
    std::vector<float> out = fx.render(100);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(out[k], 0.5f) << k; // gain 1 from the start of the block
    for (int k = 64; k < 100; ++k) ASSERT_EQ(out[k], 0.0f) << k;
    EXPECT_EQ(fx.voice.presetIndex, -1);
    // A freed voice returns before the position is stored, so its old value remains. Whoever reads
    // a voice after rendering must look at presetIndex first.
    EXPECT_EQ(fx.voice.samplePosition, positionBefore); // nothing written back
}

TEST(VoiceRender, OutputLayouts) {
    struct Case {
        kiv_output_mode mode;
        float pan;
    } cases[] = {{KIV_STEREO_INTERLEAVED, 0.25f}, {KIV_STEREO_SEPARATE, -0.25f}, {KIV_MONO, 0.5f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        VoiceFixture fx(ramp(200), 1000.0f, c.mode);
        fx.region.pan = c.pan;
        fx.start();
        std::vector<float> out = fx.render(100);
        // The squares of the two gains add up to 1, so the total power does not depend on the pan.
        // A pan of 0.25 gives 0.5 on the left and about 0.866 on the right.
        const float left = sqrtf(0.5f - c.pan), right = sqrtf(0.5f + c.pan);
        for (int k = 0; k < 100; ++k) {
            const float s = k / 16.0f;
            if (c.mode == KIV_STEREO_INTERLEAVED) {
                ASSERT_EQ(out[2 * k], s * (left * 1.0f));
                ASSERT_EQ(out[2 * k + 1], s * (right * 1.0f));
            } else if (c.mode == KIV_STEREO_SEPARATE) {
                ASSERT_EQ(out[k], s * (left * 1.0f));
                ASSERT_EQ(out[100 + k], s * (right * 1.0f)); // the right half starts at value 100
            } else {
                ASSERT_EQ(out[k], s); // pan 0.5 would silence the left: mono ignores it
            }
        }
    }
}

TEST(VoiceRender, UnknownOutputModeProducesNothingWhileEnvelopesRun) {
    VoiceFixture fx(ramp(8), 1000.0f, 7);
    // One second of attack is 1000 samples, so eight frames raise the level to 0.008 and leave 992
    // samples of the segment.
    fx.region.ampEnv.attack = 1.0f;
    // The modulation LFO advances only when the region uses it for something. This depth makes it
    // run, so that its level can be checked below.
    fx.region.modLfoToVolume = 10;
    fx.region.freqModLFO = 0;
    fx.start();
    std::vector<float> out(16, 0.0f);
    kiv_voice_render(&fx.font, &fx.voice, out.data(), 8); // mode 7: two values per frame
    for (float value : out) EXPECT_EQ(value, 0.0f);
    // The position does not move either, so a voice in an unknown mode does not run out of samples
    // and is not freed for that reason.
    EXPECT_EQ(fx.voice.samplePosition, 0.0);
    EXPECT_EQ(fx.voice.ampEnv.level, 8.0f * (1.0f / 1000.0f));
    EXPECT_EQ(fx.voice.ampEnv.samplesLeft, 992);
    EXPECT_EQ(fx.voice.modLfo.level, 8.0f * fx.voice.modLfo.delta);
    EXPECT_EQ(fx.voice.presetIndex, 0);
}

TEST(VoiceRender, ActiveFilterRunsPerFrameAndIsWrittenBack) {
    VoiceFixture fx(ramp(100));
    fx.region.initialFilterFc = 6000; // 260 Hz at 1000 Hz: fc 0.26
    fx.region.initialFilterQ = 60;
    fx.start();
    ASSERT_TRUE(fx.voice.lowpass.active);
    // A copy of the starting filter is fed the same raw samples and predicts each output. 70
    // frames are one block of 64 and six more, so the filter's memory has to carry over from block
    // to block.
    kiv_voice_lowpass expected = fx.voice.lowpass;
    std::vector<float> out = fx.render(70);
    for (int k = 0; k < 70; ++k) {
        float s = kiv_voice_lowpass_process(&expected, k / 16.0f);
        ASSERT_EQ(out[k], s) << k;
    }
    EXPECT_EQ(fx.voice.lowpass.z1, expected.z1);
    EXPECT_EQ(fx.voice.lowpass.z2, expected.z2);
}

TEST(VoiceRender, FilterStateNotWrittenBackWhenVoiceEnds) {
    VoiceFixture fx(ramp(10));
    fx.region.initialFilterFc = 6000;
    fx.start();
    // The ten samples run out inside the first block. The renderer works on its own copy of the
    // filter and drops it when the voice is freed, so z1 and z2 still hold their starting zeros.
    fx.render(70);
    EXPECT_EQ(fx.voice.presetIndex, -1);
    EXPECT_EQ(fx.voice.lowpass.z1, 0.0);
    EXPECT_EQ(fx.voice.lowpass.z2, 0.0);
}

TEST(VoiceRender, InactiveUnmodulatedFilterIsLeftAlone) {
    VoiceFixture fx(ramp(100));
    fx.start();
    ASSERT_FALSE(fx.voice.lowpass.active);
    fx.voice.lowpass.z1 = 0.25; // state left from earlier: neither used nor changed
    fx.voice.lowpass.z2 = -0.125;
    std::vector<float> out = fx.render(64);
    EXPECT_EQ(out[10], 10 / 16.0f);
    EXPECT_EQ(fx.voice.lowpass.z1, 0.25);
    EXPECT_EQ(fx.voice.lowpass.z2, -0.125);
    EXPECT_FALSE(fx.voice.lowpass.active);
}

TEST(VoiceRender, ModulatedCutoffSwitchesFilterAndKeepsState) {
    // Cut-off 13000 cents (fc 14.9 at 1000 Hz: off) swept down by the
    // modulation envelope's decay: 13000 - 9000 x level.
    VoiceFixture fx(std::vector<float>(2000, 0.25f));
    fx.region.initialFilterFc = 13000;
    fx.region.modEnvToFilterFc = -9000;
    fx.region.modEnv.decay = 1.0f;
    fx.region.modEnv.sustain = 0.0f;
    fx.region.loopMode = KIV_LOOP_CONTINUOUS;
    fx.region.loopEnd = 1999;
    fx.start();
    ASSERT_FALSE(fx.voice.lowpass.active);
    // Level 1: 4000 cents, 82 Hz, fc 0.082: on.
    fx.render(64);
    EXPECT_TRUE(fx.voice.lowpass.active);
    double z1 = fx.voice.lowpass.z1, z2 = fx.voice.lowpass.z2;
    EXPECT_NE(z1, 0.0);
    // Once the level has fallen far enough the cut-off passes 0.499 and the filter switches off,
    // keeping its state; the unfiltered samples then pass unchanged.
    bool switchedOff = false;
    // The decay lasts 1000 samples. The block already played and up to 16 more cover 1088, so the
    // level gets down far enough for the switch to happen within the loop.
    for (int block = 0; block < 16 && !switchedOff; ++block) {
        // The state is noted before each block, because the cut-off is recalculated at the block's
        // start: in the block that switches the filter off, no frame may pass through it and
        // change the state.
        z1 = fx.voice.lowpass.z1;
        z2 = fx.voice.lowpass.z2;
        std::vector<float> out = fx.render(64);
        if (!fx.voice.lowpass.active) {
            switchedOff = true;
            EXPECT_EQ(out[5], 0.25f);
            EXPECT_EQ(fx.voice.lowpass.z1, z1);
            EXPECT_EQ(fx.voice.lowpass.z2, z2);
        }
    }
    EXPECT_TRUE(switchedOff);
}

TEST(VoiceRender, ModulationUsesLevelsFromBlockStart) {
    // Pitch up an octave at full modulation envelope: the first block plays
    // at level 0 (attack start), i.e. at the plain step.
    VoiceFixture fx(ramp(1000));
    fx.region.modEnvToPitch = 1200;
    fx.region.modEnv.attack = 0.064f; // one block
    fx.start(60, 1);                  // velocity 1: nominal attack
    fx.render(64);
    // At level 0 the step is 1, so the first block moves 64 samples. The attack ends with that
    // block, and at level 1 the 1200 cents double the step, so the second block moves 128.
    EXPECT_EQ(fx.voice.samplePosition, 64.0);
    EXPECT_EQ(fx.voice.modEnv.segment, KIV_SEGMENT_SUSTAIN);
    fx.render(64);
    EXPECT_EQ(fx.voice.samplePosition, 64.0 + 128.0);
}

// ---- Degenerate regions --------------------------------------------------------

TEST(VoiceRender, DegenerateRegionsStayInsideSamples) {
    struct Case {
        const char *name;
        uint32_t start, end, loopStart, loopEnd, sampleRate;
        int32_t rootKey, coarseTune;
        bool freedAfterFirstCall;
    } cases[] = {
        {"sample rate 0: step 0", 2, 8, 0, 0, 0, 60, 0, false},
        {"start at end", 8, 8, 0, 0, 1000, 60, 0, true},
        {"start past end", 9, 8, 2, 5, 1000, 60, 0, true},
        {"root key 255", 0, 8, 0, 0, 1000, 255, 0, false},
        {"loop past the end", 0, 8, 6, 50, 1000, 60, 0, true},
        {"loop past every sample", 0, 8, 100, 200, 1000, 60, 0, true},
        {"loop before the start", 5, 8, 1, 2, 1000, 60, 0, false},
        {"loop before the start, step above loop length", 5, 8, 1, 2, 1000, 60, 40, true}, // wraps once per frame
        {"loop ending at the last sample", 0, 8, 3, 7, 1000, 60, 0, false},
        {"huge step", 0, 8, 0, 0, 1000, 60, 20000, true},
        {"huge step looping", 0, 8, 2, 6, 1000, 60, 20000, true},
    };
    // Whatever the loop mode asks for, a loop beyond the end does not wrap, since the voice runs
    // out first. A loop before the start pulls the position back one loop length per frame: 5, 4,
    // 3, 2, 1, then 2 and 1 in turn. At 40 semitones the step is about 10, far more than the loop
    // length of 2, so the voice escapes past the end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VoiceFixture fx(ramp(8), 1000.0f, KIV_STEREO_INTERLEAVED);
        fx.region.start = c.start;
        fx.region.end = c.end;
        fx.region.loopMode = KIV_LOOP_CONTINUOUS;
        fx.region.loopStart = c.loopStart;
        fx.region.loopEnd = c.loopEnd;
        fx.region.sampleRate = c.sampleRate;
        fx.region.rootKey = c.rootKey;
        fx.region.coarseTune = c.coarseTune;
        fx.start();
        std::vector<float> out = fx.render(300);
        // The samples reach 7/16 at most, so a value outside this range or a NaN means that
        // something other than the array was read or that the arithmetic broke down.
        for (float value : out) ASSERT_TRUE(value >= -1.0f && value <= 1.0f);
        EXPECT_EQ(fx.voice.presetIndex == -1, c.freedAfterFirstCall);
        // A second call continues from the position stored by the first, so that the stored
        // position is exercised as well.
        if (fx.voice.presetIndex != -1) fx.render(64);
    }
}

TEST(VoiceRender, StartAtEndPlaysNothingAndIsFreedAfterFirstBlock) {
    VoiceFixture fx(ramp(8));
    fx.region.start = 8;
    fx.start();
    // Full level rules out that the silence comes from a gain of 0: the voice has to be silent
    // because no sample lies before its end.
    fx.voice.ampEnv.level = 1.0f;
    std::vector<float> out = fx.render(10, 0.5f);
    for (float value : out) EXPECT_EQ(value, 0.5f);
    EXPECT_EQ(fx.voice.presetIndex, -1);
}

// ---- Bit-exact comparison with a plain per-frame renderer ----------------------

// The renderer written out frame by frame, with every condition tested where
// it applies. The library's renderer must match it to the bit.
void referenceRender(kiv *f, kiv_voice *v, float *out, int32_t numSamples) {
    const kiv_region *r = v->region;
    double position = v->samplePosition;
    // The filter runs on a local copy and is stored only at the end, so a voice that finishes
    // keeps its old filter state.
    kiv_voice_lowpass filter = v->lowpass;
    const uint32_t loopStart = v->loopStart, loopEnd = v->loopEnd;
    // The strict comparison makes a loop with equal ends no loop at all, which is what ending a
    // voice in the until-release mode relies on.
    const bool looping = loopStart < loopEnd;
    // The sums and comparisons are done in double, so adding 1 to the largest loopEnd does not
    // wrap to 0.
    const double sampleEnd = r->end, loopLimit = loopEnd + 1.0;
    float *right = out + numSamples;

    // An envelope or LFO that affects nothing is not advanced, and its state stays at the start
    // values. The library must do the same, because the voice states are compared as well as the
    // sound.
    const bool modEnvStepped = r->modEnvToPitch != 0 || r->modEnvToFilterFc != 0;
    const bool modLfoStepped =
        v->modLfo.delta != 0 && (r->modLfoToPitch != 0 || r->modLfoToFilterFc != 0 || r->modLfoToVolume != 0);
    const bool vibLfoStepped = v->vibLfo.delta != 0 && r->vibLfoToPitch != 0;
    const bool cutoffModulated = r->modLfoToFilterFc != 0 || r->modEnvToFilterFc != 0;
    const bool pitchModulated = r->modLfoToPitch != 0 || r->modEnvToPitch != 0 || r->vibLfoToPitch != 0;
    const bool volumeModulated = r->modLfoToVolume != 0;

    double step = 0;
    // Without pitch modulation the step is the same for every block and is calculated once. The
    // same goes for the note gain when the volume is not modulated.
    if (!pitchModulated) step = kiv_timecents2Secsd(v->pitchCents) * v->pitchRatio;
    float noteGain = 0, volumeDepth = 0;
    if (!volumeModulated)
        noteGain = kiv_decibelsToGain(v->gainDB);
    else
        volumeDepth = 0.1f * r->modLfoToVolume;

    int32_t frame = 0;
    for (int32_t remaining = numSamples; remaining > 0;) {
        // Modulation and gain are held for up to 64 frames. The blocks are counted from the start
        // of each call, so splitting the same frames into different calls can give different
        // output.
        int32_t n = remaining < 64 ? remaining : 64;
        remaining -= n;
        if (cutoffModulated) {
            // The parentheses fix the order of the float additions. Another order could round
            // differently and break the comparison to the bit.
            float cents = (v->modLfo.level * (float)r->modLfoToFilterFc + (float)r->initialFilterFc) +
                          v->modEnv.level * (float)r->modEnvToFilterFc;
            kiv_voice_lowpass_cutoff(&filter, cents, f->outSampleRate);
        }
        if (pitchModulated) {
            float m = (v->modLfo.level * (float)r->modLfoToPitch + v->vibLfo.level * (float)r->vibLfoToPitch) +
                      v->modEnv.level * (float)r->modEnvToPitch;
            step = kiv_timecents2Secsd(v->pitchCents + m) * v->pitchRatio;
        }
        if (volumeModulated) noteGain = kiv_decibelsToGain(v->gainDB + v->modLfo.level * volumeDepth);
        // Cut-off, step and gain are taken from the levels before the envelopes and LFOs advance
        // below, so a block sounds with the state at its start.
        float gain = v->ampEnv.level * noteGain;
        kiv_voice_envelope_process(&v->ampEnv, n, f->outSampleRate);
        if (modEnvStepped) kiv_voice_envelope_process(&v->modEnv, n, f->outSampleRate);
        if (modLfoStepped) kiv_voice_lfo_process(&v->modLfo, n);
        if (vibLfoStepped) kiv_voice_lfo_process(&v->vibLfo, n);
        float gainLeft = v->panLeft * gain, gainRight = v->panRight * gain;
        bool knownMode = f->outputmode == KIV_STEREO_INTERLEAVED || f->outputmode == KIV_STEREO_SEPARATE ||
                         f->outputmode == KIV_MONO;
        // The end is tested before each frame, so no sample at or past it is used as the first
        // tap. In an unknown mode the loop does not run at all and the position stays put.
        for (int32_t b = 0; knownMode && b < n && sampleEnd > position; ++b) {
            uint32_t i = (uint32_t)position;
            // At the loop's last sample the second tap is loopStart. Otherwise it is the next
            // sample, which for the region's last sample can be the guard at the end of the array.
            uint32_t j = (looping && i >= loopEnd) ? loopStart : i + 1;
            float a = (float)(position - i);
            float s = f->fontSamples[i] * (1 - a) + f->fontSamples[j] * a;
            if (filter.active) s = kiv_voice_lowpass_process(&filter, s);
            int32_t k = frame + b;
            if (f->outputmode == KIV_STEREO_INTERLEAVED) {
                out[2 * k] += s * gainLeft;
                out[2 * k + 1] += s * gainRight;
            } else if (f->outputmode == KIV_STEREO_SEPARATE) {
                out[k] += s * gainLeft;
                right[k] += s * gainRight;
            } else {
                out[k] += s * gain;
            }
            position += step;
            // One subtraction per frame and not a remainder: a step longer than the loop leaves
            // the position beyond the limit and lets the voice drift out of its loop. The library
            // has to reproduce that too.
            if (looping && position >= loopLimit) position -= (loopEnd - loopStart + 1);
        }
        frame += n;
        // A finished voice is freed after its block has been mixed in, and the return skips the
        // write-back below.
        if (position >= sampleEnd || v->ampEnv.segment == KIV_SEGMENT_DONE) {
            kiv_voice_kill(v);
            return;
        }
    }
    v->samplePosition = position;
    // With a modulated cut-off the filter is stored even while it is off, since its coefficients
    // and active flag may have changed during the call.
    if (filter.active || cutoffModulated) v->lowpass = filter;
}

// Stricter than ==: it tells 0.0 from -0.0, and it accepts two NaNs with the same bits.
bool sameBits(const void *a, const void *b, size_t n) { return memcmp(a, b, n) == 0; }

void expectSameVoice(const kiv_voice &a, const kiv_voice &b) {
    EXPECT_EQ(a.presetIndex, b.presetIndex);
    if (a.presetIndex == -1) return; // the rest of a freed voice is stale
    EXPECT_TRUE(sameBits(&a.samplePosition, &b.samplePosition, sizeof(double)));
    // The comparison stops in front of params, so it covers the running state of the envelope and
    // leaves out its settings.
    EXPECT_TRUE(sameBits(&a.ampEnv, &b.ampEnv, offsetof(kiv_voice_envelope, params)));
    EXPECT_TRUE(sameBits(&a.modEnv, &b.modEnv, offsetof(kiv_voice_envelope, params)));
    // Stopping in front of active, and comparing that field by value below, keeps padding bytes
    // behind it out of the result.
    EXPECT_TRUE(sameBits(&a.lowpass, &b.lowpass, offsetof(kiv_voice_lowpass, active)));
    EXPECT_EQ(a.lowpass.active, b.lowpass.active);
    EXPECT_TRUE(sameBits(&a.modLfo, &b.modLfo, sizeof a.modLfo));
    EXPECT_TRUE(sameBits(&a.vibLfo, &b.vibLfo, sizeof a.vibLfo));
    EXPECT_EQ(a.loopEnd, b.loopEnd);
}

// One row of region settings for the comparison tests. The values are copied unchanged into the
// region fields they are named after, apart from fc and q, which go to initialFilterFc and
// initialFilterQ.
struct Modulation {
    const char *name;
    int32_t fc, q, modEnvToPitch, modEnvToFilterFc, modLfoToPitch, modLfoToFilterFc, modLfoToVolume, vibLfoToPitch;
};

void configureRegion(kiv_region &r, const Modulation &mod, int32_t loopMode, int32_t key) {
    // Twice the output rate of 22050 Hz used by the callers, so key 60 has a step of 2, key 36 one
    // of 0.5, key 84 one of 8 and key 96 one of 16.
    r.sampleRate = 44100;
    r.start = 10;
    r.end = key == 96 ? 900 : 3000; // the high key runs out of samples
    r.loopMode = loopMode;
    // Key 67 loops up to the last sample; keys 60 and 84 step more than
    // their short loops' length less one, and key 84 escapes its loop just
    // before the end of the sample.
    r.loopStart = key == 84 ? 2990 : 700;
    // At key 84 the unmodulated position goes 2986, 2994 and wraps to 2991. Then 2999 becomes 2996
    // and 3004 becomes 3001, which is past the end of 3000. Each wrap takes back 3 samples while
    // each step adds 8.
    r.loopEnd = key == 67 ? 2999 : key == 60 ? 701 : key == 84 ? 2992 : 1500;
    r.pan = 0.2f;
    r.initialFilterFc = mod.fc;
    r.initialFilterQ = mod.q;
    r.modEnvToPitch = mod.modEnvToPitch;
    r.modEnvToFilterFc = mod.modEnvToFilterFc;
    r.modLfoToPitch = mod.modLfoToPitch;
    r.modLfoToFilterFc = mod.modLfoToFilterFc;
    r.modLfoToVolume = mod.modLfoToVolume;
    r.vibLfoToPitch = mod.vibLfoToPitch;
    r.freqModLFO = -1200;
    r.freqVibLFO = 500;
    r.delayVibLFO = 0.01f;
    r.ampEnv = kiv_envelope{0.001f, 0.02f, 0.01f, 0.3f, 0.5f, 0.05f, 0, 0};
    r.modEnv = kiv_envelope{0.0f, 0.05f, 0.0f, 0.2f, 0.3f, 0.1f, 0, 0};
}

// The values follow the member order of Modulation. In the row that crosses the limit, 12000 cents
// lie below the point where the filter switches off, about 12470 cents at 22050 Hz, and the LFO's
// 4000 cents carry the cut-off over it.
const Modulation kModulations[] = {
    {"plain", 13500, 0, 0, 0, 0, 0, 0, 0},
    {"filter", 7000, 100, 0, 0, 0, 0, 0, 0},
    {"resonant filter", 9000, 960, 0, 0, 0, 0, 0, 0},
    {"pitch by envelope", 13500, 0, 700, 0, 0, 0, 0, 0},
    {"cut-off by envelope", 9000, 50, 0, 3000, 0, 0, 0, 0},
    {"cut-off crossing the limit", 12000, 50, 0, 0, 0, 4000, 0, 0},
    {"vibrato", 13500, 0, 0, 0, 0, 0, 0, 50},
    {"everything", 8000, 200, -300, -2000, 100, 1500, 60, 30},
};

// The fixed seed makes a failure repeatable. Neighbouring noise samples are unrelated, so a tap or
// position that is off by one shows up in the output, which a smooth signal could hide.
std::vector<float> noise(size_t count) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> data(count);
    for (float &s : data) s = dist(rng);
    return data;
}

TEST(VoiceRender, MatchesPlainRendererBitForBit) {
    const std::vector<float> data = noise(3000);
    const kiv_output_mode modes[] = {KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE, KIV_MONO, 3};
    const int32_t loopModes[] = {KIV_LOOP_NONE, KIV_LOOP_CONTINUOUS, KIV_LOOP_UNTIL_RELEASE};
    const int32_t keys[] = {36, 60, 67, 84, 96};
    // The sizes lie below, at and above the 64-frame block, with one call of no frames and several
    // that end in a partial block.
    const int32_t callSizes[] = {1, 37, 64, 100, 513, 0, 65, 200, 128, 9};

    int compared = 0;
    for (const Modulation &mod : kModulations)
        for (kiv_output_mode mode : modes)
            for (int32_t loopMode : loopModes)
                for (int32_t key : keys) {
                    SCOPED_TRACE(testing::Message() << mod.name << ", mode " << mode << ", loop " << loopMode
                                                    << ", key " << key);
                    VoiceFixture fx(data, 22050.0f, mode);
                    configureRegion(fx.region, mod, loopMode, key);
                    fx.start(key, 100);
                    fx.voice.gainDB = -3.0f;
                    // Copied after the set-up and the gain change, so both renderers start from
                    // the same state. The two voices share one region, which the reference only
                    // reads.
                    kiv_voice reference = fx.voice;

                    int call = 0;
                    for (int32_t frames : callSizes) {
                        // The release comes before the seventh call, after 715 frames, so the
                        // comparison covers voices before and after it.
                        if (call++ == 6) {
                            kiv_voice_end(&fx.font, &fx.voice);
                            kiv_voice_end(&fx.font, &reference);
                        }
                        const size_t values = static_cast<size_t>(frames) * (mode == KIV_MONO ? 1 : 2);
                        // The extra value lies behind the frames asked for and has to keep its
                        // 0.125, which catches a write past the end. The non-zero filling also
                        // tells adding from overwriting.
                        std::vector<float> got(values + 1, 0.125f), want(values + 1, 0.125f);
                        if (fx.voice.presetIndex != -1)
                            kiv_voice_render(&fx.font, &fx.voice, got.data(), frames);
                        if (reference.presetIndex != -1) referenceRender(&fx.font, &reference, want.data(), frames);
                        ASSERT_TRUE(sameBits(got.data(), want.data(), got.size() * sizeof(float)))
                            << "call " << call << " of " << frames << " frames";
                        expectSameVoice(fx.voice, reference);
                        ++compared;
                    }
                }
    // Confirms that the loops covered the full 4800 calls, so a table that was shortened or
    // skipped does not pass unnoticed.
    EXPECT_EQ(compared, 8 * 4 * 3 * 5 * 10);
}




TEST(VoiceRender, WholePoolMatchesVoiceByVoiceBitForBit) {
    // Voices of every configuration in one pool, with free slots between,
    // voices that end inside a block and releases in the middle: the pool
    // renderer gives the mix and the voice states of rendering each active
    // voice in pool order.
    const std::vector<float> data = noise(3000);
    const int32_t loopModes[] = {KIV_LOOP_NONE, KIV_LOOP_CONTINUOUS, KIV_LOOP_UNTIL_RELEASE};
    const int32_t keys[] = {36, 60, 67, 84, 96};
    const int32_t callSizes[] = {1, 37, 64, 100, 513, 0, 65, 200, 128, 9, 700};
    const kiv_output_mode modes[] = {KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE, KIV_MONO, 5};
    for (kiv_output_mode mode : modes) {
        SCOPED_TRACE(mode);
        std::vector<float> samples = data;
        samples.push_back(0.0f);
        kiv font{};
        font.fontSamples = samples.data();
        font.outSampleRate = 22050.0f;
        font.outputmode = mode;
        // 8 x 3 x 5 = 120 voices. The pool adds a fifth of that, 24 slots, one for the free slot
        // left in each group of five.
        const size_t count = std::size(kModulations) * std::size(loopModes) * std::size(keys);
        // The voices keep pointers to these regions, so the vector gets its full size at once and
        // must not grow later.
        std::vector<kiv_region> regions(count, plainRegion(3000, 22050));
        std::vector<kiv_voice> pool(count + count / 5);
        // Zeroed voices would have preset index 0 and count as in use, so each slot is marked free
        // first.
        for (kiv_voice &v : pool) v.presetIndex = -1;
        size_t n = 0, slot = 0;
        for (const Modulation &mod : kModulations)
            for (int32_t loopMode : loopModes)
                for (int32_t key : keys) {
                    if (n % 5 == 2) ++slot; // a free slot
                    configureRegion(regions[n], mod, loopMode, key);
                    startVoice(font, &regions[n], pool[slot], key, static_cast<int16_t>(20 + n % 100));
                    // Different velocities and gains make the voices differ in their share of the
                    // mix, so a voice that is left out or rendered twice changes the sum.
                    pool[slot].gainDB = -static_cast<float>(n % 7);
                    ++n;
                    ++slot;
                }
        // The copy is taken before rendering and is not attached to the font, so
        // kiv_voice_render_all works on pool alone.
        std::vector<kiv_voice> reference = pool;
        font.voices = pool.data();
        font.voiceNum = static_cast<int32_t>(pool.size());

        int call = 0;
        for (int32_t frames : callSizes) {
            if (call++ == 6) {
                for (size_t i = 0; i < pool.size(); i += 3) {
                    // Free slots and voices that have already ended are passed over. Testing pool
                    // is enough, because the previous call checked that both pools have the same
                    // slots in use.
                    if (pool[i].presetIndex == -1) continue;
                    kiv_voice_end(&font, &pool[i]);
                    kiv_voice_end(&font, &reference[i]);
                }
            }
            const size_t values = static_cast<size_t>(frames) * (mode == KIV_MONO ? 1 : 2);
            std::vector<float> got(values + 1, 0.25f), want(values + 1, 0.25f);
            kiv_voice_render_all(&font, got.data(), frames);
            // Float addition depends on its order, so the voices are added in pool order. A pool
            // renderer that mixed them in another order could differ in the last bits.
            for (kiv_voice &v : reference)
                if (v.presetIndex != -1) referenceRender(&font, &v, want.data(), frames);
            ASSERT_TRUE(sameBits(got.data(), want.data(), got.size() * sizeof(float)))
                << "call " << call << " of " << frames << " frames";
            for (size_t i = 0; i < pool.size(); ++i) {
                SCOPED_TRACE(i);
                expectSameVoice(pool[i], reference[i]);
            }
        }
    }
}


TEST(VoiceRender, RealFontVoicesMatchPlainRenderer) {
    // Regions of fonts that nobody here made, with their own loops, filters
    // and modulation, started by note-on and rendered both ways.
    const std::string paths[] = {kivtest::fluidR3Path(), kivtest::timGm6mbPath()};
    int fonts = 0;
    for (const std::string &path : paths) {
        // An empty path means that this font is not installed. The test runs with whichever fonts
        // are there and is skipped if there are none.
        if (path.empty()) continue;
        kivtest::FontPtr font(kiv_load_filename(path.c_str()));
        ASSERT_TRUE(font) << path;
        ++fonts;
        kiv *f = font.get();
        for (kiv_output_mode mode : {KIV_STEREO_INTERLEAVED, KIV_MONO}) {
            kiv_set_output(f, mode, mode == KIV_MONO ? 22050 : 44100, 0.0f);
            int voices = 0;
            for (int p = 0; p < kiv_get_presetcount(f); p += 3) {
                for (int key : {40, 72}) kiv_note_on(f, p, key, 0.7f);
                for (int32_t i = 0; i < f->voiceNum; ++i) {
                    if (f->voices[i].presetIndex == -1) continue;
                    // Both renderers work on copies, and the slot in the pool is freed right away.
                    // The pool therefore does not fill up from preset to preset, and the next
                    // round finds only the voices of its own notes.
                    kiv_voice got = f->voices[i], want = f->voices[i];
                    f->voices[i].presetIndex = -1;
                    ++voices;
                    for (int call = 0; call < 8 && got.presetIndex != -1; ++call) {
                        if (call == 5) {
                            kiv_voice_end(f, &got);
                            kiv_voice_end(f, &want);
                        }
                        // 1000 and 300 frames both end in a partial block, of 40 and 44 frames.
                        const int32_t frames = call % 2 ? 300 : 1000;
                        // Two values per frame are enough for either mode. In mono the second half
                        // stays zero in both buffers and compares equal.
                        std::vector<float> a(2 * frames, 0.0f), b(2 * frames, 0.0f);
                        kiv_voice_render(f, &got, a.data(), frames);
                        referenceRender(f, &want, b.data(), frames);
                        ASSERT_TRUE(sameBits(a.data(), b.data(), a.size() * sizeof(float)))
                            << path << " preset " << p << " call " << call;
                        expectSameVoice(got, want);
                    }
                }
            }
            // Guards against a font whose notes start no voices, for which the loops above would
            // compare nothing and still pass.
            EXPECT_GT(voices, 0);
        }
    }
    if (fonts == 0) GTEST_SKIP() << "no real font installed";
}

} // namespace
