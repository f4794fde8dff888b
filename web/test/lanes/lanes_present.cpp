// The module built with SIMD has a lane kernel for every interpolation, so
// that the comparisons of tests/test_lanes.cpp, built beside this file, run
// the WebAssembly kernels and not the scalar loop twice.
#include "voice/voice_lanes.h"

#include <gtest/gtest.h>

TEST(WasmLanes, EveryInterpolationHasAKernel) {
#if !defined(__wasm_simd128__)
    GTEST_SKIP() << "built without -msimd128";
#endif
    const kiv_lane_ops *ops = kiv_voice_lanes();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops, &kiv_lane_ops_wasm);
    EXPECT_NE(ops->render, nullptr);
    EXPECT_NE(ops->renderCubic, nullptr);
    EXPECT_NE(ops->renderSinc, nullptr);
    EXPECT_NE(ops->add, nullptr);
}
