// The cost of the library's correctly rounded sin(pi x) and cos(pi x)
// against the C library's sinf and cosf of the float product pi x, over the
// pan law's arguments: 0.5 t for 1024 pan positions t from 0 to 1. Each
// iteration takes one value, so the figures are times per call.
//
// BM_SinPiWide: the exact fallback on its own, which the quick path needs
// about once in 2^25 calls, for sin (arg 0) and cos (arg 1).
#include "math/exact_math.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kPositions = 1024;

std::vector<float> panArguments() {
    std::vector<float> x(kPositions);
    for (int i = 0; i < kPositions; i++) x[i] = 0.5f * (static_cast<float>(i) / (kPositions - 1));
    return x;
}

template <float (*F)(float)>
void BM_Function(benchmark::State &state) {
    const std::vector<float> x = panArguments();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(F(x[i]));
        i = (i + 1) & (kPositions - 1);
    }
}

float libmSinPi(float x) { return sinf(3.14159265f * x); }
float libmCosPi(float x) { return cosf(3.14159265f * x); }

void BM_SinPiWide(benchmark::State &state) {
    const bool cosine = state.range(0) != 0;
    const std::vector<float> x = panArguments();
    size_t i = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kiv_wide_sinpif(0.5f * x[i], cosine));
        i = (i + 1) & (kPositions - 1);
    }
}

} // namespace

BENCHMARK_TEMPLATE(BM_Function, kiv_sinpif)->Name("BM_SinPi");
BENCHMARK_TEMPLATE(BM_Function, kiv_cospif)->Name("BM_CosPi");
BENCHMARK_TEMPLATE(BM_Function, libmSinPi)->Name("BM_LibmSinf");
BENCHMARK_TEMPLATE(BM_Function, libmCosPi)->Name("BM_LibmCosf");
BENCHMARK(BM_SinPiWide)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
