// The lane kernels for CPUs with AVX-512 (F, VL, DQ): eight voices per
// register, position and filter in double (one zmm register per quantity),
// interpolation in float (one ymm register). Built without FMA and with
// contraction off, so every lane rounds exactly where the scalar frame loop
// rounds: one IEEE operation for each operation there, in the same order.
// The masks of AVX-512 take the place of the AVX2 blends and movemasks.
//
// A set of voices is handed over in groups of eight; a few voices left after
// the full groups may go to the AVX2 kernel's group of four instead
// (renderGroups says when).

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its uninitialized-use check takes for a slip in
// the code that inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <stdint.h>
#include <string.h>

#include "voice_lanes_x86.h"

using kivlanes::cubicOfPoints;
using kivlanes::pointsAt;

namespace {

using kiv_lane_render = void (*)(const float *, kiv_lane_voice *, int32_t, int32_t, bool);

// Eight voices' frame state in registers.
struct Group {
    __m512d pos, step, limit, length;
    __m512d a0, a1, b1, b2, z1, z2;
    __m256i loopEndLess1;
    __m256 loopFirst;
    // The cubic read's seam tests (the rest of the seam stays with the lane
    // voices, so that all of a group's state can live in registers).
    __m256i seamFrom, loopStartBefore;
    __mmask8 looped; // the lanes that have looped
};

inline __m512d lanes(const kiv_lane_voice *v, double kiv_lane_voice::*field) noexcept {
    alignas(64) double d[8];
    for (int l = 0; l < 8; ++l) d[l] = v[l].*field;
    return _mm512_load_pd(d);
}

inline __m256i lanes(const kiv_lane_voice *v, int32_t kiv_lane_voice::*field) noexcept {
    alignas(32) int32_t d[8];
    for (int l = 0; l < 8; ++l) d[l] = v[l].*field;
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(d));
}

inline void load(Group &g, const kiv_lane_voice *v) noexcept {
    g.pos = lanes(v, &kiv_lane_voice::position);
    g.step = lanes(v, &kiv_lane_voice::step);
    g.limit = lanes(v, &kiv_lane_voice::loopLimit);
    g.length = lanes(v, &kiv_lane_voice::loopLength);
    g.a0 = lanes(v, &kiv_lane_voice::a0);
    g.a1 = lanes(v, &kiv_lane_voice::a1);
    g.b1 = lanes(v, &kiv_lane_voice::b1);
    g.b2 = lanes(v, &kiv_lane_voice::b2);
    g.z1 = lanes(v, &kiv_lane_voice::z1);
    g.z2 = lanes(v, &kiv_lane_voice::z2);
    g.loopEndLess1 = lanes(v, &kiv_lane_voice::loopEndLess1);
    g.seamFrom = lanes(v, &kiv_lane_voice::seamFrom);
    g.loopStartBefore = lanes(v, &kiv_lane_voice::loopStartBefore);
    alignas(32) float first[8];
    unsigned looped = 0;
    for (int l = 0; l < 8; ++l) {
        first[l] = v[l].loopFirst;
        looped |= (v[l].looped != 0 ? 1u : 0u) << l;
    }
    g.loopFirst = _mm256_load_ps(first);
    g.looped = static_cast<__mmask8>(looped);
}

inline void store(const Group &g, kiv_lane_voice *v) noexcept {
    alignas(64) double pos[8], z1[8], z2[8];
    _mm512_store_pd(pos, g.pos);
    _mm512_store_pd(z1, g.z1);
    _mm512_store_pd(z2, g.z2);
    for (int l = 0; l < 8; ++l) {
        v[l].position = pos[l];
        v[l].z1 = z1[l];
        v[l].z2 = z2[l];
        v[l].looped = (g.looped >> l) & 1;
    }
}

// The step to the next frame; a lane that wraps has looped. A group whose
// lanes are all far from their seams for the block cannot wrap in it (a
// read could not reach the loop end), so it only steps.
template <bool Checked> __attribute__((always_inline)) inline void advance(Group &g) noexcept {
    g.pos = _mm512_add_pd(g.pos, g.step);
    if (!Checked) return;
    const __mmask8 wrap = _mm512_cmp_pd_mask(g.pos, g.limit, _CMP_GE_OQ);
    g.pos = _mm512_mask_sub_pd(g.pos, wrap, g.pos, g.length);
    g.looped = static_cast<__mmask8>(g.looped | wrap);
}

// The index and fraction of each lane's position.
__attribute__((always_inline)) inline __m256i indexOf(const Group &g, __m256 &a) noexcept {
    const __m256i i = _mm512_cvttpd_epi32(g.pos);
    a = _mm512_cvtpd_ps(_mm512_sub_pd(g.pos, _mm512_cvtepi32_pd(i)));
    return i;
}

// The interpolated sample of one frame of eight voices, and the step to the
// next frame: the scalar loop's steps, lane by lane. Each lane's two taps
// are neighbours: one 64-bit load per lane, then one shuffle parts the
// first taps from the second. (A gather of the eight pairs takes half as
// long again on the CPUs measured.)
__attribute__((always_inline)) inline __m256 tap(Group &g, const float *samples) noexcept {
    __m256 a;
    const __m256i i = indexOf(g, a);
    alignas(32) int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(at), i);
    long long pair[8];
    for (int l = 0; l < 8; ++l) memcpy(&pair[l], samples + at[l], sizeof pair[l]);
    const __m512i pairs = _mm512_set_epi64(pair[7], pair[6], pair[5], pair[4], pair[3], pair[2], pair[1], pair[0]);
    const __m512 parted = _mm512_castsi512_ps(
        _mm512_permutexvar_epi32(_mm512_set_epi32(15, 13, 11, 9, 7, 5, 3, 1, 14, 12, 10, 8, 6, 4, 2, 0), pairs));
    const __m256 first = _mm512_castps512_ps256(parted);
    // At the loop end the second tap is the loop's first sample.
    const __m256 second =
        _mm256_mask_blend_ps(_mm256_cmpgt_epi32_mask(i, g.loopEndLess1), _mm512_extractf32x8_ps(parted, 1), g.loopFirst);
    const __m256 s = _mm256_add_ps(_mm256_mul_ps(first, _mm256_sub_ps(_mm256_set1_ps(1.0f), a)), _mm256_mul_ps(second, a));
    advance<true>(g);
    return s;
}

// The lanes of a group whose read at i may take the seam.
__attribute__((always_inline)) inline __mmask8 nearSeam(const Group &g, __m256i i) noexcept {
    return static_cast<__mmask8>(_mm256_cmpgt_epi32_mask(i, g.seamFrom) |
                                 (g.looped & _mm256_cmpgt_epi32_mask(g.loopStartBefore, i)));
}

// The cubic read of one frame of eight voices, and the step to the next:
// each lane's four points in one load, turned point-major four lanes at a
// time (the first four voices in the low half); four gathers of eight take
// three quarters longer. Checked: some lane of the group may come near its
// seam in this block.
template <bool Checked>
__attribute__((always_inline)) inline __m256 tapCubic(Group &g, const kiv_lane_voice *v, const float *samples) noexcept {
    __m256 a;
    const __m256i i = indexOf(g, a);
    const float *p[8];
    const __mmask8 near = Checked ? nearSeam(g, i) : 0;
    if (near == 0) {
        // The eight addresses in one vector: samples + 4 (i - 1) bytes.
        const __m512i bytes =
            _mm512_slli_epi64(_mm512_cvtepi32_epi64(_mm256_sub_epi32(i, _mm256_set1_epi32(KIV_CUBIC_BEFORE))), 2);
        _mm512_storeu_si512(p, _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(reinterpret_cast<uintptr_t>(samples))),
                                                bytes));
    } else {
        alignas(32) int32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(at), i);
        for (int l = 0; l < 8; ++l)
            p[l] = pointsAt<KIV_CUBIC_BEFORE>(samples, v[l].seam, at[l], v[l].seamFrom, v[l].loopEndPlus1,
                                              v[l].loopStart, v[l].loopStartBefore, (g.looped >> l) & 1);
    }
    const __m256 s = cubicOfPoints(p, p + 4, a);
    advance<Checked>(g);
    return s;
}

// The sinc read of n frames of one voice into values[t][k][l]: the voice's
// position in scalar double arithmetic, the read in two sixteen-wide runs
// whose halves are then added as the scalar read adds its four runs of
// eight. A voice far from its seam for the block neither takes the seam
// nor wraps.
template <int G, bool Checked>
inline void sincFrames(const float *samples, kiv_lane_voice &v, float (*values)[G][8], int k, int l, int32_t n) noexcept {
    kivlanes::sincVoice<Checked>(samples, v, n, [&](int32_t t, const float *p, const kiv_sinc_phase &ph, float rest) {
        const __m512 r = _mm512_set1_ps(rest);
        __m512 prod[2];
        for (int j = 0; j < 2; ++j)
            prod[j] = _mm512_mul_ps(
                _mm512_add_ps(_mm512_loadu_ps(ph.value + 16 * j), _mm512_mul_ps(r, _mm512_loadu_ps(ph.delta + 16 * j))),
                _mm512_loadu_ps(p + 16 * j));
        const __m256 q01 = _mm256_add_ps(_mm512_castps512_ps256(prod[0]), _mm512_extractf32x8_ps(prod[0], 1));
        const __m256 q23 = _mm256_add_ps(_mm512_castps512_ps256(prod[1]), _mm512_extractf32x8_ps(prod[1], 1));
        values[t][k][l] = kivlanes::sum8(_mm256_add_ps(q01, q23));
    });
}

// One filter step of eight voices.
__attribute__((always_inline)) inline __m256 filter(Group &g, __m256 s) noexcept {
    const __m512d in = _mm512_cvtps_pd(s);
    const __m512d a0in = _mm512_mul_pd(g.a0, in);
    const __m512d out = _mm512_add_pd(a0in, g.z1);
    g.z1 = _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(g.a1, in), g.z2), _mm512_mul_pd(g.b1, out));
    g.z2 = _mm512_sub_pd(a0in, _mm512_mul_pd(g.b2, out));
    return _mm512_cvtpd_ps(out);
}

// Eight rows of eight values, turned.
__attribute__((always_inline)) inline void transpose8(__m256 r[8]) noexcept {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// n frames of G groups of eight voices, in two passes over the block as in
// the AVX2 kernel: all the interpolated samples first, then the filter over
// them, the G chains of a pass side by side. The values are kept
// frame-major, then turned voice-major, eight frames at a time, into the
// voices' rows.
template <int Kind> struct Avx512 {
    template <int G, bool Filter> static void run(const float *samples, kiv_lane_voice *v, int32_t n) noexcept;
};

template <int Kind>
template <int G, bool Filter>
void Avx512<Kind>::run(const float *samples, kiv_lane_voice *v, int32_t n) noexcept {
    alignas(32) float values[KIV_BLOCK_FRAMES][G][8];
    Group g[G];
    if (Kind == KIV_INTERPOLATION_SINC)
        kivlanes::sincLanes<8, G>(v, [&](auto checked, kiv_lane_voice &voice, int k, int l) {
            sincFrames<G, decltype(checked)::value>(samples, voice, values, k, l, n);
        });
    for (int k = 0; k < G; ++k) load(g[k], v + 8 * k);
    if (Kind == KIV_INTERPOLATION_LINEAR) {
        for (int32_t t = 0; t < n; ++t)
            for (int k = 0; k < G; ++k) _mm256_store_ps(values[t][k], tap(g[k], samples));
    } else if (Kind == KIV_INTERPOLATION_CUBIC) {
        bool checked[G];
        kivlanes::nearSeamGroups<8>(v, checked);
        for (int32_t t = 0; t < n; ++t)
            for (int k = 0; k < G; ++k)
                _mm256_store_ps(values[t][k], checked[k] ? tapCubic<true>(g[k], v + 8 * k, samples)
                                                         : tapCubic<false>(g[k], v + 8 * k, samples));
    }
    if (Filter)
        for (int32_t t = 0; t < n; ++t)
            for (int k = 0; k < G; ++k) _mm256_store_ps(values[t][k], filter(g[k], _mm256_load_ps(values[t][k])));
    for (int k = 0; k < G; ++k) {
        store(g[k], v + 8 * k);
        float *rows[8];
        for (int l = 0; l < 8; ++l) rows[l] = v[8 * k + l].row;
        int32_t t = 0;
        for (; t + 8 <= n; t += 8) {
            __m256 f[8];
            for (int j = 0; j < 8; ++j) f[j] = _mm256_load_ps(values[t + j][k]);
            transpose8(f);
            for (int l = 0; l < 8; ++l) _mm256_storeu_ps(rows[l] + t, f[l]);
        }
        kivlanes::rowsTail<G, 8>(values, k, rows, t, n);
    }
}

// The AVX2 kernel's render function for the same read.
template <int Kind> inline kiv_lane_render avx2Render() noexcept {
    return Kind == KIV_INTERPOLATION_CUBIC  ? kiv_lane_ops_avx2.renderCubic
           : Kind == KIV_INTERPOLATION_SINC ? kiv_lane_ops_avx2.renderSinc
                                            : kiv_lane_ops_avx2.render;
}

// count voices in groups of eight, two groups side by side: sixteen voices
// a pass, as in the AVX2 kernel. (Four groups run faster while the samples
// stay in the caches, but in a song, where each voice streams its own
// sample from memory, thirty-two streams at once take 15% longer.) One to
// four voices left after the full groups go to the AVX2 kernel's group of
// four where that pays: always for the cubic and sinc reads (a padded lane
// of the sinc costs a whole voice), for the linear read only without full
// groups, since a padded group running beside them costs less than a
// group of four running on its own.
template <int Kind, bool Filter>
void renderGroups(const float *samples, kiv_lane_voice *voices, int32_t count, int32_t n) noexcept {
    const int32_t rest = count % 8;
    if (rest > 0 && rest <= 4 && (Kind != KIV_INTERPOLATION_LINEAR || count < 8)) {
        avx2Render<Kind>()(samples, voices + (count - rest), rest, n, Filter);
        count -= rest;
    }
    kivlanes::inGroupsOf<8, 2>(voices, count, [&](kiv_lane_voice *v, int groups) {
        if (groups == 1)
            Avx512<Kind>::template run<1, Filter>(samples, v, n);
        else
            Avx512<Kind>::template run<2, Filter>(samples, v, n);
    });
}

template <int Kind>
void render(const float *samples, kiv_lane_voice *voices, int32_t count, int32_t n, bool filtered) noexcept {
    if (filtered)
        renderGroups<Kind, true>(samples, voices, count, n);
    else
        renderGroups<Kind, false>(samples, voices, count, n);
}

// One layout's values, the voices in turn for each value.
void addMono(float *out, const float *const *rows, const float *gains, int32_t count, int32_t n) noexcept {
    int32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m512 acc = _mm512_loadu_ps(out + k);
        for (int32_t v = 0; v < count; ++v)
            acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_loadu_ps(rows[v] + k), _mm512_set1_ps(gains[v])));
        _mm512_storeu_ps(out + k, acc);
    }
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
    // Left and right of frames 0..7 and of frames 8..15, each in frame order.
    const __m512i low = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i high = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
    int32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        float *o = out + 2 * k;
        __m512 acc0 = _mm512_loadu_ps(o), acc1 = _mm512_loadu_ps(o + 16);
        for (int32_t v = 0; v < count; ++v) {
            const __m512 s = _mm512_loadu_ps(rows[v] + k);
            const __m512 l = _mm512_mul_ps(s, _mm512_set1_ps(gainLeft[v]));
            const __m512 r = _mm512_mul_ps(s, _mm512_set1_ps(gainRight[v]));
            acc0 = _mm512_add_ps(acc0, _mm512_permutex2var_ps(l, low, r));
            acc1 = _mm512_add_ps(acc1, _mm512_permutex2var_ps(l, high, r));
        }
        _mm512_storeu_ps(o, acc0);
        _mm512_storeu_ps(o + 16, acc1);
    }
    for (int32_t v = 0; v < count; ++v) kivlanes::addInterleavedTail(out, rows[v], k, n, gainLeft[v], gainRight[v]);
}

} // namespace

extern "C" {

const kiv_lane_ops kiv_lane_ops_avx512 = {render<KIV_INTERPOLATION_LINEAR>, render<KIV_INTERPOLATION_CUBIC>,
                                          render<KIV_INTERPOLATION_SINC>,
                                          kivlanes::addLayout<addMono, addInterleaved>};

} // extern "C"
