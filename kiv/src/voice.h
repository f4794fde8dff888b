// The voice engine: envelopes, the low-pass filter, the LFOs and the voice
// record's pitch, release and rendering.
#ifndef KIV_VOICE_H
#define KIV_VOICE_H

#include "kiv_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Envelopes, filter, LFOs -------------------------------------------------

void kiv_voice_envelope_setup(kiv_voice_envelope *env, const kiv_envelope *params, int32_t key, int16_t velocity,
                              bool isAmpEnv, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_envelope_nextsegment(kiv_voice_envelope *env, int16_t segment, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_envelope_process(kiv_voice_envelope *env, int32_t numSamples, float outSampleRate) KIV_NOEXCEPT;

void kiv_voice_lowpass_setup(kiv_voice_lowpass *lowpass, float fc) KIV_NOEXCEPT;
float kiv_voice_lowpass_process(kiv_voice_lowpass *lowpass, double input) KIV_NOEXCEPT;
void kiv_voice_lfo_setup(kiv_voice_lfo *lfo, float delay, int32_t freqCents, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_lfo_process(kiv_voice_lfo *lfo, int32_t blockSamples) KIV_NOEXCEPT;

// ---- Voices ----------------------------------------------------------------

void kiv_voice_kill(kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_end(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_endquick(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_calcpitchratio(kiv_voice *v, float pitchShift, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_render(kiv *f, kiv_voice *v, float *outputBuffer, int32_t numSamples) KIV_NOEXCEPT;
// Renders every active voice of the pool into outputBuffer: kiv_voice_render
// for each voice whose presetIndex is not -1, in pool order.
void kiv_voice_render_all(kiv *f, float *outputBuffer, int32_t numSamples) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_VOICE_H
