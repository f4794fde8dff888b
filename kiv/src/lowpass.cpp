// The voice's resonant low-pass filter: one biquad section in transposed
// direct form II, with its state in double precision.
#include "voice.h"

#include <math.h>

extern "C" {

void kiv_voice_lowpass_setup(kiv_voice_lowpass *lowpass, float fc) noexcept {
    // Only the coefficients change: qInv, the state and the active flag stay,
    // so a cut-off that moves during a note does not click.
    double k = tan(3.141592653589793 * static_cast<double>(fc));
    double kk = k * k;
    double norm = 1.0 / (1.0 + k * lowpass->qInv + kk);
    lowpass->a0 = kk * norm;
    lowpass->a1 = 2.0 * lowpass->a0;
    lowpass->b1 = 2.0 * (kk - 1.0) * norm;
    lowpass->b2 = (1.0 - k * lowpass->qInv + kk) * norm;
}

// The renderer runs the same three lines inline in its frame loops; the two
// must stay identical to the bit.
float kiv_voice_lowpass_process(kiv_voice_lowpass *lowpass, double input) noexcept {
    double out = lowpass->a0 * input + lowpass->z1;
    lowpass->z1 = lowpass->a1 * input + lowpass->z2 - lowpass->b1 * out;
    lowpass->z2 = lowpass->a0 * input - lowpass->b2 * out;
    return static_cast<float>(out);
}

} // extern "C"
