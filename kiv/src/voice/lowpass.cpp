// The voice's resonant low-pass filter: one biquad section in transposed
// direct form II, with its state in double precision.
#include "math/exact_math.h"
#include "voice/voice.h"

extern "C" {

double kiv_voice_lowpass_qinv(int32_t initialFilterQ) noexcept {
    float qDecibels = static_cast<float>(initialFilterQ) / 10.0f;
    return 1.0 / kiv_exp10(static_cast<double>(qDecibels) / 20.0);
}

void kiv_voice_lowpass_cutoff(kiv_voice_lowpass *lowpass, float cents, float outSampleRate) noexcept {
    float fc = cents <= KIV_FILTER_MAX_CENTS ? kiv_cents2Hertz(cents) / outSampleRate : 1.0f;
    lowpass->active = fc < KIV_FILTER_MAX_FC;
    if (lowpass->active) kiv_voice_lowpass_setup(lowpass, fc);
}

void kiv_voice_lowpass_setup(kiv_voice_lowpass *lowpass, float fc) noexcept {
    // Only the coefficients change: qInv, the state and the active flag stay,
    // so a cut-off that moves during a note does not click.
    double k = kiv_tan(3.141592653589793 * static_cast<double>(fc));
    double kk = k * k;
    double norm = 1.0 / (1.0 + k * lowpass->qInv + kk);
    lowpass->a0 = kk * norm;
    lowpass->a1 = 2.0 * lowpass->a0;
    lowpass->b1 = 2.0 * (kk - 1.0) * norm;
    lowpass->b2 = (1.0 - k * lowpass->qInv + kk) * norm;
}

float kiv_voice_lowpass_process(kiv_voice_lowpass *lowpass, double input) noexcept {
    return static_cast<float>(kiv_lowpass_step(lowpass, input));
}

} // extern "C"
