// Notes and mixing: turning the mixed float values into 16-bit output.
#ifndef KIV_MIXER_H
#define KIV_MIXER_H

#include "voice/voice.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Mixing --------------------------------------------------------------------

// One mixed float value as a 16-bit sample: below -(1 + 383 x 2^-23) gives
// -32768, above 1 + 127 x 2^-23 gives 32767, anything between is x x 32767.5
// truncated toward zero (so 1.0 gives 32767 and -1.0 gives -32767); NaN gives 0.
int16_t kiv_float_to_short(float x) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_MIXER_H
