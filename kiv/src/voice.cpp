// Voice operations other than rendering: freeing, the two releases and the
// pitch computation.
#include "voice.h"

#include <stdint.h>

extern "C" {

void kiv_voice_kill(kiv_voice *v) noexcept { v->presetIndex = -1; }

void kiv_voice_end(kiv *f, kiv_voice *v) noexcept {
    kiv_voice_envelope_nextsegment(&v->ampEnv, KIV_SEGMENT_SUSTAIN, f->outSampleRate);
    kiv_voice_envelope_nextsegment(&v->modEnv, KIV_SEGMENT_SUSTAIN, f->outSampleRate);
    // Equal loop points end the loop: the rest of the sample plays out.
    if (v->region->loopMode == KIV_LOOP_UNTIL_RELEASE) v->loopEnd = v->loopStart;
}

void kiv_voice_endquick(kiv *f, kiv_voice *v) noexcept {
    // A release of 0 becomes the shortest release the envelope knows, 0.01 s.
    // The loop stays as it is: the voice fades out where it plays.
    v->ampEnv.params.release = 0.0f;
    kiv_voice_envelope_nextsegment(&v->ampEnv, KIV_SEGMENT_SUSTAIN, f->outSampleRate);
    v->modEnv.params.release = 0.0f;
    kiv_voice_envelope_nextsegment(&v->modEnv, KIV_SEGMENT_SUSTAIN, f->outSampleRate);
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
