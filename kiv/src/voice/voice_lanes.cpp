// Which lane operations the voice renderer uses: chosen once from what the
// CPU reports (AVX-512, else AVX2), with the scalar loop everywhere else.
#include "voice/voice_lanes.h"

#include <atomic>

namespace {

std::atomic<int> cap{KIV_LANES_BEST};
// 0 until the first call has asked the CPU, then 1 + the best level it runs:
// KIV_LANES_BEST (AVX-512 or WebAssembly SIMD), KIV_LANES_AVX2 or
// KIV_LANES_SCALAR. Two threads asking at once both find the same answer.
std::atomic<int> detected{0};

int cpuLevel() noexcept {
#if defined(__wasm_simd128__)
    return KIV_LANES_BEST; // an engine that has compiled the module runs all of its instructions
#elif defined(KIV_HAVE_AVX2_LANES)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return KIV_LANES_SCALAR;
#if defined(KIV_HAVE_AVX512_LANES)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        return KIV_LANES_BEST;
#endif
    return KIV_LANES_AVX2;
#else
    return KIV_LANES_SCALAR;
#endif
}

int detectedLevel() noexcept {
    int state = detected.load(std::memory_order_relaxed);
    if (state == 0) {
        state = 1 + cpuLevel();
        detected.store(state, std::memory_order_relaxed);
    }
    return state - 1;
}

} // namespace

extern "C" {

const kiv_lane_ops *kiv_voice_lanes(void) noexcept {
    const int cpu = detectedLevel(), forced = cap.load(std::memory_order_relaxed);
    const int level = cpu > forced ? cpu : forced;
#if defined(__wasm_simd128__)
    if (level <= KIV_LANES_AVX2) return &kiv_lane_ops_wasm;
#else
#if defined(KIV_HAVE_AVX512_LANES)
    if (level == KIV_LANES_BEST) return &kiv_lane_ops_avx512;
#endif
#if defined(KIV_HAVE_AVX2_LANES)
    if (level <= KIV_LANES_AVX2) return &kiv_lane_ops_avx2;
#endif
#endif
    (void)level; // a build without lanes has only the scalar loop
    return nullptr;
}

void kiv_voice_lanes_force(kiv_lane_level level) noexcept {
    cap.store(level == KIV_LANES_AVX2 || level == KIV_LANES_SCALAR ? level : KIV_LANES_BEST, std::memory_order_relaxed);
}

void kiv_voice_lanes_force_scalar(bool scalar) noexcept { kiv_voice_lanes_force(scalar ? KIV_LANES_SCALAR : KIV_LANES_BEST); }

bool kiv_voice_lanes_have_avx512(void) noexcept {
#if defined(KIV_HAVE_AVX512_LANES)
    return detectedLevel() == KIV_LANES_BEST;
#else
    return false;
#endif
}

} // extern "C"
