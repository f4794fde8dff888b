// The double-precision quick paths of the correctly rounded functions, with
// the error-free transformations they are built on. Included by
// exact_math.cpp and, on x86-64, by simd/exact_math_fma.cpp, which compiles
// the same code with fused multiply-adds for the exact products: a fused
// multiply-add gives the same two numbers as Dekker's product, both being
// exact, so the two copies return the same bits and differ only in speed.
// Each file gets its own copy (internal linkage).
#ifndef KIV_EXACT_MATH_DOUBLE_H
#define KIV_EXACT_MATH_DOUBLE_H

#include "math/exact_math.h"
#include "math/exact_math_tables.h"

#include <stdint.h>
#include <string.h>

extern "C" {
// The same functions built with fused multiply-adds, for a CPU that has them.
double kiv_exp2_fma(double x) KIV_NOEXCEPT;
double kiv_exp10_fma(double x) KIV_NOEXCEPT;
double kiv_tan_fma(double x) KIV_NOEXCEPT;
}

namespace {

using namespace kiv_exact_tables;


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

// a x b exactly, for products far from overflow and underflow: with a fused
// multiply-add where the build has one, else by Dekker's splitting.
inline DD twoProd(double a, double b) noexcept {
    double p = a * b;
#if defined(__FMA__) || defined(__aarch64__)
    return {p, __builtin_fma(a, b, -p)};
#else
    constexpr double kSplit = 134217729.0; // 2^27 + 1
    double ta = kSplit * a, tb = kSplit * b;
    double ah = ta - (ta - a), bh = tb - (tb - b);
    double al = a - ah, bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
#endif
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

// 2^(j/256) x e^z for |z| <= 0.00136, z given as zh + zl with
// |zl| <= 2^-50 |zh|, as hi + lo with a relative error below 2^-72.5:
// - zh^2 rounded: 2^-53 of z^2/2 < 2^-19, so below 2^-73;
// - truncation after z^6/6!: z^7/7! < 2^-79;
// - z^3/3! + ... in plain double, from zh alone: below 2^-82;
// - the table and the remaining roundings: below 2^-100.
inline DD expCore(int j, double zh, double zl) noexcept {
    const double sq = zh * zh;
    const double c = zh * sq * (1.0 / 6 + zh * (1.0 / 24 + zh * (1.0 / 120 + zh * (1.0 / 720))));
    DD q = fastTwoSum(zh, 0.5 * sq); // e^z - 1 = q.hi + q.lo
    q.lo += (zl + zh * zl) + c;
    const double th = kExp2Table[j][0], tl = kExp2Table[j][1];
    DD p = twoProd(th, q.hi);
    double lo = p.lo + (tl + (th * q.lo + tl * q.hi));
    DD r = fastTwoSum(th, p.hi);
    r.lo += lo;
    return r;
}

// Twice expCore's bound, for the rounding check.
constexpr double kExpError = 0x1p-71;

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

inline double exp2Impl(double x) noexcept {
    if (!(x < 1024.0)) return x != x ? x + x : kHuge * kHuge; // NaN, +inf, overflow
    if (!(x > -1075.0)) return x != x ? x + x : kTiny * kTiny; // -inf, underflow to +0
    const double ax = x < 0 ? -x : x;
    // 2^x = 1 + x ln 2 + ... is within half an ulp of 1 (and no midpoint).
    if (ax < 0x1p-54) return 1.0 + x;
    // x = k/256 + r with |r| <= 2^-9, r exact; 2^x = 2^(k/256) e^(r ln 2).
    if (x >= -1020.0) {
        const double kd = nearestInteger(x * 256.0);
        const double r = x - kd * 0x1p-8;
        DD z = twoProd(r, kLn2Hi);
        z.lo += r * kLn2Lo;
        const int64_t k = static_cast<int64_t>(kd);
        const int j = static_cast<int>(k & 255);
        double out;
        if (roundScaled(expCore(j, z.hi, z.lo), kExpError, static_cast<int>((k - j) / 256), &out)) return out;
    }
    return kiv_wide_exp(x, KIV_WIDE_BASE_2, false);
}

inline double exp10Impl(double x) noexcept {
    if (!(x < 309.0)) return x != x ? x + x : kHuge * kHuge;
    if (!(x > -324.0)) return x != x ? x + x : kTiny * kTiny;
    const double ax = x < 0 ? -x : x;
    if (ax < 0x1p-56) return 1.0 + x;
    // 10^23 is the one result that lies exactly halfway between two doubles;
    // the literal is correctly rounded by the compiler (ties to even).
    if (x == 23.0) return 1e23;
    // x = k log10(2)/256 + r, r computed as rh + rl with an error below
    // 2^-110 (k times the first two parts of the constant is exact); then
    // 10^x = 2^(k/256) e^(r ln 10).
    if (x >= -307.0) {
        const double kd = nearestInteger(x * k256Log2Of10);
        const double a = x - kd * kLog10Of2By2561;
        DD r = twoSum(a, -kd * kLog10Of2By2562);
        r.lo -= kd * kLog10Of2By2563;
        DD z = twoProd(r.hi, kLn10Hi);
        z.lo += r.hi * kLn10Lo + r.lo * kLn10Hi;
        z = fastTwoSum(z.hi, z.lo);
        const int64_t k = static_cast<int64_t>(kd);
        const int j = static_cast<int>(k & 255);
        double out;
        if (roundScaled(expCore(j, z.hi, z.lo), kExpError, static_cast<int>((k - j) / 256), &out)) return out;
    }
    return kiv_wide_exp(x, KIV_WIDE_BASE_10, false);
}

inline double tanImpl(double x) noexcept {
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
    // y.hi - j/256 is exact, and either 0 or a multiple of ulp(y.hi), which is
    // at least twice |y.lo|.
    DD r = fastTwoSum(y.hi - j * 0x1p-8, y.lo);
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
        // t >= tan(1/256) > 2 |s|, so the sums need no reordering; their low
        // parts stay within a few ulps of the high ones, which the quotient
        // below allows for.
        const double th = kTanTable[j][0], tl = kTanTable[j][1];
        num = fastTwoSum(th, s.hi);
        num.lo += tl + s.lo;
        DD ts = twoProd(th, s.hi);
        ts.lo += th * s.lo + tl * s.hi;
        den = fastTwoSum(1.0, -ts.hi);
        den.lo -= ts.lo;
    }
    if (cotangent) {
        DD swap = num;
        num = den;
        den = swap;
    }
    // The quotient as q1 + q2 with one division: q1 = num.hi / den.hi to
    // within an ulp or two, then the remainder's share (num.hi - q1 den.hi
    // is exact, the two being that close).
    const double inverse = 1.0 / den.hi;
    const double q1 = num.hi * inverse;
    DD p = twoProd(q1, den.hi);
    const double q2 = (((num.hi - p.hi) - p.lo) + num.lo - q1 * den.lo) * inverse;
    // The error is that of s, with the table and the quotient at 2^-100 more.
    constexpr double kTanError = 0x1p-69;
    double out;
    if (roundScaled({q1, q2}, kTanError, 0, &out)) return negative ? -out : out;
    return kiv_wide_tan(x);
}

} // namespace

#endif // KIV_EXACT_MATH_DOUBLE_H
