// The windowed-sinc tables, built once from the library's own correctly
// rounded functions and basic IEEE operations, so that every machine builds
// the same coefficients.
//
// The kernel of level k is a low-pass of cut-off kPassCut / 2^(k/8) cycles
// per sample point under a Kaiser window 32 points wide. With beta 10 its
// stop band (about 100 dB down) begins within 0.1 above the cut-off, so at
// level 0 the images of everything below 0.47 are gone, and at a level at or
// above a voice's step, so is nearly all that would fold back into the
// output: at a step of 1.5 a full-band saw folds back 65 dB below its level,
// where a linear read folds back at -24 dB. The pass band keeps the top of
// the spectrum: the 15th harmonic of a saw at a quarter of the source rate
// loses 0.7 dB at that step.
#include "voice/interpolation.h"

#include "math/exact_math.h"

#include <atomic>

namespace {

constexpr double kPi = 3.141592653589793116;
constexpr double kBeta = 10.0;
constexpr double kPassCut = 0.43;
constexpr double kHalfWidth = 16.0;

alignas(64) kiv_sinc_phase tables[KIV_SINC_LEVELS][KIV_SINC_PHASES + 1];
double levelRatio[KIV_SINC_LEVELS];
// 0 until built, 1 while one thread builds, 2 once built.
std::atomic<int> state{0};

// The modified Bessel function I0 by its series, a fixed number of terms.
double besselI0(double x) {
    const double q = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 60; ++k) {
        term = term * q / (static_cast<double>(k) * static_cast<double>(k));
        sum = sum + term;
    }
    return sum;
}

// sin(pi x) / (pi x), with sin(pi x) from the nearest whole n and the
// remainder: sin(pi x) = (-1)^n sin(pi (x - n)).
double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double n = static_cast<double>(static_cast<int64_t>(x < 0.0 ? x - 0.5 : x + 0.5));
    const double r = x - n;
    double s = static_cast<double>(kiv_sinpif(static_cast<float>(r)));
    if (static_cast<int64_t>(n) % 2 != 0) s = -s;
    return s / (kPi * x);
}

double kaiser(double t, double i0Beta) {
    const double u = t / kHalfWidth;
    const double w = 1.0 - u * u;
    if (w <= 0.0) return 0.0;
    return besselI0(kBeta * __builtin_sqrt(w)) / i0Beta;
}

void build() {
    const double i0Beta = besselI0(kBeta);
    for (int level = 0; level < KIV_SINC_LEVELS; ++level) {
        levelRatio[level] = kiv_exp2(static_cast<double>(level) / 8.0);
        const double fc = kPassCut / levelRatio[level];
        double h[KIV_SINC_PHASES + 1][KIV_SINC_POINTS];
        for (int p = 0; p <= KIV_SINC_PHASES; ++p) {
            const double a = static_cast<double>(p) / KIV_SINC_PHASES;
            double sum = 0.0;
            for (int k = 0; k < KIV_SINC_POINTS; ++k) {
                const double t = static_cast<double>(k - KIV_SINC_BEFORE) - a;
                h[p][k] = 2.0 * fc * sinc(2.0 * fc * t) * kaiser(t, i0Beta);
                sum = sum + h[p][k];
            }
            // Each phase passes a constant unchanged.
            for (int k = 0; k < KIV_SINC_POINTS; ++k) h[p][k] = h[p][k] / sum;
        }
        for (int p = 0; p <= KIV_SINC_PHASES; ++p) {
            kiv_sinc_phase &ph = tables[level][p];
            for (int k = 0; k < KIV_SINC_POINTS; ++k) {
                ph.value[k] = static_cast<float>(h[p][k]);
                ph.delta[k] = p < KIV_SINC_PHASES ? static_cast<float>(h[p + 1][k]) - ph.value[k] : 0.0f;
            }
        }
    }
}

} // namespace

extern "C" {

void kiv_interp_build_tables(void) noexcept {
    int expected = 0;
    if (state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        build();
        state.store(2, std::memory_order_release);
        return;
    }
    while (state.load(std::memory_order_acquire) != 2) {
    }
}

const kiv_sinc_phase *kiv_sinc_level(double step) noexcept {
    int level = 0;
    while (level < KIV_SINC_LEVELS - 1 && step > levelRatio[level]) ++level;
    return tables[level];
}

} // extern "C"
