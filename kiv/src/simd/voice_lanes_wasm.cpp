// The lane kernels for WebAssembly SIMD: four voices per group, position and
// filter in double (two voices per f64x2), interpolation in float (f32x4).
// Built with -msimd128 and contraction off; WebAssembly's arithmetic is
// IEEE-754 with round-to-nearest, and baseline SIMD has no fused multiply-add
// (only relaxed SIMD would, and the build does not ask for it), so every lane
// rounds exactly where the scalar frame loop rounds: one operation for each
// operation there, in the same order. The block is rendered in two passes,
// the interpolation and then the filter, with several groups side by side in
// each.
#include "voice_lanes_common.h"

#if defined(__wasm_simd128__)

#include <stdint.h>
#include <wasm_simd128.h>

namespace {

// Four voices' frame state: doubles as two halves (voices 0-1, 2-3).
struct Group {
    v128_t pos[2], step[2], limit[2], length[2];
    v128_t a0[2], a1[2], b1[2], b2[2], z1[2], z2[2];
    v128_t loopEndLess1[2]; // as doubles, like the positions
    v128_t loopFirst;    // f32x4
    // The cubic and sinc reads' seam, per lane as the lane voice has it.
    const float *seam[4];
    const kiv_sinc_phase *sinc[4];
    int32_t seamFrom[4], loopEndPlus1[4], loopStart[4], loopStartBefore[4];
    int looped; // bit l: lane l has looped
};

#define KIV_HALF(field, h) wasm_f64x2_make(v[2 * (h)].field, v[2 * (h) + 1].field)

inline void load(Group &g, const kiv_lane_voice *v) noexcept {
    for (int h = 0; h < 2; ++h) {
        g.pos[h] = KIV_HALF(position, h);
        g.step[h] = KIV_HALF(step, h);
        g.limit[h] = KIV_HALF(loopLimit, h);
        g.length[h] = KIV_HALF(loopLength, h);
        g.a0[h] = KIV_HALF(a0, h);
        g.a1[h] = KIV_HALF(a1, h);
        g.b1[h] = KIV_HALF(b1, h);
        g.b2[h] = KIV_HALF(b2, h);
        g.z1[h] = KIV_HALF(z1, h);
        g.z2[h] = KIV_HALF(z2, h);
        g.loopEndLess1[h] = KIV_HALF(loopEndLess1, h);
    }
    g.loopFirst = wasm_f32x4_make(v[0].loopFirst, v[1].loopFirst, v[2].loopFirst, v[3].loopFirst);
    g.looped = 0;
    for (int l = 0; l < 4; ++l) {
        g.seam[l] = v[l].seam;
        g.sinc[l] = v[l].sinc;
        g.seamFrom[l] = v[l].seamFrom;
        g.loopEndPlus1[l] = v[l].loopEndPlus1;
        g.loopStart[l] = v[l].loopStart;
        g.loopStartBefore[l] = v[l].loopStartBefore;
        g.looped |= (v[l].looped != 0) << l;
    }
}

#undef KIV_HALF

inline void store(const Group &g, kiv_lane_voice *v) noexcept {
    for (int h = 0; h < 2; ++h) {
        v[2 * h].position = wasm_f64x2_extract_lane(g.pos[h], 0);
        v[2 * h + 1].position = wasm_f64x2_extract_lane(g.pos[h], 1);
        v[2 * h].z1 = wasm_f64x2_extract_lane(g.z1[h], 0);
        v[2 * h + 1].z1 = wasm_f64x2_extract_lane(g.z1[h], 1);
        v[2 * h].z2 = wasm_f64x2_extract_lane(g.z2[h], 0);
        v[2 * h + 1].z2 = wasm_f64x2_extract_lane(g.z2[h], 1);
    }
    for (int l = 0; l < 4; ++l) v[l].looped = (g.looped >> l) & 1;
}

// Two f64x2 halves narrowed to one f32x4, each lane rounded to nearest.
inline v128_t narrow(v128_t lo, v128_t hi) noexcept {
    return wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(lo), wasm_f32x4_demote_f64x2_zero(hi), 0, 1, 4, 5);
}

// Four vectors of four lanes turned round: lane l of vector k becomes lane k
// of vector l.
__attribute__((always_inline)) inline void transpose(v128_t x[4]) noexcept {
    const v128_t t0 = wasm_i32x4_shuffle(x[0], x[1], 0, 4, 1, 5), t1 = wasm_i32x4_shuffle(x[0], x[1], 2, 6, 3, 7);
    const v128_t t2 = wasm_i32x4_shuffle(x[2], x[3], 0, 4, 1, 5), t3 = wasm_i32x4_shuffle(x[2], x[3], 2, 6, 3, 7);
    x[0] = wasm_i32x4_shuffle(t0, t2, 0, 1, 4, 5);
    x[1] = wasm_i32x4_shuffle(t0, t2, 2, 3, 6, 7);
    x[2] = wasm_i32x4_shuffle(t1, t3, 0, 1, 4, 5);
    x[3] = wasm_i32x4_shuffle(t1, t3, 2, 3, 6, 7);
}

// Where lane l's points of a read at index i start (kivlanes::pointsAt).
// Checked: some lane of the group may come near its seam in this block;
// otherwise every read lies in the samples.
template <int Before, bool Checked>
__attribute__((always_inline)) inline const float *pointsAt(const Group &g, const float *samples, int l,
                                                            int32_t i) noexcept {
    if (!Checked) return samples + (i - Before);
    return kivlanes::pointsAt<Before>(samples, g.seam[l], i, g.seamFrom[l], g.loopEndPlus1[l], g.loopStart[l],
                                      g.loopStartBefore[l], ((g.looped >> l) & 1) != 0);
}

// The index and fraction of each of the four positions, as the scalar loop
// forms them: the integer part truncated as its conversion to int truncates
// (positions are below 2^31 and not negative), and the difference to it
// rounded to float.
__attribute__((always_inline)) inline v128_t indices(const Group &g, int32_t at[4]) noexcept {
    const v128_t w0 = wasm_f64x2_trunc(g.pos[0]);
    const v128_t w1 = wasm_f64x2_trunc(g.pos[1]);
    at[0] = static_cast<int32_t>(wasm_f64x2_extract_lane(w0, 0));
    at[1] = static_cast<int32_t>(wasm_f64x2_extract_lane(w0, 1));
    at[2] = static_cast<int32_t>(wasm_f64x2_extract_lane(w1, 0));
    at[3] = static_cast<int32_t>(wasm_f64x2_extract_lane(w1, 1));
    return narrow(wasm_f64x2_sub(g.pos[0], w0), wasm_f64x2_sub(g.pos[1], w1));
}

// The step to the next frame: each lane's wrap at its loop end is noted in
// its bit of looped, which the cubic and sinc reads go on to read around the
// loop start by, and which the voice keeps for its next block whatever its
// read. A group whose lanes are all far from their seams for the block
// cannot wrap in it, so it only steps.
template <bool Checked>
__attribute__((always_inline)) inline void advance(Group &g) noexcept {
    for (int h = 0; h < 2; ++h) {
        if (!Checked) {
            g.pos[h] = wasm_f64x2_add(g.pos[h], g.step[h]);
            continue;
        }
        g.pos[h] = wasm_f64x2_add(g.pos[h], g.step[h]);
        const v128_t wrap = wasm_f64x2_ge(g.pos[h], g.limit[h]);
        g.pos[h] = wasm_v128_bitselect(wasm_f64x2_sub(g.pos[h], g.length[h]), g.pos[h], wrap);
        g.looped |= static_cast<int>(wasm_i64x2_bitmask(wrap)) << (2 * h);
    }
}

inline v128_t add4(v128_t a, v128_t b) { return wasm_f32x4_add(a, b); }
inline v128_t sub4(v128_t a, v128_t b) { return wasm_f32x4_sub(a, b); }
inline v128_t mul4(v128_t a, v128_t b) { return wasm_f32x4_mul(a, b); }
inline v128_t set4(float x) { return wasm_f32x4_splat(x); }

// The cubic read of one frame of four voices, and the step to the next:
// each lane's four points in one load, turned point-major.
template <bool Checked>
__attribute__((always_inline)) inline v128_t tapCubic(Group &g, const float *samples) noexcept {
    int32_t at[4];
    const v128_t a = indices(g, at);
    v128_t x[4];
    for (int l = 0; l < 4; ++l) x[l] = wasm_v128_load(pointsAt<KIV_CUBIC_BEFORE, Checked>(g, samples, l, at[l]));
    transpose(x);
    const v128_t s = kivlanes::cubicCurve<v128_t, add4, sub4, mul4, set4>(x[0], x[1], x[2], x[3], a);
    advance<Checked>(g);
    return s;
}

// The sinc read of one frame of four voices, and the step to the next. Each
// lane's 32 products come as eight runs of four, run j holding points
// 4j .. 4j + 3; the scalar read's sums over points l, 8 + l, 16 + l and 24 + l
// are then runs 0, 2, 4, 6 for l = 0 .. 3 and runs 1, 3, 5, 7 for l = 4 .. 7,
// and the sum of the two halves is r[0..3]. The last two sums run across the
// lanes, with the four voices' r turned round.
template <bool Checked>
__attribute__((always_inline)) inline v128_t tapSinc(Group &g, const float *samples) noexcept {
    int32_t at[4];
    const v128_t a = indices(g, at);
    // The phase and what remains of it, as kiv_sinc_phase_of forms them; a
    // fraction that rounds up to 1 takes the table's last phase, as there.
    const v128_t x = wasm_f32x4_mul(a, wasm_f32x4_splat(static_cast<float>(KIV_SINC_PHASES)));
    const v128_t phase = wasm_i32x4_trunc_sat_f32x4(x);
    const v128_t rest = wasm_f32x4_sub(x, wasm_f32x4_convert_i32x4(phase));
    const int32_t phases[4] = {wasm_i32x4_extract_lane(phase, 0), wasm_i32x4_extract_lane(phase, 1),
                               wasm_i32x4_extract_lane(phase, 2), wasm_i32x4_extract_lane(phase, 3)};
    const float rests[4] = {wasm_f32x4_extract_lane(rest, 0), wasm_f32x4_extract_lane(rest, 1),
                            wasm_f32x4_extract_lane(rest, 2), wasm_f32x4_extract_lane(rest, 3)};
    v128_t r[4];
    for (int l = 0; l < 4; ++l) {
        const float *p = pointsAt<KIV_SINC_BEFORE, Checked>(g, samples, l, at[l]);
        const kiv_sinc_phase &ph = g.sinc[l][phases[l]];
        const v128_t rl = wasm_f32x4_splat(rests[l]);
        v128_t prod[8];
        for (int j = 0; j < 8; ++j)
            prod[j] = wasm_f32x4_mul(
                wasm_f32x4_add(wasm_v128_load(ph.value + 4 * j), wasm_f32x4_mul(rl, wasm_v128_load(ph.delta + 4 * j))),
                wasm_v128_load(p + 4 * j));
        const v128_t qLow = wasm_f32x4_add(wasm_f32x4_add(prod[0], prod[2]), wasm_f32x4_add(prod[4], prod[6]));
        const v128_t qHigh = wasm_f32x4_add(wasm_f32x4_add(prod[1], prod[3]), wasm_f32x4_add(prod[5], prod[7]));
        r[l] = wasm_f32x4_add(qLow, qHigh);
    }
    transpose(r);
    const v128_t s = wasm_f32x4_add(wasm_f32x4_add(r[0], r[2]), wasm_f32x4_add(r[1], r[3]));
    advance<Checked>(g);
    return s;
}

// The interpolated sample of one frame of four voices, and the step to the
// next frame: the scalar loop's steps, lane by lane. The linear read takes
// no seam, but its step is the checked one all the same, so that a voice
// that wraps here is marked looped for the reads of its later blocks.
__attribute__((always_inline)) inline v128_t tap(Group &g, const float *samples) noexcept {
    // The integer part of each position, truncated as the scalar loop's
    // conversion to int truncates (positions are below 2^31 and not
    // negative); the fraction is the same difference the scalar loop forms.
    const v128_t w0 = wasm_f64x2_trunc(g.pos[0]);
    const v128_t w1 = wasm_f64x2_trunc(g.pos[1]);
    const v128_t a = narrow(wasm_f64x2_sub(g.pos[0], w0), wasm_f64x2_sub(g.pos[1], w1));
    const int32_t at0 = static_cast<int32_t>(wasm_f64x2_extract_lane(w0, 0));
    const int32_t at1 = static_cast<int32_t>(wasm_f64x2_extract_lane(w0, 1));
    const int32_t at2 = static_cast<int32_t>(wasm_f64x2_extract_lane(w1, 0));
    const int32_t at3 = static_cast<int32_t>(wasm_f64x2_extract_lane(w1, 1));
    // Each lane's two taps are neighbours: one 64-bit load per lane.
    const v128_t p01 = wasm_v128_load64_lane(samples + at1, wasm_v128_load64_zero(samples + at0), 1);
    const v128_t p23 = wasm_v128_load64_lane(samples + at3, wasm_v128_load64_zero(samples + at2), 1);
    const v128_t first = wasm_i32x4_shuffle(p01, p23, 0, 2, 4, 6);
    v128_t second = wasm_i32x4_shuffle(p01, p23, 1, 3, 5, 7);
    // The index passes loopEnd - 1 exactly when its value as a double does;
    // the two 64-bit masks narrow to four 32-bit ones.
    const v128_t past = wasm_i32x4_shuffle(wasm_f64x2_gt(w0, g.loopEndLess1[0]), wasm_f64x2_gt(w1, g.loopEndLess1[1]),
                                           0, 2, 4, 6);
    // At the loop end the second tap is the loop's first sample.
    second = wasm_v128_bitselect(g.loopFirst, second, past);
    const v128_t s =
        wasm_f32x4_add(wasm_f32x4_mul(first, wasm_f32x4_sub(wasm_f32x4_splat(1.0f), a)), wasm_f32x4_mul(second, a));
    advance<true>(g);
    return s;
}

// One filter step of four voices.
__attribute__((always_inline)) inline v128_t filter(Group &g, v128_t s) noexcept {
    v128_t out[2];
    for (int h = 0; h < 2; ++h) {
        const v128_t in = wasm_f64x2_promote_low_f32x4(h == 0 ? s : wasm_i32x4_shuffle(s, s, 2, 3, 2, 3));
        const v128_t a0in = wasm_f64x2_mul(g.a0[h], in);
        out[h] = wasm_f64x2_add(a0in, g.z1[h]);
        g.z1[h] = wasm_f64x2_sub(wasm_f64x2_add(wasm_f64x2_mul(g.a1[h], in), g.z2[h]), wasm_f64x2_mul(g.b1[h], out[h]));
        g.z2[h] = wasm_f64x2_sub(a0in, wasm_f64x2_mul(g.b2[h], out[h]));
    }
    return narrow(out[0], out[1]);
}

// n frames of G groups of four voices, in two passes over the block: all the
// interpolated samples first, then the filter over them. Each pass carries
// one short chain from frame to frame (the position, the filter state), and
// the G chains of a pass run side by side. The values are kept frame-major,
// then turned voice-major, four frames at a time, into the voices' rows.
template <int Kind> struct Wasm {
    template <int G, bool Filter>
    static void run(const float *samples, kiv_lane_voice *v, int32_t n) noexcept;
};

template <int Kind>
template <int G, bool Filter>
void Wasm<Kind>::run(const float *samples, kiv_lane_voice *v, int32_t n) noexcept {
    alignas(16) float values[KIV_BLOCK_FRAMES][G][4];
    Group g[G];
    // Groups far from their seams for the whole block skip the tests.
    bool checked[G];
    kivlanes::nearSeamGroups<4>(v, checked);
    for (int k = 0; k < G; ++k) load(g[k], v + 4 * k);
    for (int32_t t = 0; t < n; ++t)
        for (int k = 0; k < G; ++k) {
            v128_t s;
            if (Kind == KIV_INTERPOLATION_CUBIC)
                s = checked[k] ? tapCubic<true>(g[k], samples) : tapCubic<false>(g[k], samples);
            else if (Kind == KIV_INTERPOLATION_SINC)
                s = checked[k] ? tapSinc<true>(g[k], samples) : tapSinc<false>(g[k], samples);
            else
                s = tap(g[k], samples);
            wasm_v128_store(values[t][k], s);
        }
    if (Filter)
        for (int32_t t = 0; t < n; ++t)
            for (int k = 0; k < G; ++k) wasm_v128_store(values[t][k], filter(g[k], wasm_v128_load(values[t][k])));
    for (int k = 0; k < G; ++k) {
        store(g[k], v + 4 * k);
        float *rows[4] = {v[4 * k].row, v[4 * k + 1].row, v[4 * k + 2].row, v[4 * k + 3].row};
        int32_t t = 0;
        for (; t + 4 <= n; t += 4) {
            const v128_t f0 = wasm_v128_load(values[t][k]), f1 = wasm_v128_load(values[t + 1][k]);
            const v128_t f2 = wasm_v128_load(values[t + 2][k]), f3 = wasm_v128_load(values[t + 3][k]);
            const v128_t t0 = wasm_i32x4_shuffle(f0, f1, 0, 4, 1, 5), t1 = wasm_i32x4_shuffle(f0, f1, 2, 6, 3, 7);
            const v128_t t2 = wasm_i32x4_shuffle(f2, f3, 0, 4, 1, 5), t3 = wasm_i32x4_shuffle(f2, f3, 2, 6, 3, 7);
            wasm_v128_store(rows[0] + t, wasm_i32x4_shuffle(t0, t2, 0, 1, 4, 5));
            wasm_v128_store(rows[1] + t, wasm_i32x4_shuffle(t0, t2, 2, 3, 6, 7));
            wasm_v128_store(rows[2] + t, wasm_i32x4_shuffle(t1, t3, 0, 1, 4, 5));
            wasm_v128_store(rows[3] + t, wasm_i32x4_shuffle(t1, t3, 2, 3, 6, 7));
        }
        kivlanes::rowsTail<G>(values, k, rows, t, n);
    }
}

void addMono(float *out, const float *row, int32_t n, float gain) noexcept {
    const v128_t g = wasm_f32x4_splat(gain);
    int32_t k = 0;
    for (; k + 4 <= n; k += 4)
        wasm_v128_store(out + k, wasm_f32x4_add(wasm_v128_load(out + k), wasm_f32x4_mul(wasm_v128_load(row + k), g)));
    kivlanes::addMonoTail(out, row, k, n, gain);
}

void addInterleaved(float *out, const float *row, int32_t n, float gainLeft, float gainRight) noexcept {
    const v128_t gl = wasm_f32x4_splat(gainLeft), gr = wasm_f32x4_splat(gainRight);
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const v128_t s = wasm_v128_load(row + k);
        const v128_t l = wasm_f32x4_mul(s, gl), r = wasm_f32x4_mul(s, gr);
        float *o = out + 2 * k;
        wasm_v128_store(o, wasm_f32x4_add(wasm_v128_load(o), wasm_i32x4_shuffle(l, r, 0, 4, 1, 5)));
        wasm_v128_store(o + 4, wasm_f32x4_add(wasm_v128_load(o + 4), wasm_i32x4_shuffle(l, r, 2, 6, 3, 7)));
    }
    kivlanes::addInterleavedTail(out, row, k, n, gainLeft, gainRight);
}

} // namespace

extern "C" {

const kiv_lane_ops kiv_lane_ops_wasm = {
    kivlanes::render<Wasm<KIV_INTERPOLATION_LINEAR>>, kivlanes::render<Wasm<KIV_INTERPOLATION_CUBIC>>,
    kivlanes::render<Wasm<KIV_INTERPOLATION_SINC>>,
    kivlanes::addLayout<kivlanes::addMonoEach<addMono>, kivlanes::addInterleavedEach<addInterleaved>>};

} // extern "C"

#endif // __wasm_simd128__
