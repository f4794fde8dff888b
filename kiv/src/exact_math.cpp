// The quick paths of the correctly rounded functions (see exact_math.h).
//
// The float functions evaluate in double with a relative error below 2^-50
// and round the interval [y - d, y + d] around the double result y: when both
// ends give the same float, so does the exact value, since rounding is
// monotonic. The double functions evaluate as an unevaluated sum hi + lo with
// a relative error below 2^-70 and check the same way whether hi + (lo - d)
// and hi + (lo + d) round alike. Every bound is stated with its derivation
// next to the constant that holds it; each holds with a margin of at least 2.
#include "exact_math.h"
#include "exact_math_tables.h"

#include <limits>
#include <stdint.h>
#include <string.h>

using namespace kiv_exact_tables;

namespace {

// ---- Error-free transformations ----------------------------------------------

struct DD {
    double hi, lo;
};

// a + b exactly, for |a| >= |b| or a = 0.
inline DD fastTwoSum(double a, double b) noexcept {
    double s = a + b;
    return {s, b - (s - a)};
}

inline DD twoSum(double a, double b) noexcept {
    double s = a + b;
    double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a x b exactly (Dekker), for products far from overflow and underflow. A
// fused multiply-add would give the same two numbers, as both are exact.
inline DD twoProd(double a, double b) noexcept {
    constexpr double kSplit = 134217729.0; // 2^27 + 1
    double ta = kSplit * a, tb = kSplit * b;
    double ah = ta - (ta - a), bh = tb - (tb - b);
    double al = a - ah, bl = b - bh;
    double p = a * b;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline uint64_t bitsOf(double x) noexcept {
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

inline uint32_t bitsOf(float x) noexcept {
    uint32_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

inline float floatOf(uint32_t u) noexcept {
    float x;
    memcpy(&x, &u, sizeof x);
    return x;
}

// 2^k for a normal exponent -1022 <= k <= 1023.
inline double powerOfTwo(int k) noexcept {
    uint64_t u = static_cast<uint64_t>(k + 1023) << 52;
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

// The nearest integer to t (ties to even), for |t| < 2^51.
inline double nearestInteger(double t) noexcept {
    constexpr double kShifter = 0x1.8p52;
    return (t + kShifter) - kShifter;
}

constexpr double kHuge = 0x1p1000, kTiny = 0x1p-1000;

// ---- e^z near zero, times a table entry -----------------------------------------

// 2^(j/64) x e^z for |z| <= 0.0055, z given as zh + zl with |zl| <= 2^-50 |zh|,
// as hi + lo with a relative error below 2^-73:
// - truncation after z^7/7!: z^8/8! < 2^-75.5;
// - z^3/3! + ... in plain double, from zh alone: below 2^-76 and 2^-77;
// - the table and the remaining roundings: below 2^-100.
inline DD expCore(int j, double zh, double zl) noexcept {
    DD sq = twoProd(zh, zh);
    double c = zh * sq.hi *
               (1.0 / 6 + zh * (1.0 / 24 + zh * (1.0 / 120 + zh * (1.0 / 720 + zh * (1.0 / 5040)))));
    DD q = fastTwoSum(zh, 0.5 * sq.hi); // e^z - 1 = q.hi + q.lo
    q.lo += ((zl + zh * zl) + 0.5 * sq.lo) + c;
    const double th = kExp2Table[j][0], tl = kExp2Table[j][1];
    DD p = twoProd(th, q.hi);
    double lo = p.lo + (tl + (th * q.lo + tl * q.hi));
    DD r = fastTwoSum(th, p.hi);
    r.lo += lo;
    return r;
}

// Twice expCore's bound, for the rounding check.
constexpr double kExpError = 0x1p-72;

// hi + lo rounded to double and times 2^m, or NaN's stand-in `false` when
// the error bound leaves the rounding open. The result must be normal.
inline bool roundScaled(DD r, double relError, int m, double *out) noexcept {
    double d = r.hi * relError;
    if (d < 0) d = -d;
    double a = r.hi + (r.lo + d), b = r.hi + (r.lo - d);
    if (a != b) return false;
    *out = m > 1000 ? a * powerOfTwo(m - 1000) * powerOfTwo(1000) : a * powerOfTwo(m);
    return true;
}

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
    return kExp2Table[j][0] * p * powerOfTwo(m);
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

} // namespace

extern "C" {

// ---- Double precision ----------------------------------------------------------------

double kiv_exp2(double x) noexcept {
    if (!(x < 1024.0)) return x != x ? x + x : kHuge * kHuge; // NaN, +inf, overflow
    if (!(x > -1075.0)) return x != x ? x + x : kTiny * kTiny; // -inf, underflow to +0
    const double ax = x < 0 ? -x : x;
    // 2^x = 1 + x ln 2 + ... is within half an ulp of 1 (and no midpoint).
    if (ax < 0x1p-54) return 1.0 + x;
    // x = k/64 + r with |r| <= 1/128, r exact; 2^x = 2^(k/64) e^(r ln 2).
    if (x >= -1020.0) {
        const double kd = nearestInteger(x * 64.0);
        const double r = x - kd * 0x1p-6;
        DD z = twoProd(r, kLn2Hi);
        z.lo += r * kLn2Lo;
        const int64_t k = static_cast<int64_t>(kd);
        const int j = static_cast<int>(k & 63);
        double out;
        if (roundScaled(expCore(j, z.hi, z.lo), kExpError, static_cast<int>((k - j) / 64), &out)) return out;
    }
    return kiv_wide_exp(x, KIV_WIDE_BASE_2, false);
}

double kiv_exp10(double x) noexcept {
    if (!(x < 309.0)) return x != x ? x + x : kHuge * kHuge;
    if (!(x > -324.0)) return x != x ? x + x : kTiny * kTiny;
    const double ax = x < 0 ? -x : x;
    if (ax < 0x1p-56) return 1.0 + x;
    // 10^23 is the one result that lies exactly halfway between two doubles;
    // the literal is correctly rounded by the compiler (ties to even).
    if (x == 23.0) return 1e23;
    // x = k log10(2)/64 + r, r computed as rh + rl with an error below 2^-110
    // (k times the first two parts of the constant is exact); then
    // 10^x = 2^(k/64) e^(r ln 10).
    if (x >= -307.0) {
        const double kd = nearestInteger(x * k64Log2Of10);
        const double a = x - kd * kLog10Of2By641;
        DD r = twoSum(a, -kd * kLog10Of2By642);
        r.lo -= kd * kLog10Of2By643;
        DD z = twoProd(r.hi, kLn10Hi);
        z.lo += r.hi * kLn10Lo + r.lo * kLn10Hi;
        z = fastTwoSum(z.hi, z.lo);
        const int64_t k = static_cast<int64_t>(kd);
        const int j = static_cast<int>(k & 63);
        double out;
        if (roundScaled(expCore(j, z.hi, z.lo), kExpError, static_cast<int>((k - j) / 64), &out)) return out;
    }
    return kiv_wide_exp(x, KIV_WIDE_BASE_10, false);
}

double kiv_tan(double x) noexcept {
    const double ax = x < 0 ? -x : x;
    if (!(ax <= 2.0)) return (x - x) / (x - x); // NaN, infinities, out of range
    // tan x = x (1 + x^2/3 + ...) lies within half an ulp of x, off any midpoint.
    if (ax < 0x1p-27) return x;
    // Above pi/4, tan x = cot y with y = pi/2 - x, from a three-part pi/2
    // (the first difference is exact, as pi/4 < x <= 2); beyond pi/2, y < 0
    // and cot y = -cot |y|.
    const bool cotangent = ax > 0.5 * kPiBy2Hi;
    bool negative = x < 0;
    DD y = {ax, 0.0};
    if (cotangent) {
        y = twoSum(kPiBy2Hi - ax, kPiBy2Mid);
        y.lo += kPiBy2Lo;
        if (y.hi < 0) {
            y = {-y.hi, -y.lo};
            negative = !negative;
        }
    }
    // y = j/256 + r with |r| <= 2^-9; tan y = (t + s)/(1 - t s) with
    // t = tan(j/256) from the table and s = tan r.
    const int j = static_cast<int>(y.hi * 256.0 + 0.5);
    DD r = twoSum(y.hi - j * 0x1p-8, y.lo);
    // tan r = r + r^3/3 + 2r^5/15 + 17r^7/315 + 62r^9/2835 + ..., the rest
    // below 2^-96 of r. The odd terms from r^3 on are evaluated from r.hi in
    // double; with |r| <= 2^-9 they are 2^-19.6 of r and carry a relative
    // error below 2^-51.2, which gives the bound 2^-70.5 on s; the next
    // order in r.lo adds r.lo r^2.
    const double r2 = r.hi * r.hi;
    const double odd = r.hi * (r2 * (1.0 / 3 + r2 * (2.0 / 15 + r2 * (17.0 / 315 + r2 * (62.0 / 2835)))));
    DD s = fastTwoSum(r.hi, odd);
    s.lo += r.lo + r.lo * r2;
    DD num = s, den = {1.0, 0.0};
    if (j != 0) {
        const double th = kTanTable[j][0], tl = kTanTable[j][1];
        num = twoSum(th, s.hi);
        num.lo += tl + s.lo;
        num = fastTwoSum(num.hi, num.lo);
        DD ts = twoProd(th, s.hi);
        ts.lo += th * s.lo + tl * s.hi;
        den = fastTwoSum(1.0, -ts.hi);
        den.lo -= ts.lo;
        den = fastTwoSum(den.hi, den.lo);
    }
    if (cotangent) {
        DD swap = num;
        num = den;
        den = swap;
    }
    // The quotient as q1 + q2: q1 = num.hi / den.hi, then the remainder's
    // share (num.hi - q1 den.hi is exact, the two being that close).
    const double q1 = num.hi / den.hi;
    DD p = twoProd(q1, den.hi);
    const double q2 = (((num.hi - p.hi) - p.lo) + num.lo - q1 * den.lo) / den.hi;
    // The error is that of s, with the table and the quotient at 2^-100 more.
    constexpr double kTanError = 0x1p-69;
    double out;
    if (roundScaled({q1, q2}, kTanError, 0, &out)) return negative ? -out : out;
    return kiv_wide_tan(x);
}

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

} // extern "C"
