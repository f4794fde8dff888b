// The lane kernels for WebAssembly SIMD: four voices per group, position and
// filter in double (two voices per f64x2), interpolation in float (f32x4).
// Built with -msimd128 and contraction off; WebAssembly's arithmetic is
// IEEE-754 with round-to-nearest, so every lane rounds exactly where the
// scalar frame loop rounds: one operation for each operation there, in the
// same order. The block is rendered in two passes, the interpolation and then
// the filter, with several groups side by side in each.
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
}

// Two f64x2 halves narrowed to one f32x4, each lane rounded to nearest.
inline v128_t narrow(v128_t lo, v128_t hi) noexcept {
    return wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(lo), wasm_f32x4_demote_f64x2_zero(hi), 0, 1, 4, 5);
}

// The interpolated sample of one frame of four voices, and the step to the
// next frame: the scalar loop's steps, lane by lane.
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
    for (int h = 0; h < 2; ++h) {
        g.pos[h] = wasm_f64x2_add(g.pos[h], g.step[h]);
        const v128_t wrap = wasm_f64x2_ge(g.pos[h], g.limit[h]);
        g.pos[h] = wasm_v128_bitselect(wasm_f64x2_sub(g.pos[h], g.length[h]), g.pos[h], wrap);
    }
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
struct Wasm {
    template <int G, bool Filter>
    static void run(const float *samples, kiv_lane_voice *v, int32_t n) noexcept;
};

template <int G, bool Filter>
void Wasm::run(const float *samples, kiv_lane_voice *v, int32_t n) noexcept {
    alignas(16) float values[KIV_BLOCK_FRAMES][G][4];
    Group g[G];
    for (int k = 0; k < G; ++k) load(g[k], v + 4 * k);
    for (int32_t t = 0; t < n; ++t)
        for (int k = 0; k < G; ++k) wasm_v128_store(values[t][k], tap(g[k], samples));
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
    kivlanes::render<Wasm>,
    kivlanes::addLayout<kivlanes::addMonoEach<addMono>, kivlanes::addInterleavedEach<addInterleaved>>};

} // extern "C"

#endif // __wasm_simd128__
