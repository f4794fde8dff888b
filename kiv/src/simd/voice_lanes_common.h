// What the lane kernels of every instruction set share: handing the voices
// to the kernel in groups of four, the render and add entry points, and the
// plain loops for the frames left over after the vector loops.
#ifndef KIV_VOICE_LANES_COMMON_H
#define KIV_VOICE_LANES_COMMON_H

#include "voice/voice_lanes.h"

#include <stdint.h>

// Each kernel file is compiled for its own instruction set, so everything
// here has internal linkage: no definition built with one file's flags can
// stand in for another's.
namespace kivlanes {
namespace {

// Hands count voices to run(voices, groups) in calls of at most MaxGroups
// groups of four. The last voices fill their groups up with copies of the
// first of them, which read where it reads and write to a row of their own.
template <int MaxGroups, typename Run>
inline void inGroups(kiv_lane_voice *voices, int32_t count, Run &&run) noexcept {
    int32_t v = 0;
    for (; v + 4 * MaxGroups <= count; v += 4 * MaxGroups) run(voices + v, MaxGroups);
    const int32_t rest = count - v;
    if (rest == 0) return;
    alignas(32) float spare[KIV_BLOCK_FRAMES];
    kiv_lane_voice padded[4 * MaxGroups];
    const int32_t width = (rest + 3) / 4 * 4;
    for (int32_t l = 0; l < width; ++l) {
        padded[l] = voices[v + (l < rest ? l : 0)];
        if (l >= rest) padded[l].row = spare;
    }
    run(padded, width / 4);
    for (int32_t l = 0; l < rest; ++l) voices[v + l] = padded[l];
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
// rows of one group's four voices.
template <int G>
inline void rowsTail(float (*values)[G][4], int k, float *const rows[4], int32_t from, int32_t n) noexcept {
    for (int32_t t = from; t < n; ++t)
        for (int l = 0; l < 4; ++l) rows[l][t] = values[t][k][l];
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
