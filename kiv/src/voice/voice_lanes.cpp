// Which lane operations the voice renderer uses: chosen once from what the
// CPU reports, with the scalar loop everywhere else.
#include "voice/voice_lanes.h"

#include <atomic>

namespace {

std::atomic<bool> forcedScalar{false};
// 0 until the first call has asked the CPU, then 1 (lanes) or 2 (none). Two
// threads asking at once both find the same answer.
std::atomic<int> detected{0};

bool cpuHasLanes() noexcept {
#if defined(__wasm_simd128__)
    return true; // an engine that has compiled the module runs all of its instructions
#elif defined(KIV_HAVE_AVX2_LANES)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace

extern "C" {

const kiv_lane_ops *kiv_voice_lanes(void) noexcept {
    int state = detected.load(std::memory_order_relaxed);
    if (state == 0) {
        state = cpuHasLanes() ? 1 : 2;
        detected.store(state, std::memory_order_relaxed);
    }
    if (state != 1 || forcedScalar.load(std::memory_order_relaxed)) return nullptr;
#if defined(__wasm_simd128__)
    return &kiv_lane_ops_wasm;
#elif defined(KIV_HAVE_AVX2_LANES)
    return &kiv_lane_ops_avx2;
#else
    return nullptr;
#endif
}

void kiv_voice_lanes_force_scalar(bool scalar) noexcept { forcedScalar.store(scalar, std::memory_order_relaxed); }

} // extern "C"
