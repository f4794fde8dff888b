// The quick paths of the correctly rounded functions (see exact_math.h).
//
// The float functions evaluate in double with a relative error below 2^-50
// and round the interval [y - d, y + d] around the double result y: when both
// ends give the same float, so does the exact value, since rounding is
// monotonic. The double functions evaluate as an unevaluated sum hi + lo with
// a relative error below 2^-70 and check the same way whether hi + (lo - d)
// and hi + (lo + d) round alike. Every bound is stated with its derivation
// next to the constant that holds it; each holds with a margin of at least 2.
#include "math/exact_math_double.h"

#include <atomic>
#include <limits>

namespace {

// ---- Float results from double approximations ----------------------------------

// The float nearest to y, whose relative error is below relError / 2, or
// `false` when that does not settle it.
inline bool roundToFloat(double y, double relError, float *out) noexcept {
    double d = y * relError;
    if (d < 0) d = -d;
    float a = static_cast<float>(y - d), b = static_cast<float>(y + d);
    if (a != b) return false;
    *out = a;
    return true;
}

// 2^(k/64) x e^z for |z| <= 0.0055, in plain double with a relative error
// below 2^-51.2: the table entry's rounding (2^-53), the final products and
// sums (3 x 2^-53) and the truncation after z^5/5! (z^6/6! < 2^-54.7).
inline double expFloatCore(double kd, double z) noexcept {
    const int64_t k = static_cast<int64_t>(kd);
    const int j = static_cast<int>(k & 63);
    const int m = static_cast<int>((k - j) / 64);
    double p = 1.0 + z * (1.0 + z * (0.5 + z * (1.0 / 6 + z * (1.0 / 24 + z * (1.0 / 120)))));
    return kExp2Table[4 * j][0] * p * powerOfTwo(m);
}

// Twice expFloatCore's bound, for the rounding check.
constexpr double kExpFloatError = 0x1p-50;

// ---- The logarithm in single precision -----------------------------------------

// ln(x) for finite x > 0, in double with a relative error below 2^-50.5: the
// table's -log(c) (2^-53 of a term at most twice the result), ln 2 and k ln 2
// (2^-53 each), the sums (2 x 2^-53) and the series cut after r^8/8, whose
// remainder r^9/9 is below 2^-63 of r.
inline double logFloatCore(float x) noexcept {
    uint32_t u = bitsOf(x);
    int k0 = 0;
    if (u < 0x00800000) { // subnormal
        u = bitsOf(x * 0x1p23f);
        k0 = -23;
    }
    // Split x = 2^k m with m in [0.7, 1.4), so that no sum below cancels.
    constexpr uint32_t kOffset = 0x3f330000; // 0.69921875
    const uint32_t t = u - kOffset;
    const int k = static_cast<int>((t + 0x80000000u) >> 23) - 256;
    const double md = floatOf(u - (static_cast<uint32_t>(k) << 23));
    // Bucket j covers m within 1/256 of 1 + j/128; c times m is exact in
    // double (24 + 28 bits) and within 2^-7.4 of 1, and r = c m - 1 exact.
    const int j = static_cast<int>(nearestInteger((md - 1.0) * 128.0));
    const double c = kLogTable[j + 40][0], minusLogC = kLogTable[j + 40][1];
    const double r = md * c - 1.0;
    const double series =
        r + r * r *
                (-0.5 + r * (1.0 / 3 + r * (-0.25 + r * (0.2 + r * (-1.0 / 6 + r * (1.0 / 7 + r * -0.125))))));
    const double kd = static_cast<double>(k + k0);
    return (kd * kLn2Hi + minusLogC) + series;
}

// Twice the bound of logFloatCore, times 1/ln 10 for log10 (2 x 2^-53 more).
constexpr double kLogFloatError = 0x1p-48;

float logFloat(float x, bool base10) noexcept {
    if (!(x > 0.0f) || !(x <= 0x1.fffffep127f)) {
        if (x == 0.0f) return -1.0f / 0.0f;      // -inf, divide-by-zero
        if (!(x >= 0.0f)) return (x - x) / 0.0f; // NaN, invalid for x < 0
        return x;                                // +inf
    }
    const double y = base10 ? logFloatCore(x) * kInvLn10 : logFloatCore(x);
    float out;
    if (roundToFloat(y, kLogFloatError, &out)) return out;
    return static_cast<float>(kiv_wide_log(x, base10, true));
}

// base^x: NaN and +inf for NaN and +inf and from `over` up (overflow), +0
// for -inf and up to `under`. Otherwise x = k c + r with c = log_base(2)/64
// given as part1 + part2: k times part1 is exact and so is its difference
// from x, and part2 leaves an error far below 2^-60 in r; then
// base^x = 2^(k/64) e^(r zScale), with zScale = ln(base).
float expFloat(float x, float over, float under, double kPerUnit, double part1, double part2, double zScale,
               kiv_wide_base base) noexcept {
    if (x != x) return x + x;
    if (x >= over) return x * 0x1p127f;
    if (x <= under) return 0x1p-100f * 0x1p-100f;
    const double xd = x;
    const double kd = nearestInteger(xd * kPerUnit);
    const double r = (xd - kd * part1) - kd * part2;
    float out;
    if (roundToFloat(expFloatCore(kd, r * zScale), kExpFloatError, &out)) return out;
    return static_cast<float>(kiv_wide_exp(xd, base, true));
}

// ---- sin(pi x) and cos(pi x) in single precision ---------------------------------

// The Taylor series of sin(pi r) / r and cos(pi r) in r^2: their
// coefficients +-pi^n / n! rounded to double, for n = 1, 3, ..., 17 and
// n = 0, 2, ..., 16.
constexpr double kSinPiSeries[9] = {0x1.921fb54442d18p+1,  -0x1.4abbce625be53p+2, 0x1.466bc6775aae2p+1,
                                    -0x1.32d2cce62bd86p-1, 0x1.50783487ee782p-4,  -0x1.e3074fde8871fp-8,
                                    0x1.e8f434d018d63p-12, -0x1.6fadb9f155744p-16, 0x1.aaec32af93359p-21};
constexpr double kCosPiSeries[9] = {1.0,
                                    -0x1.3bd3cc9be45dep+2, 0x1.03c1f081b5ac4p+2,   -0x1.55d3c7e3cbffap+0,
                                    0x1.e1f506891babbp-3,  -0x1.a6d1f2a204a8cp-6,  0x1.f9d38a3763cc3p-10,
                                    -0x1.b6e24f44b128fp-14, 0x1.20c62c2f2d7f5p-18};

// By Horner's rule, the order of evaluation the bounds below assume.
inline double evenSeries(const double (&c)[9], double r2) noexcept {
    double p = c[8];
    for (int i = 7; i >= 0; i--) p = c[i] + r2 * p;
    return p;
}

// sin(pi r) for |r| <= 1/4, r exact, in plain double with a relative error
// below 3.7u = 2^-51.1, u = 2^-53. The terms from r^2 on sum to at most 0.33
// with an error of 4.2u (2.2u in the sum they multiply, u for r^2 and u for
// the product); added to pi (itself off by u) they make at least 2.82, so
// they and pi put 1.6u into the sum, the addition u more and the product
// with r another u. Cutting the series after r^17 leaves (pi/4)^18 / 19!,
// below 2^-62.
inline double sinPiCore(double r) noexcept { return r * evenSeries(kSinPiSeries, r * r); }

// cos(pi r) for |r| <= 1/4 likewise, with a relative error below 3u: the
// terms from r^2 on sum to at most 0.31 with an error of 4.3u, against a
// result of at least 0.707 (1.9u), and adding 1 costs u more; cutting the
// series after r^16 leaves (pi/4)^18 / 18! < 2^-58 of the result.
inline double cosPiCore(double r) noexcept { return evenSeries(kCosPiSeries, r * r); }

// Twice the larger bound, for the rounding check.
constexpr double kSinPiError = 0x1p-50;

// sin(pi x), or cos(pi x) = sin(pi (x + 1/2)) when `cosine` is set, for
// |x| < 2^24. x = k/2 + r with |r| <= 1/4: r = x - k/2 is exact, and a
// float too (a multiple of x's ulp, or x itself); k mod 4 picks the quadrant.
float sinCosPi(float x, bool cosine) noexcept {
    const double xd = x;
    const double kd = nearestInteger(2.0 * xd);
    const double r = xd - 0.5 * kd;
    const int quadrant = static_cast<int>((static_cast<int64_t>(kd) + cosine) & 3);
    if (r == 0.0) {
        // x is a multiple of 1/2, the result 0 or +-1. sin(pi n) takes the
        // sign of n (-0 for -0); cos(pi (n + 1/2)) is +0 for every n.
        if (quadrant & 1) return quadrant == 1 ? 1.0f : -1.0f;
        return cosine ? 0.0f : x * 0.0f;
    }
    const bool odd = quadrant & 1;
    float out;
    if (!roundToFloat(odd ? cosPiCore(r) : sinPiCore(r), kSinPiError, &out))
        out = kiv_wide_sinpif(static_cast<float>(r), odd);
    return quadrant & 2 ? -out : out;
}

#if defined(KIV_HAVE_FMA_MATH)
// 0 until the first call has asked the CPU, then 1 (fused multiply-add) or 2.
std::atomic<int> fmaState{0};
bool useFma() noexcept {
    int state = fmaState.load(std::memory_order_relaxed);
    if (state == 0) {
        __builtin_cpu_init();
        state = __builtin_cpu_supports("fma") ? 1 : 2;
        fmaState.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}
#endif

} // namespace

#if defined(KIV_HAVE_FMA_MATH)
#define KIV_DISPATCH(name, x) (useFma() ? kiv_##name##_fma(x) : name##Impl(x))
#else
#define KIV_DISPATCH(name, x) name##Impl(x)
#endif

extern "C" {

// ---- Double precision ----------------------------------------------------------------

double kiv_exp2(double x) noexcept { return KIV_DISPATCH(exp2, x); }
double kiv_exp10(double x) noexcept { return KIV_DISPATCH(exp10, x); }
double kiv_tan(double x) noexcept { return KIV_DISPATCH(tan, x); }

// ---- Single precision ------------------------------------------------------------------

float kiv_exp2f(float x) noexcept {
    // x = k/64 + r with |r| <= 1/128, exact in double.
    return expFloat(x, 128.0f, -150.0f, 64.0, 0x1p-6, 0.0, kLn2Hi, KIV_WIDE_BASE_2);
}

float kiv_expf(float x) noexcept {
    return expFloat(x, 89.0f, -104.0f, k64ByLn2, kLn2By641, kLn2By642, 1.0, KIV_WIDE_BASE_E);
}

float kiv_exp10f(float x) noexcept {
    return expFloat(x, 39.0f, -46.0f, k64Log2Of10, kLog10Of2By641, kLog10Of2By642, kLn10Hi, KIV_WIDE_BASE_10);
}

float kiv_logf(float x) noexcept { return logFloat(x, false); }

float kiv_log10f(float x) noexcept { return logFloat(x, true); }

float kiv_pownf(float x, int32_t n) noexcept {
    if (n == 0) return 1.0f;
    if (n < 0 || n > 1024) return std::numeric_limits<float>::quiet_NaN();
    const bool odd = n & 1;
    if (x == 0.0f || !(x - x == 0.0f)) { // zeros, infinities, NaN
        if (x != x) return x + x;
        float mag = x == 0.0f ? 0.0f : std::numeric_limits<float>::infinity();
        return odd && (bitsOf(x) >> 31) ? -mag : mag;
    }
    // Block lengths take the quick path; longer powers go straight to the
    // exact one.
    if (n > 64) return kiv_wide_pownf(x, n);
    // |x| = m 2^e with m in [1, 2): m^n < 2^64 comes out of at most 63
    // products, each rounded, so its relative error is below 63 x 2^-53.
    const uint64_t u = bitsOf(static_cast<double>(x)) & ~(uint64_t{1} << 63);
    const int e = static_cast<int>(u >> 52) - 1023;
    uint64_t mu = (u & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52);
    double m;
    memcpy(&m, &mu, sizeof m);
    const int scaleExp = e * n;
    const float sign = odd && x < 0 ? -1.0f : 1.0f;
    if (scaleExp > 127) return sign * 0x1p127f * 2.0f;                // overflow
    if (scaleExp + n <= -150) return sign * (0x1p-100f * 0x1p-100f); // underflow
    double p = 1.0, base = m;
    for (int32_t k = n;;) {
        if (k & 1) p *= base;
        k >>= 1;
        if (!k) break;
        base *= base;
    }
    float out;
    if (roundToFloat(p * powerOfTwo(scaleExp), 0x1p-46, &out)) return sign * out;
    return kiv_wide_pownf(x, n);
}

float kiv_sinpif(float x) noexcept {
    // From 2^24 up every float is an even integer, where sin(pi x) is zero
    // with the sign of x; infinities and NaN give NaN.
    if (!(x > -0x1p24f && x < 0x1p24f)) return x * 0.0f;
    return sinCosPi(x, false);
}

float kiv_cospif(float x) noexcept {
    // From 2^24 up, cos(pi x) = 1.
    if (!(x > -0x1p24f && x < 0x1p24f)) return x - x == 0.0f ? 1.0f : x - x;
    return sinCosPi(x, true);
}

} // extern "C"
