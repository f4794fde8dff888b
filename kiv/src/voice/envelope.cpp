// The envelope generator shared by the volume and the modulation envelope.
// It is stepped once per rendering block: the level is constant within a
// block and a segment changes only at a block's end.
#include "math/exact_math.h"
#include "voice/voice.h"

#include <string.h>

#include <stdint.h>

namespace {

// Leaves samplesLeft to the caller, which must set it for the new segment. The slope is an amount
// added per sample when linear and a factor per sample when exponential; a slope of 0 holds the
// level.
void enter(kiv_voice_envelope *env, int16_t segment, float level, float slope, bool exponential) noexcept {
    env->segment = segment;
    env->level = level;
    env->slope = slope;
    env->exponential = exponential;
}

} // namespace

extern "C" {

// Keys above 60 shorten the time when perKey is positive, keys below lengthen it. With -1200
// timecents and 100 per key, key 72 gives -2400, a quarter of a second, and key 48 gives 0, one
// second.
float kiv_envelope_keyscaled_secs(float timecents, float perKey, int32_t key) noexcept {
    float t = (60.0f - static_cast<float>(key)) * perKey + timecents;
    return t < KIV_ENV_KEYSCALE_FLOOR ? 0.0f : kiv_timecents2Secsf(t);
}

// Converting a float outside the int32 range is undefined, so NaN and both limits are dealt with
// before the cast. NaN becomes 0, which drops a segment timed by it.
int32_t kiv_trunc_samples(float samples) noexcept {
    if (!(samples == samples)) return 0;
    if (samples >= 2147483648.0f) return INT32_MAX;
    if (samples <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(samples);
}

void kiv_voice_envelope_setup(kiv_voice_envelope *env, const kiv_envelope *params, int32_t key, int16_t velocity,
                              bool isAmpEnv, float outSampleRate) noexcept {
    env->params = *params;
    // A time with key scaling is still in timecents here and becomes seconds; without scaling it
    // is used as seconds already. Only the envelope's own copy changes, so the caller's params can
    // serve further notes.
    if (env->params.keynumToHold != 0.0f)
        env->params.hold = kiv_envelope_keyscaled_secs(env->params.hold, env->params.keynumToHold, key);
    if (env->params.keynumToDecay != 0.0f)
        env->params.decay = kiv_envelope_keyscaled_secs(env->params.decay, env->params.keynumToDecay, key);
    env->velocity = velocity;
    env->isAmpEnv = isAmpEnv;
    kiv_voice_envelope_nextsegment(env, KIV_SEGMENT_NONE, outSampleRate);
}

// The segment passed in is the one that has ended, not the one to enter. Segments without length
// fall through to the next, so passing KIV_SEGMENT_SUSTAIN starts the release from wherever the
// envelope stands.
void kiv_voice_envelope_nextsegment(kiv_voice_envelope *env, int16_t segment, float outSampleRate) noexcept {
    const kiv_envelope &p = env->params;
    switch (segment) {
    case KIV_SEGMENT_NONE:
        env->samplesLeft = kiv_trunc_samples(p.delay * outSampleRate);
        if (env->samplesLeft > 0) {
            enter(env, KIV_SEGMENT_DELAY, 0.0f, 0.0f, false);
            return;
        }
        [[fallthrough]];
    case KIV_SEGMENT_DELAY:
        env->samplesLeft = kiv_trunc_samples(p.attack * outSampleRate);
        if (env->samplesLeft > 0) {
            // Whether there is an attack at all is decided on the nominal
            // length; harder notes shorten the modulation attack, down to an
            // eighth at velocity 127.
            if (!env->isAmpEnv) {
                float factor = static_cast<float>(145 - env->velocity) / 144.0f;
                env->samplesLeft = kiv_trunc_samples(factor * p.attack * outSampleRate);
            }
            // The slope comes from the shortened count, so the rise still ends at 1: 24000 nominal
            // samples at velocity 127 become 3000, each adding 1/3000.
            enter(env, KIV_SEGMENT_ATTACK, 0.0f, 1.0f / static_cast<float>(env->samplesLeft), false);
            return;
        }
        [[fallthrough]];
    case KIV_SEGMENT_ATTACK:
        env->samplesLeft = kiv_trunc_samples(p.hold * outSampleRate);
        if (env->samplesLeft > 0) {
            enter(env, KIV_SEGMENT_HOLD, 1.0f, 0.0f, false);
            return;
        }
        [[fallthrough]];
    case KIV_SEGMENT_HOLD: {
        int32_t n = kiv_trunc_samples(p.decay * outSampleRate);
        env->samplesLeft = n;
        if (n > 0) {
            if (env->isAmpEnv) {
                // The nominal decay falls by 80.1 dB (a factor e^-9.226); it
                // ends early once the level has reached sustain.
                float k = KIV_ENV_DECAY_EXPONENT / static_cast<float>(n);
                enter(env, KIV_SEGMENT_DECAY, 1.0f, kiv_expf(k), true);
                // Solves e^(k * samples) = sustain. With n = 48000 and sustain 0.5 that is 0.693 *
                // 48000 / 9.226, or 3606 samples. A sustain of 0 has no finite logarithm, so the
                // whole n runs.
                if (p.sustain > 0.0f) env->samplesLeft = kiv_trunc_samples(kiv_logf(p.sustain) / k);
            } else {
                enter(env, KIV_SEGMENT_DECAY, 1.0f, -1.0f / static_cast<float>(n), false);
                // The slope would reach 0 after n samples, so only the part down to sustain is
                // run: with n = 1000 and sustain 0.25, 750 samples.
                env->samplesLeft = kiv_trunc_samples((1.0f - p.sustain) * p.decay * outSampleRate);
            }
            return;
        }
        [[fallthrough]];
    }
    case KIV_SEGMENT_DECAY:
        // Setting the level to sustain exactly removes what the last decay block overshot.
        enter(env, KIV_SEGMENT_SUSTAIN, p.sustain, 0.0f, false);
        env->samplesLeft = KIV_ENV_SUSTAIN_SAMPLES;
        return;
    case KIV_SEGMENT_SUSTAIN: {
        // The release starts from whatever level the envelope has reached.
        float release = p.release <= 0.0f ? KIV_ENV_MIN_RELEASE : p.release;
        int32_t n = kiv_trunc_samples(release * outSampleRate);
        env->samplesLeft = n;
        // The fields are set singly because enter would overwrite the level that the release has
        // to start from.
        env->segment = KIV_SEGMENT_RELEASE;
        if (env->isAmpEnv) {
            env->slope = kiv_expf(KIV_ENV_DECAY_EXPONENT / static_cast<float>(n));
            env->exponential = true;
        } else {
            env->slope = -env->level / static_cast<float>(n);
            env->exponential = false;
        }
        return;
    }
    // A finished release arrives here, and so does KIV_SEGMENT_DONE when its own count runs out,
    // which just renews the silence.
    default:
        enter(env, KIV_SEGMENT_DONE, 0.0f, 0.0f, false);
        env->samplesLeft = KIV_ENV_DONE_SAMPLES;
        return;
    }
}

void kiv_voice_envelope_process(kiv_voice_envelope *env, int32_t numSamples, float outSampleRate) noexcept {
    kiv_voice_envelope_process_kept(env, numSamples, outSampleRate, nullptr);
}

void kiv_voice_envelope_process_kept(kiv_voice_envelope *env, int32_t numSamples, float outSampleRate,
                                     kiv_envelope_power *memo) noexcept {
    if (env->slope != 0.0f) {
        if (env->exponential) {
            float power;
            // The memo needs no clearing at a segment change, since a different slope or block
            // length fails this test and replaces it.
            if (memo && memo->n == numSamples && memcmp(&memo->slope, &env->slope, sizeof(float)) == 0) {
                power = memo->power;
            } else {
                power = kiv_pownf(env->slope, numSamples);
                if (memo) {
                    memo->slope = env->slope;
                    memo->power = power;
                    memo->n = numSamples;
                }
            }
            env->level = power * env->level;
        } else {
            env->level = env->level + static_cast<float>(numSamples) * env->slope;
        }
    }
    // Counted in 64 bits so that a count already far below zero cannot wrap.
    int64_t left = static_cast<int64_t>(env->samplesLeft) - numSamples;
    env->samplesLeft = left < INT32_MIN ? INT32_MIN : left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
    // At most one change happens per call, and the overshoot is not carried over: with 10 samples
    // left, a block of 64 still starts the next segment at its full length.
    if (env->samplesLeft <= 0) kiv_voice_envelope_nextsegment(env, env->segment, outSampleRate);
}

} // extern "C"
