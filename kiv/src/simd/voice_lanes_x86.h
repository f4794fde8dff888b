// What the x86 lane kernels (AVX2 and AVX-512) share beyond the common
// glue: pieces built from 256-bit instructions, which both have. Included
// only by those kernel files, after <immintrin.h>, each compiled for its own
// instruction set (so everything here has internal linkage).
#ifndef KIV_VOICE_LANES_X86_H
#define KIV_VOICE_LANES_X86_H

#include "voice_lanes_common.h"

namespace kivlanes {
namespace {

inline __m256 add8(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256 sub8(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
inline __m256 mul8(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
inline __m256 set8(float x) { return _mm256_set1_ps(x); }

// The sum of eight values as the scalar sinc read adds the last eight of
// its sum tree: halves, then quarters, then the last pair.
__attribute__((always_inline)) inline float sum8(__m256 q) noexcept {
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
    const __m128 two = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
}

// The cubic read of eight lanes at fractions a, from each lane's four points
// (lo: lanes 0..3, hi: lanes 4..7): one load per lane, turned point-major
// four lanes at a time, then the curve over all eight.
__attribute__((always_inline)) inline __m256 cubicOfPoints(const float *const lo[4], const float *const hi[4],
                                                           __m256 a) noexcept {
    const __m256 r0 = _mm256_set_m128(_mm_loadu_ps(hi[0]), _mm_loadu_ps(lo[0]));
    const __m256 r1 = _mm256_set_m128(_mm_loadu_ps(hi[1]), _mm_loadu_ps(lo[1]));
    const __m256 r2 = _mm256_set_m128(_mm_loadu_ps(hi[2]), _mm_loadu_ps(lo[2]));
    const __m256 r3 = _mm256_set_m128(_mm_loadu_ps(hi[3]), _mm_loadu_ps(lo[3]));
    // Four-by-four transposes within each half.
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 x0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 x1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 x2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 x3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
    return cubicCurve<__m256, add8, sub8, mul8, set8>(x0, x1, x2, x3, a);
}

} // namespace
} // namespace kivlanes

#endif // KIV_VOICE_LANES_X86_H
