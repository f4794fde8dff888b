// The lane renderer: the frames of several voices at once, each voice in one
// lane of a vector register, with exactly the arithmetic of the scalar frame
// loop. The voice renderer decides block by block which voices it hands over
// and adds their values to the output in pool order itself.
#ifndef KIV_VOICE_LANES_H
#define KIV_VOICE_LANES_H

#include "voice/interpolation.h"
#include "voice/voice.h"

#ifdef __cplusplus
extern "C" {
#endif

// One voice's frame state for one block, as the kernels take and return it.
// The renderer hands over only voices whose block stays clear of the sample
// end, with positions and indices below 2^31, so that no lane tests the end
// and every read lies inside the region.
typedef struct kiv_lane_voice {
    double position;       // in and out
    double step;
    double loopLimit;      // loopEnd + 1; +infinity when the voice does not loop
    double loopLength;     // loopEnd - loopStart + 1
    double a0, a1, b1, b2; // filter coefficients (filtered kernel only)
    double z1, z2;         // filter state, in and out (filtered kernel only)
    int32_t loopEndLess1;  // loopEnd - 1; INT32_MAX when the voice does not loop
    float loopFirst;       // fontSamples[loopStart]: the second tap at the loop end
    float *row;            // where the block's values go, before any gain
    // The cubic and sinc reads: a read at index i takes the loop's seam
    // points past seamFrom (loopEnd - the points after i), and, once the
    // voice has looped, below loopStart + the points before i.
    const float *seam;          // the seam points; seam + KIV_SEAM_HALF holds loopStart's
    const kiv_sinc_phase *sinc; // the block's sinc level (sinc kernel only)
    int32_t seamFrom;           // INT32_MAX when the voice does not loop
    int32_t loopEndPlus1;
    int32_t loopStart;
    int32_t loopStartBefore;    // loopStart + the points before i
    int32_t looped;             // in and out: 1 once the voice has wrapped at its loop end
    int32_t nearSeam;           // 1 when a read of the block may take the seam
} kiv_lane_voice;

typedef struct kiv_lane_ops {
    // n frames (1..KIV_BLOCK_FRAMES) of count voices, all with the filter on
    // or all with it off.
    void (*render)(const float *samples, kiv_lane_voice *voices, int32_t count, int32_t n, bool filtered);
    // The same with the cubic and the sinc read; null: those voices take
    // the scalar loop.
    void (*renderCubic)(const float *samples, kiv_lane_voice *voices, int32_t count, int32_t n, bool filtered);
    void (*renderSinc)(const float *samples, kiv_lane_voice *voices, int32_t count, int32_t n, bool filtered);
    // Adds the rows of count voices, n values each, to the output of the
    // given layout with each voice's gains: for every output value the voices
    // in turn, as the scalar loop adds them one voice after another. Mono uses
    // gainLeft alone; the separate layout's right values start at right.
    void (*add)(int mode, float *left, float *right, const float *const *rows, const float *gainLeft,
                const float *gainRight, int32_t count, int32_t n);
} kiv_lane_ops;

// The lane operations this CPU runs, or null: then every voice takes the
// scalar loop. Both give the same bits.
const kiv_lane_ops *kiv_voice_lanes(void) KIV_NOEXCEPT;
// Test hook: with true, kiv_voice_lanes gives null on every CPU.
void kiv_voice_lanes_force_scalar(bool scalar) KIV_NOEXCEPT;

// The most kiv_voice_lanes may choose: the best lanes this CPU runs, at
// most AVX2 (the AVX-512 lanes left out), or none (the scalar loop).
typedef enum kiv_lane_level { KIV_LANES_BEST = 0, KIV_LANES_AVX2 = 1, KIV_LANES_SCALAR = 2 } kiv_lane_level;
// Test hook: caps what kiv_voice_lanes gives at the level on every CPU
// (kiv_voice_lanes_force_scalar sets KIV_LANES_SCALAR or KIV_LANES_BEST).
void kiv_voice_lanes_force(kiv_lane_level level) KIV_NOEXCEPT;
// Whether the library was built with the AVX-512 lanes and this CPU runs
// them, whatever the cap.
bool kiv_voice_lanes_have_avx512(void) KIV_NOEXCEPT;

// The AVX2 operations, when the library was built with them; the caller
// checks that the CPU has AVX2.
extern const kiv_lane_ops kiv_lane_ops_avx2;
// The AVX-512 operations (F, VL and DQ), built beside the AVX2 ones when the
// compiler takes those flags; they hand the last few voices of a set to the
// AVX2 operations, so the CPU must have both.
extern const kiv_lane_ops kiv_lane_ops_avx512;
// The WebAssembly SIMD operations, in a build with -msimd128.
extern const kiv_lane_ops kiv_lane_ops_wasm;

#ifdef __cplusplus
}
#endif

#endif // KIV_VOICE_LANES_H
