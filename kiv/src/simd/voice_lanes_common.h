// What the lane kernels of every instruction set share: handing the voices
// to the kernel in groups of four (or eight), the render and add entry
// points, and the plain loops for the frames left over after the vector loops.
#ifndef KIV_VOICE_LANES_COMMON_H
#define KIV_VOICE_LANES_COMMON_H

#include "voice/voice_lanes.h"

#include <stdint.h>

#include <type_traits>

// Each kernel file is compiled for its own instruction set, so everything
// here has internal linkage: no definition built with one file's flags can
// stand in for another's.
namespace kivlanes {
namespace {

// Hands count voices to run(voices, groups) in calls of at most MaxGroups
// groups of Width. The last voices fill their groups up with copies of the
// first of them, which read where it reads and write to a row of their own.
template <int Width, int MaxGroups, typename Run>
inline void inGroupsOf(kiv_lane_voice *voices, int32_t count, Run &&run) noexcept {
    int32_t v = 0;
    for (; v + Width * MaxGroups <= count; v += Width * MaxGroups) run(voices + v, MaxGroups);
    const int32_t rest = count - v;
    if (rest == 0) return;
    alignas(64) float spare[KIV_BLOCK_FRAMES];
    kiv_lane_voice padded[Width * MaxGroups];
    const int32_t width = (rest + Width - 1) / Width * Width;
    for (int32_t l = 0; l < width; ++l) {
        padded[l] = voices[v + (l < rest ? l : 0)];
        if (l >= rest) padded[l].row = spare;
    }
    run(padded, width / Width);
    for (int32_t l = 0; l < rest; ++l) voices[v + l] = padded[l];
}

// The same in groups of four.
template <int MaxGroups, typename Run>
inline void inGroups(kiv_lane_voice *voices, int32_t count, Run &&run) noexcept {
    inGroupsOf<4, MaxGroups>(voices, count, static_cast<Run &&>(run));
}

// The kernel's render function: count voices through Kernel::run<G, Filter>,
// which renders n frames of G groups of four voices, filtered or not.
template <typename Kernel, bool Filter>
inline void renderGroups(const float *samples, kiv_lane_voice *voices, int32_t count, int32_t n) noexcept {
    inGroups<4>(voices, count, [&](kiv_lane_voice *v, int groups) {
        switch (groups) {
        case 1: Kernel::template run<1, Filter>(samples, v, n); break;
        case 2: Kernel::template run<2, Filter>(samples, v, n); break;
        case 3: Kernel::template run<3, Filter>(samples, v, n); break;
        default: Kernel::template run<4, Filter>(samples, v, n); break;
        }
    });
}

template <typename Kernel>
inline void render(const float *samples, kiv_lane_voice *voices, int32_t count, int32_t n, bool filtered) noexcept {
    if (filtered)
        renderGroups<Kernel, true>(samples, voices, count, n);
    else
        renderGroups<Kernel, false>(samples, voices, count, n);
}

// The kernel's add function from its two layouts' adds over count voices;
// the separate layout is the mono add on each half.
template <void (*AddMono)(float *, const float *const *, const float *, int32_t, int32_t),
          void (*AddInterleaved)(float *, const float *const *, const float *, const float *, int32_t, int32_t)>
inline void addLayout(int mode, float *left, float *right, const float *const *rows, const float *gainLeft,
                      const float *gainRight, int32_t count, int32_t n) noexcept {
    if (mode == KIV_STEREO_INTERLEAVED) {
        AddInterleaved(left, rows, gainLeft, gainRight, count, n);
    } else {
        AddMono(left, rows, gainLeft, count, n);
        if (mode == KIV_STEREO_SEPARATE) AddMono(right, rows, gainRight, count, n);
    }
}

// The same from adds of one voice's row, voice after voice over the block:
// each value still gets the voices in turn.
template <void (*AddMono)(float *, const float *, int32_t, float)>
inline void addMonoEach(float *out, const float *const *rows, const float *gains, int32_t count, int32_t n) noexcept {
    for (int32_t v = 0; v < count; ++v) AddMono(out, rows[v], n, gains[v]);
}
template <void (*AddInterleaved)(float *, const float *, int32_t, float, float)>
inline void addInterleavedEach(float *out, const float *const *rows, const float *gainLeft, const float *gainRight,
                               int32_t count, int32_t n) noexcept {
    for (int32_t v = 0; v < count; ++v) AddInterleaved(out, rows[v], n, gainLeft[v], gainRight[v]);
}

// Frames from..n of a block kept frame-major (values[t][group][lane]) into the
// rows of one group's W voices.
template <int G, int W = 4>
inline void rowsTail(float (*values)[G][W], int k, float *const rows[W], int32_t from, int32_t n) noexcept {
    for (int32_t t = from; t < n; ++t)
        for (int l = 0; l < W; ++l) rows[l][t] = values[t][k][l];
}

// Where the points of a read at index i start, `before` points ahead of
// it: in the loop's seam near the loop end and, once looped, near the loop
// start; in the samples everywhere else.
template <int Before>
__attribute__((always_inline)) inline const float *pointsAt(const float *samples, const float *seam, int32_t i,
                                                            int32_t seamFrom, int32_t loopEndPlus1, int32_t loopStart,
                                                            int32_t loopStartBefore, bool looped) noexcept {
    if (i > seamFrom) return seam + (KIV_SEAM_HALF - Before) + (i - loopEndPlus1);
    if (looped && i < loopStartBefore) return seam + (KIV_SEAM_HALF - Before) + (i - loopStart);
    return samples + (i - Before);
}

// The cubic through points x0..x3 at fraction a, for any number of lanes:
// the scalar read's operations in its order.
template <typename V, V (*Add)(V, V), V (*Sub)(V, V), V (*Mul)(V, V), V (*Set1)(float)>
__attribute__((always_inline)) inline V cubicCurve(V x0, V x1, V x2, V x3, V a) noexcept {
    const V below = Sub(a, Set1(1.0f)), twoBelow = Sub(a, Set1(2.0f)), above = Add(a, Set1(1.0f));
    const V t = Mul(a, below), u = Mul(above, twoBelow);
    const V c0 = Mul(Mul(t, twoBelow), Set1(-(1.0f / 6.0f)));
    const V c1 = Mul(Mul(u, below), Set1(0.5f));
    const V c2 = Mul(Mul(u, a), Set1(-0.5f));
    const V c3 = Mul(Mul(t, above), Set1(1.0f / 6.0f));
    return Add(Add(Add(Mul(x0, c0), Mul(x1, c1)), Mul(x2, c2)), Mul(x3, c3));
}

// Whether any lane of each of G groups of W voices may come near its seam
// in the block; groups far from it skip the test.
template <int W, int G> inline void nearSeamGroups(const kiv_lane_voice *v, bool (&checked)[G]) noexcept {
    for (int k = 0; k < G; ++k) {
        checked[k] = false;
        for (int l = 0; l < W; ++l) checked[k] = checked[k] || v[W * k + l].nearSeam != 0;
    }
}

// The sinc reads of G groups of W voices, voice by voice: frames(checked,
// voice, k, l) with checked a std::true_type where the voice may come near
// its seam, a std::false_type where it cannot.
template <int W, int G, typename Frames> inline void sincLanes(kiv_lane_voice *v, Frames &&frames) noexcept {
    for (int k = 0; k < G; ++k)
        for (int l = 0; l < W; ++l) {
            if (v[W * k + l].nearSeam)
                frames(std::true_type{}, v[W * k + l], k, l);
            else
                frames(std::false_type{}, v[W * k + l], k, l);
        }
}

// The sinc read of n frames of one voice: its position in scalar double
// arithmetic, as the scalar loop steps it, and read(t, p, phase, rest) for
// the value of frame t from the points at p. A voice far from its seam for
// the block (not Checked) neither takes the seam nor wraps.
template <bool Checked, typename Read>
__attribute__((always_inline)) inline void sincVoice(const float *samples, kiv_lane_voice &v, int32_t n,
                                                     Read &&read) noexcept {
    double pos = v.position;
    const double step = v.step, limit = v.loopLimit, length = v.loopLength;
    bool looped = v.looped != 0;
    for (int32_t t = 0; t < n; ++t) {
        const int32_t i = static_cast<int32_t>(pos);
        const float a = static_cast<float>(pos - static_cast<double>(i));
        const float *p = Checked ? pointsAt<KIV_SINC_BEFORE>(samples, v.seam, i, v.seamFrom, v.loopEndPlus1,
                                                             v.loopStart, v.loopStartBefore, looped)
                                 : samples + (i - KIV_SINC_BEFORE);
        float rest;
        const kiv_sinc_phase &ph = v.sinc[kiv_sinc_phase_of(a, &rest)];
        read(t, p, ph, rest);
        pos = pos + step;
        if (Checked && pos >= limit) {
            pos = pos - length;
            looped = true;
        }
    }
    v.position = pos;
    v.looped = looped;
}

// out[k] += row[k] x gain for frames from..n, the scalar loop's operations.
inline void addMonoTail(float *out, const float *row, int32_t from, int32_t n, float gain) noexcept {
    for (int32_t k = from; k < n; ++k) out[k] += row[k] * gain;
}

inline void addInterleavedTail(float *out, const float *row, int32_t from, int32_t n, float gainLeft,
                               float gainRight) noexcept {
    for (int32_t k = from; k < n; ++k) {
        out[2 * k] += row[k] * gainLeft;
        out[2 * k + 1] += row[k] * gainRight;
    }
}

} // namespace
} // namespace kivlanes

#endif // KIV_VOICE_LANES_COMMON_H
