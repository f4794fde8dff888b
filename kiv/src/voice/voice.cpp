// Voice operations other than rendering: set-up at note start, freeing, the
// two releases and the pitch computation.
#include "voice/voice.h"

#include <math.h>
#include <stdint.h>

extern "C" {

void kiv_voice_setup(kiv *f, kiv_voice *v, kiv_region *r, int32_t presetIndex, int32_t key, float velocity,
                     int16_t velocityNum, uint32_t startOrder) noexcept {
    v->region = r;
    v->presetIndex = presetIndex;
    v->key = key;
    v->startOrder = startOrder;
    v->gainDB = (f->globalGainDB - r->initialAttenuation) - kiv_gainToDecibels(1.0f / velocity);

    if (f->channels && f->channels->setupVoice) {
        f->channels->setupVoice(f, v);
    } else {
        // Not started on a channel: -1 keeps channel operations from taking
        // the voice for one of theirs through a number left in the slot.
        v->channel = -1;
        kiv_voice_calcpitchratio(v, 0.0f, f->outSampleRate);
        v->panLeft = sqrtf(0.5f - r->pan);
        v->panRight = sqrtf(0.5f + r->pan);
    }

    v->samplePosition = static_cast<double>(r->start);
    if (r->loopMode != KIV_LOOP_NONE && r->loopStart < r->loopEnd) {
        v->loopStart = r->loopStart;
        v->loopEnd = r->loopEnd;
    } else {
        v->loopStart = 0;
        v->loopEnd = 0;
    }

    kiv_voice_envelope_setup(&v->ampEnv, &r->ampEnv, key, velocityNum, true, f->outSampleRate);
    kiv_voice_envelope_setup(&v->modEnv, &r->modEnv, key, velocityNum, false, f->outSampleRate);

    kiv_voice_lowpass &lp = v->lowpass;
    lp.qInv = kiv_voice_lowpass_qinv(r->initialFilterQ);
    // The coefficients of a filter that starts off are recomputed before it
    // is ever applied; clearing them keeps a reused slot free of stale values.
    lp.a0 = lp.a1 = lp.b1 = lp.b2 = 0.0;
    lp.z1 = lp.z2 = 0.0;
    kiv_voice_lowpass_cutoff(&lp, static_cast<float>(r->initialFilterFc), f->outSampleRate);

    kiv_voice_lfo_setup(&v->modLfo, r->delayModLFO, r->freqModLFO, f->outSampleRate);
    kiv_voice_lfo_setup(&v->vibLfo, r->delayVibLFO, r->freqVibLFO, f->outSampleRate);
}

void kiv_voice_kill(kiv_voice *v) noexcept { v->presetIndex = -1; }

void kiv_voice_end(kiv *f, kiv_voice *v) noexcept {
    kiv_voice_envelope_nextsegment(&v->ampEnv, KIV_SEGMENT_SUSTAIN, f->outSampleRate);
    kiv_voice_envelope_nextsegment(&v->modEnv, KIV_SEGMENT_SUSTAIN, f->outSampleRate);
    // Equal loop points end the loop: the rest of the sample plays out.
    if (v->region->loopMode == KIV_LOOP_UNTIL_RELEASE) v->loopEnd = v->loopStart;
}

void kiv_voice_endquick(kiv *f, kiv_voice *v) noexcept {
    // A release of 0 becomes the shortest release the envelope knows.
    // The loop stays as it is: the voice fades out where it plays.
    v->ampEnv.params.release = 0.0f;
    kiv_voice_envelope_nextsegment(&v->ampEnv, KIV_SEGMENT_SUSTAIN, f->outSampleRate);
    v->modEnv.params.release = 0.0f;
    kiv_voice_envelope_nextsegment(&v->modEnv, KIV_SEGMENT_SUSTAIN, f->outSampleRate);
}

void kiv_voice_envelope_reattack(kiv_voice_envelope *env, float outSampleRate) noexcept {
    const float level = env->level;
    kiv_voice_envelope_nextsegment(env, KIV_SEGMENT_DELAY, outSampleRate);
    if (env->segment != KIV_SEGMENT_ATTACK) return;
    if (!(level < 1.0f)) {
        kiv_voice_envelope_nextsegment(env, KIV_SEGMENT_ATTACK, outSampleRate);
        return;
    }
    if (!(level > 0.0f)) return;
    // Partway up already: the rise that is left, at the same slope.
    const int32_t left = kiv_trunc_samples((1.0f - level) * static_cast<float>(env->samplesLeft));
    env->level = level;
    env->samplesLeft = left > 1 ? left : 1;
}

void kiv_voice_calcpitchratio(kiv_voice *v, float pitchShift, float outSampleRate) noexcept {
    const kiv_region *r = v->region;
    // Key and coarse tune are whole semitones and add as integers (in 64 bits,
    // as a coarse tune summed from two zones may be far out of range).
    double note = static_cast<double>(static_cast<int64_t>(v->key) + r->coarseTune) + r->fineTune / 100.0;
    note = r->rootKey + (note - r->rootKey) * (r->scaleTuning / 100.0);
    if (pitchShift != 0.0f) note += pitchShift;
    v->pitchCents = 100.0 * note;
    v->pitchRatio = static_cast<double>(r->sampleRate) /
                    (kiv_timecents2Secsd(100.0 * r->rootKey) * static_cast<double>(outSampleRate));
}

} // extern "C"
