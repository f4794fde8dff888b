// The lane kernels for CPUs with AVX2: four voices per register, position and
// filter in double, interpolation in float. Built with -mavx2 but without
// FMA and with contraction off, so every lane rounds exactly where the scalar
// frame loop rounds: one IEEE operation for each operation there, in the same
// order. Two groups of four run interleaved, because one group alone waits on
// the filter's feedback chain.
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "voice_lanes_x86.h"

using kivlanes::cubicCurve;
using kivlanes::cubicOfPoints;
using kivlanes::pointsAt;

namespace {

// Four voices' frame state in registers.
struct Group {
    __m256d pos, step, limit, length;
    __m256d a0, a1, b1, b2, z1, z2;
    __m128i loopEndLess1;
    __m128 loopFirst;
    // The cubic read's seam tests (the rest of the seam stays with the lane
    // voices, so that all of a group's state can live in registers).
    __m128i seamFrom, loopStartBefore;
    __m128i looped; // all ones in the lanes that have looped
};

#define KIV_LANES4(field)                                                                                         \
    _mm256_set_pd(v[3].field, v[2].field, v[1].field, v[0].field)

inline void load(Group &g, const kiv_lane_voice *v) noexcept {
    g.pos = KIV_LANES4(position);
    g.step = KIV_LANES4(step);
    g.limit = KIV_LANES4(loopLimit);
    g.length = KIV_LANES4(loopLength);
    g.a0 = KIV_LANES4(a0);
    g.a1 = KIV_LANES4(a1);
    g.b1 = KIV_LANES4(b1);
    g.b2 = KIV_LANES4(b2);
    g.z1 = KIV_LANES4(z1);
    g.z2 = KIV_LANES4(z2);
    g.loopEndLess1 = _mm_set_epi32(v[3].loopEndLess1, v[2].loopEndLess1, v[1].loopEndLess1, v[0].loopEndLess1);
    g.loopFirst = _mm_set_ps(v[3].loopFirst, v[2].loopFirst, v[1].loopFirst, v[0].loopFirst);
    g.seamFrom = _mm_set_epi32(v[3].seamFrom, v[2].seamFrom, v[1].seamFrom, v[0].seamFrom);
    g.loopStartBefore = _mm_set_epi32(v[3].loopStartBefore, v[2].loopStartBefore, v[1].loopStartBefore,
                                      v[0].loopStartBefore);
    g.looped = _mm_sub_epi32(_mm_setzero_si128(), _mm_set_epi32(v[3].looped != 0, v[2].looped != 0, v[1].looped != 0,
                                                                   v[0].looped != 0));
}

#undef KIV_LANES4

inline void store(const Group &g, kiv_lane_voice *v) noexcept {
    alignas(32) double pos[4], z1[4], z2[4];
    _mm256_store_pd(pos, g.pos);
    _mm256_store_pd(z1, g.z1);
    _mm256_store_pd(z2, g.z2);
    for (int l = 0; l < 4; ++l) {
        v[l].position = pos[l];
        v[l].z1 = z1[l];
        v[l].z2 = z2[l];
        v[l].looped = (_mm_movemask_ps(_mm_castsi128_ps(g.looped)) >> l) & 1;
    }
}

// The lanes (bits) of a group whose read at i may take the seam.
__attribute__((always_inline)) inline int nearSeam(const Group &g, __m128i i) noexcept {
    const __m128i past = _mm_cmpgt_epi32(i, g.seamFrom);
    const __m128i early = _mm_and_si128(g.looped, _mm_cmpgt_epi32(g.loopStartBefore, i));
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(past, early)));
}

// Where each lane's four cubic points start. Checked: some lane of the
// group may come near its seam in this block.
template <bool Checked>
__attribute__((always_inline)) inline void cubicPoints(const Group &g, const kiv_lane_voice *v, __m128i i,
                                                       const float *samples, const float **p) noexcept {
    if (!Checked || nearSeam(g, i) == 0) {
        // The four addresses in one vector: samples + 4 (i - 1) bytes.
        const __m256i bytes = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm_sub_epi32(i, _mm_set1_epi32(KIV_CUBIC_BEFORE))), 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p),
                            _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(samples))), bytes));
        return;
    }
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(at), i);
    const int looped = _mm_movemask_ps(_mm_castsi128_ps(g.looped));
    for (int l = 0; l < 4; ++l)
        p[l] = pointsAt<KIV_CUBIC_BEFORE>(samples, v[l].seam, at[l], v[l].seamFrom, v[l].loopEndPlus1, v[l].loopStart,
                                          v[l].loopStartBefore, (looped >> l) & 1);
}

inline __m128 add4(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
inline __m128 sub4(__m128 a, __m128 b) { return _mm_sub_ps(a, b); }
inline __m128 mul4(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
inline __m128 set4(float x) { return _mm_set1_ps(x); }

// A group's step to the next frame; a lane that wraps has looped. A group
// whose lanes are all far from their seams for the block cannot wrap in it
// (nearSeam says a read could not reach the loop end), so it only steps.
template <bool Checked>
__attribute__((always_inline)) inline void advance(Group &g) noexcept {
    if (!Checked) {
        g.pos = _mm256_add_pd(g.pos, g.step);
        return;
    }
    g.pos = _mm256_add_pd(g.pos, g.step);
    const __m256d wrap = _mm256_cmp_pd(g.pos, g.limit, _CMP_GE_OQ);
    g.pos = _mm256_blendv_pd(g.pos, _mm256_sub_pd(g.pos, g.length), wrap);
    // The low halves of the four 64-bit masks, as 32-bit lanes.
    const __m256i low = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(wrap), _mm256_set_epi32(7, 5, 3, 1, 6, 4, 2, 0));
    g.looped = _mm_or_si128(g.looped, _mm256_castsi256_si128(low));
}

// The cubic read of one frame of four voices, and the step to the next:
// each lane's four points in one load, turned point-major.
template <bool Checked>
__attribute__((always_inline)) inline __m128 tapCubic(Group &g, const kiv_lane_voice *v, const float *samples) noexcept {
    const __m128i i = _mm256_cvttpd_epi32(g.pos);
    const __m128 a = _mm256_cvtpd_ps(_mm256_sub_pd(g.pos, _mm256_cvtepi32_pd(i)));
    const float *p[4];
    cubicPoints<Checked>(g, v, i, samples, p);
    __m128 x0 = _mm_loadu_ps(p[0]), x1 = _mm_loadu_ps(p[1]), x2 = _mm_loadu_ps(p[2]), x3 = _mm_loadu_ps(p[3]);
    _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
    const __m128 s = cubicCurve<__m128, add4, sub4, mul4, set4>(x0, x1, x2, x3, a);
    advance<Checked>(g);
    return s;
}

// The same for two groups at once, the curve over all eight lanes in one
// register (the first group in the low half).
template <bool Checked>
__attribute__((always_inline)) inline __m256 tapCubic2(Group &g, Group &h, const kiv_lane_voice *v,
                                                       const float *samples) noexcept {
    const __m128i ig = _mm256_cvttpd_epi32(g.pos), ih = _mm256_cvttpd_epi32(h.pos);
    const __m256 a = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(h.pos, _mm256_cvtepi32_pd(ih))),
                                     _mm256_cvtpd_ps(_mm256_sub_pd(g.pos, _mm256_cvtepi32_pd(ig))));
    const float *p[4], *q[4];
    cubicPoints<Checked>(g, v, ig, samples, p);
    cubicPoints<Checked>(h, v + 4, ih, samples, q);
    const __m256 s = cubicOfPoints(p, q, a);
    advance<Checked>(g);
    advance<Checked>(h);
    return s;
}

// The sinc read of n frames of one voice into values[t][k][l]: the voice's
// position in scalar double arithmetic, the read itself in eight-wide runs.
// A voice far from its seam for the block neither takes the seam nor wraps.
template <int G, bool Checked>
inline void sincFrames(const float *samples, kiv_lane_voice &v, float (*values)[G][4], int k, int l, int32_t n) noexcept {
    kivlanes::sincVoice<Checked>(samples, v, n, [&](int32_t t, const float *p, const kiv_sinc_phase &ph, float rest) {
        const __m256 r = _mm256_set1_ps(rest);
        __m256 prod[4];
        for (int j = 0; j < 4; ++j)
            prod[j] = _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(ph.value + 8 * j), _mm256_mul_ps(r, _mm256_loadu_ps(ph.delta + 8 * j))),
                                    _mm256_loadu_ps(p + 8 * j));
        values[t][k][l] = kivlanes::sum8(_mm256_add_ps(_mm256_add_ps(prod[0], prod[1]), _mm256_add_ps(prod[2], prod[3])));
    });
}

// Two neighbouring samples at x and two at y, as x0 x1 y0 y1.
__attribute__((always_inline)) inline __m128 pairs(const float *x, const float *y) noexcept {
    double a, b;
    memcpy(&a, x, sizeof a);
    memcpy(&b, y, sizeof b);
    return _mm_castpd_ps(_mm_loadh_pd(_mm_load_sd(&a), &b));
}

// The interpolated sample of one frame of four voices, and the step to the
// next frame: the scalar loop's steps, lane by lane.
__attribute__((always_inline)) inline __m128 tap(Group &g, const float *samples) noexcept {
    const __m128i i = _mm256_cvttpd_epi32(g.pos);
    const __m128 a = _mm256_cvtpd_ps(_mm256_sub_pd(g.pos, _mm256_cvtepi32_pd(i)));
    // Each lane's two taps are neighbours: one 64-bit load per lane.
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(at), i);
    const __m128 p01 = pairs(samples + at[0], samples + at[1]);
    const __m128 p23 = pairs(samples + at[2], samples + at[3]);
    const __m128 first = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 second = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
    // At the loop end the second tap is the loop's first sample.
    second = _mm_blendv_ps(second, g.loopFirst, _mm_castsi128_ps(_mm_cmpgt_epi32(i, g.loopEndLess1)));
    const __m128 s = _mm_add_ps(_mm_mul_ps(first, _mm_sub_ps(_mm_set1_ps(1.0f), a)), _mm_mul_ps(second, a));
    advance<true>(g);
    return s;
}

// The same for two groups at once: the position arithmetic stays per group,
// in double; the interpolation, in float, covers all eight voices in one
// register (the first group in the low half).
__attribute__((always_inline)) inline __m256 tap2(Group &g, Group &h, const float *samples) noexcept {
    const __m128i ig = _mm256_cvttpd_epi32(g.pos), ih = _mm256_cvttpd_epi32(h.pos);
    const __m256 a = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(h.pos, _mm256_cvtepi32_pd(ih))),
                                     _mm256_cvtpd_ps(_mm256_sub_pd(g.pos, _mm256_cvtepi32_pd(ig))));
    alignas(32) int32_t at[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(at), ig);
    _mm_store_si128(reinterpret_cast<__m128i *>(at + 4), ih);
    const __m256 p0 = _mm256_set_m128(pairs(samples + at[4], samples + at[5]), pairs(samples + at[0], samples + at[1]));
    const __m256 p1 = _mm256_set_m128(pairs(samples + at[6], samples + at[7]), pairs(samples + at[2], samples + at[3]));
    const __m256 first = _mm256_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0));
    __m256 second = _mm256_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256i wrap = _mm256_cmpgt_epi32(_mm256_set_m128i(ih, ig), _mm256_set_m128i(h.loopEndLess1, g.loopEndLess1));
    second = _mm256_blendv_ps(second, _mm256_set_m128(h.loopFirst, g.loopFirst), _mm256_castsi256_ps(wrap));
    const __m256 s = _mm256_add_ps(_mm256_mul_ps(first, _mm256_sub_ps(_mm256_set1_ps(1.0f), a)), _mm256_mul_ps(second, a));
    advance<true>(g);
    advance<true>(h);
    return s;
}

// One filter step of four voices.
__attribute__((always_inline)) inline __m128 filter(Group &g, __m128 s) noexcept {
    const __m256d in = _mm256_cvtps_pd(s);
    const __m256d a0in = _mm256_mul_pd(g.a0, in);
    const __m256d out = _mm256_add_pd(a0in, g.z1);
    g.z1 = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(g.a1, in), g.z2), _mm256_mul_pd(g.b1, out));
    g.z2 = _mm256_sub_pd(a0in, _mm256_mul_pd(g.b2, out));
    return _mm256_cvtpd_ps(out);
}

// n frames of G groups of four voices, in two passes over the block: all the
// interpolated samples first, then the filter over them. Each pass carries
// one short chain from frame to frame (the position, the filter state), and
// the G chains of a pass run side by side. The values are kept frame-major,
// then turned voice-major, four frames at a time, into the voices' rows.
template <int Kind> struct Avx2 {
    template <int G, bool Filter>
    static void run(const float *samples, kiv_lane_voice *v, int32_t n) noexcept;
};

template <int Kind>
template <int G, bool Filter>
void Avx2<Kind>::run(const float *samples, kiv_lane_voice *v, int32_t n) noexcept {
    alignas(32) float values[KIV_BLOCK_FRAMES][G][4];
    Group g[G];
    if (Kind == KIV_INTERPOLATION_SINC)
        kivlanes::sincLanes<4, G>(v, [&](auto checked, kiv_lane_voice &voice, int k, int l) {
            sincFrames<G, decltype(checked)::value>(samples, voice, values, k, l, n);
        });
    for (int k = 0; k < G; ++k) load(g[k], v + 4 * k);
    if (Kind == KIV_INTERPOLATION_LINEAR) {
        for (int32_t t = 0; t < n; ++t) {
            int k = 0;
            for (; k + 2 <= G; k += 2) _mm256_storeu_ps(values[t][k], tap2(g[k], g[k + 1], samples));
            if (k < G) _mm_store_ps(values[t][k], tap(g[k], samples));
        }
    } else if (Kind == KIV_INTERPOLATION_CUBIC) {
        bool checked[G];
        kivlanes::nearSeamGroups<4>(v, checked);
        for (int32_t t = 0; t < n; ++t) {
            int k = 0;
            for (; k + 2 <= G; k += 2)
                _mm256_storeu_ps(values[t][k], checked[k] || checked[k + 1]
                                                   ? tapCubic2<true>(g[k], g[k + 1], v + 4 * k, samples)
                                                   : tapCubic2<false>(g[k], g[k + 1], v + 4 * k, samples));
            if (k < G)
                _mm_store_ps(values[t][k], checked[k] ? tapCubic<true>(g[k], v + 4 * k, samples)
                                                      : tapCubic<false>(g[k], v + 4 * k, samples));
        }
    }
    if (Filter)
        for (int32_t t = 0; t < n; ++t)
            for (int k = 0; k < G; ++k) _mm_store_ps(values[t][k], filter(g[k], _mm_load_ps(values[t][k])));
    for (int k = 0; k < G; ++k) {
        store(g[k], v + 4 * k);
        float *rows[4] = {v[4 * k].row, v[4 * k + 1].row, v[4 * k + 2].row, v[4 * k + 3].row};
        int32_t t = 0;
        for (; t + 4 <= n; t += 4) {
            __m128 f0 = _mm_load_ps(values[t][k]), f1 = _mm_load_ps(values[t + 1][k]);
            __m128 f2 = _mm_load_ps(values[t + 2][k]), f3 = _mm_load_ps(values[t + 3][k]);
            _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
            _mm_storeu_ps(rows[0] + t, f0);
            _mm_storeu_ps(rows[1] + t, f1);
            _mm_storeu_ps(rows[2] + t, f2);
            _mm_storeu_ps(rows[3] + t, f3);
        }
        kivlanes::rowsTail<G>(values, k, rows, t, n);
    }
}

// One layout's values, the voices in turn for each value.
void addMono(float *out, const float *const *rows, const float *gains, int32_t count, int32_t n) noexcept {
    int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 acc = _mm256_loadu_ps(out + k);
        for (int32_t v = 0; v < count; ++v)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(rows[v] + k), _mm256_set1_ps(gains[v])));
        _mm256_storeu_ps(out + k, acc);
    }
    for (int32_t v = 0; v < count; ++v) kivlanes::addMonoTail(out, rows[v], k, n, gains[v]);
}

void addInterleaved(float *out, const float *const *rows, const float *gainLeft, const float *gainRight,
                    int32_t count, int32_t n) noexcept {
    int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        float *o = out + 2 * k;
        __m256 acc0 = _mm256_loadu_ps(o), acc1 = _mm256_loadu_ps(o + 8);
        for (int32_t v = 0; v < count; ++v) {
            const __m256 s = _mm256_loadu_ps(rows[v] + k);
            const __m256 l = _mm256_mul_ps(s, _mm256_set1_ps(gainLeft[v]));
            const __m256 r = _mm256_mul_ps(s, _mm256_set1_ps(gainRight[v]));
            // l0 r0 l1 r1 | l4 r4 l5 r5 and l2 r2 l3 r3 | l6 r6 l7 r7
            const __m256 lo = _mm256_unpacklo_ps(l, r), hi = _mm256_unpackhi_ps(l, r);
            acc0 = _mm256_add_ps(acc0, _mm256_permute2f128_ps(lo, hi, 0x20));
            acc1 = _mm256_add_ps(acc1, _mm256_permute2f128_ps(lo, hi, 0x31));
        }
        _mm256_storeu_ps(o, acc0);
        _mm256_storeu_ps(o + 8, acc1);
    }
    for (int32_t v = 0; v < count; ++v) kivlanes::addInterleavedTail(out, rows[v], k, n, gainLeft[v], gainRight[v]);
}

} // namespace

extern "C" {

const kiv_lane_ops kiv_lane_ops_avx2 = {kivlanes::render<Avx2<KIV_INTERPOLATION_LINEAR>>,
                                        kivlanes::render<Avx2<KIV_INTERPOLATION_CUBIC>>,
                                        kivlanes::render<Avx2<KIV_INTERPOLATION_SINC>>,
                                        kivlanes::addLayout<addMono, addInterleaved>};

} // extern "C"
