// Mixing: every active voice rendered into the caller's float buffer, and the
// same mix converted to 16-bit samples by way of the font's scratch buffer.
#include "notes/mixer.h"
#include "ext/font_ext.h"

#include <stdint.h>
#include <string.h>

namespace {

// The single-precision limits of the 16-bit conversion: between them the
// truncated x x 32767.5 always lies within -32768..32767.
constexpr float kShortLow = -0x1.0002FEp+0f; // -(1 + 383 x 2^-23)
constexpr float kShortHigh = 0x1.0000FEp+0f; // 1 + 127 x 2^-23
static_assert(kShortLow == -(1.0f + 383.0f / 8388608.0f), "lower conversion limit");
static_assert(kShortHigh == 1.0f + 127.0f / 8388608.0f, "upper conversion limit");

int32_t valuesPerFrame(const kiv *f) noexcept { return f->outputmode == KIV_MONO ? 1 : 2; }

} // namespace

extern "C" {

int16_t kiv_float_to_short(float x) noexcept {
    if (x < kShortLow) return -32768;
    if (x > kShortHigh) return 32767;
    // A NaN fails both tests above; converting it to an integer is undefined.
    if (x != x) return 0;
    return static_cast<int16_t>(x * 32767.5f);
}

void kiv_render_float(kiv *f, float *buffer, int32_t samples, int32_t flag_mixing) noexcept {
    if (samples <= 0) return;
    if (flag_mixing == 0)
        memset(buffer, 0, static_cast<size_t>(samples) * static_cast<size_t>(valuesPerFrame(f)) * sizeof(float));
    // Every active voice in pool order, so that the float sums come out the
    // same on every run; the same bits as kiv_voice_render voice by voice.
    kiv_voice_render_all_ext(f, kiv_font_ext_of(f)->voices, nullptr, buffer, samples);
    kiv_voice_pool_rescan(f); // rendering may have freed slots anywhere
}

void kiv_render_short(kiv *f, int16_t *buffer, int32_t samples, int32_t flag_mixing) noexcept {
    if (samples <= 0) return;
    int64_t values = static_cast<int64_t>(samples) * valuesPerFrame(f);
    int64_t bytes = values * static_cast<int64_t>(sizeof(float));
    // The scratch size is held in 32 bits; a request beyond it renders nothing.
    if (bytes > INT32_MAX) return;
    if (bytes > f->outputSampleSize) {
        kiv_mem_free(f->outputSamples);
        f->outputSamples = static_cast<float *>(kiv_mem_alloc(static_cast<size_t>(bytes)));
        if (!f->outputSamples) {
            // Out of memory: the font holds no scratch buffer and says so;
            // nothing is written to the caller's buffer.
            f->outputSampleSize = 0;
            return;
        }
        f->outputSampleSize = static_cast<int32_t>(bytes);
    }

    kiv_render_float(f, f->outputSamples, samples, 0);

    const float *mix = f->outputSamples;
    if (flag_mixing == 0) {
        for (int64_t i = 0; i < values; ++i) buffer[i] = kiv_float_to_short(mix[i]);
    } else {
        for (int64_t i = 0; i < values; ++i) {
            int32_t sum = static_cast<int32_t>(buffer[i]) + kiv_float_to_short(mix[i]);
            buffer[i] = static_cast<int16_t>(sum < -32768 ? -32768 : (sum > 32767 ? 32767 : sum));
        }
    }
}

} // extern "C"
