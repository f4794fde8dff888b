// Reading a sample between its points: the two-point line of the basic model,
// the cubic through four points and a 32-point windowed sinc. Each is one
// fixed sequence of float operations, written once here for the scalar frame
// loop; the lane kernels perform the same operations in the same order.
#ifndef KIV_VOICE_INTERPOLATION_H
#define KIV_VOICE_INTERPOLATION_H

#include "kiv/kiv_ext.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The points a read at index i takes: i - before .. i + after.
#define KIV_CUBIC_BEFORE 1
#define KIV_CUBIC_AFTER 2
#define KIV_SINC_POINTS 32
#define KIV_SINC_BEFORE 15
#define KIV_SINC_AFTER 16
// The sinc's fractional positions: 64 phases, each with the next phase's
// difference, read as the phase plus the remaining fraction times the difference.
#define KIV_SINC_PHASES 64
// Cut-offs for pitch ratios 2^(k/8), k = 0 .. KIV_SINC_LEVELS - 1: a voice
// reading more than one sample per frame takes the first level at or above
// its step, so that what would fold back above the output's Nyquist
// frequency is cut before it does. Steps above 16 take the last.
#define KIV_SINC_LEVELS 33

// A loop's points around its seam: the values at loopStart + m for
// m = -KIV_SEAM_HALF .. KIV_SEAM_HALF - 1, going round the loop.
#define KIV_SEAM_HALF 32
// Loops shorter than this take the plain frame loop, point by point.
#define KIV_SEAM_MIN_LOOP (2 * KIV_SEAM_HALF)

// One phase of a level: the 32 coefficients, then their differences to the
// next phase.
typedef struct kiv_sinc_phase {
    float value[KIV_SINC_POINTS];
    float delta[KIV_SINC_POINTS];
} kiv_sinc_phase;

// Builds the sinc tables once per process; later calls return at once, also
// from other threads at the same time.
void kiv_interp_build_tables(void) KIV_NOEXCEPT;
// The phases (KIV_SINC_PHASES + 1 of them) of the level that serves a step.
// The tables must have been built.
const kiv_sinc_phase *kiv_sinc_level(double step) KIV_NOEXCEPT;

#ifdef __cplusplus
}

// The four-point read: the cubic through points p[0..3] at i - 1 .. i + 2,
// at a, the fraction past i. It follows a cubic polynomial exactly, so that
// of the four-point reads it leaves the least behind: 51 dB below a sine at
// an eighth of the sample rate, where a Hermite curve leaves 44.
static inline float kiv_interp_cubic(const float *p, float a) {
    const float sixth = 1.0f / 6.0f;
    const float below = a - 1.0f, twoBelow = a - 2.0f, above = a + 1.0f;
    const float t = a * below, u = above * twoBelow;
    const float c0 = (t * twoBelow) * -sixth;
    const float c1 = (u * below) * 0.5f;
    const float c2 = (u * a) * -0.5f;
    const float c3 = (t * above) * sixth;
    return ((p[0] * c0 + p[1] * c1) + p[2] * c2) + p[3] * c3;
}

// The phase of a fraction and what remains of it, in phase steps.
static inline int32_t kiv_sinc_phase_of(float a, float *rest) {
    const float x = a * static_cast<float>(KIV_SINC_PHASES);
    const int32_t phase = static_cast<int32_t>(x);
    *rest = x - static_cast<float>(phase);
    return phase;
}

// The 32-point read: points p[0..31] at i - 15 .. i + 16. The products are
// summed as four runs of eight added lane by lane, ((0 + 1) + (2 + 3)), and
// the eight sums halved three times.
static inline float kiv_interp_sinc(const float *p, const kiv_sinc_phase *level, float a) {
    float rest;
    const kiv_sinc_phase &ph = level[kiv_sinc_phase_of(a, &rest)];
    float prod[KIV_SINC_POINTS];
    for (int k = 0; k < KIV_SINC_POINTS; ++k) prod[k] = (ph.value[k] + rest * ph.delta[k]) * p[k];
    float q[8];
    for (int l = 0; l < 8; ++l) q[l] = (prod[l] + prod[8 + l]) + (prod[16 + l] + prod[24 + l]);
    float r[4];
    for (int l = 0; l < 4; ++l) r[l] = q[l] + q[l + 4];
    return (r[0] + r[2]) + (r[1] + r[3]);
}
#endif

#endif // KIV_VOICE_INTERPOLATION_H
