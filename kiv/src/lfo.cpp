// The triangle LFOs of a voice, stepped once per rendering block.
#include "voice.h"

extern "C" {

void kiv_voice_lfo_setup(kiv_voice_lfo *lfo, float delay, int32_t freqCents, float outSampleRate) noexcept {
    lfo->samplesUntil = kiv_trunc_samples(delay * outSampleRate);
    // The level travels 4 units per period: 0, 1, 0, -1, 0.
    lfo->delta = kiv_cents2Hertz(static_cast<float>(freqCents)) * 4.0f / outSampleRate;
    lfo->level = 0.0f;
}

void kiv_voice_lfo_process(kiv_voice_lfo *lfo, int32_t blockSamples) noexcept {
    // The remaining delay is not cleared once it has run out: a later block
    // shorter than it counts it down again instead of moving the level.
    if (blockSamples < lfo->samplesUntil) {
        lfo->samplesUntil -= blockSamples;
        return;
    }
    lfo->level = lfo->level + static_cast<float>(blockSamples) * lfo->delta;
    if (lfo->level > 1.0f) {
        lfo->delta = -lfo->delta;
        lfo->level = 2.0f - lfo->level;
    } else if (lfo->level < -1.0f) {
        lfo->delta = -lfo->delta;
        lfo->level = -2.0f - lfo->level;
    }
}

} // extern "C"
