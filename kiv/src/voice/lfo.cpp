// The triangle LFOs of a voice, stepped once per rendering block.
#include "voice/voice.h"

#include <stdint.h>

namespace {

// Folds a level that one reflection could not bring back into -1..1 onto the
// triangle it travels: a period of 4 units, rising from -1 to 1 and falling
// back. This happens only when a block moves the level by more than 2 (an LFO
// faster than the output rate / 128, as at 8 kHz); without it the level would
// grow every block without bound.
void foldLevel(kiv_voice_lfo *lfo) noexcept {
    // w runs 0..2 on the rising half and 2..4 on the falling half.
    double w = static_cast<double>(lfo->level) + 1.0;
    double periods = w / 4.0;
    // Beyond 2^53 a float level has no fraction left to fold; such a level
    // starts again from the bottom of the triangle.
    if (!(periods > -9.0e15 && periods < 9.0e15)) periods = 0.0, w = 0.0;
    int64_t whole = static_cast<int64_t>(periods);
    if (static_cast<double>(whole) > periods) --whole;
    w -= 4.0 * static_cast<double>(whole);
    if (w <= 2.0) {
        lfo->level = static_cast<float>(w - 1.0);
    } else {
        lfo->level = static_cast<float>(3.0 - w);
        lfo->delta = -lfo->delta;
    }
}

} // namespace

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
    if (lfo->level > 1.0f || lfo->level < -1.0f) foldLevel(lfo);
}

} // extern "C"
