// The library's own elementary functions. Each returns the exact
// mathematical value rounded to the nearest representable number (ties to
// even), so a result depends on nothing but its argument: it is the same on
// every machine with IEEE-754 binary32 and binary64 arithmetic, whatever the
// compiler, the C library or the CPU's instruction set. Where a platform's
// own function is itself correctly rounded, the two agree.
//
// They use only basic IEEE operations (+, -, *, /, conversions), never long
// double, and must be built without contraction into fused multiply-adds
// and without fast-math. Special arguments behave as C99 Annex F says:
// NaN in gives NaN out, overflow gives infinity and underflow zero or a
// subnormal, exp of -infinity is +0, log of 0 is -infinity, and so on.
//
// Each function first evaluates a quick approximation with a proven error
// bound and checks whether that bound leaves any doubt about the rounding;
// only when it does (about once in 2^15 to 2^25 calls) does it recompute the
// value with 288-bit fixed-point arithmetic (exact_math_wide.cpp).
#ifndef KIV_EXACT_MATH_H
#define KIV_EXACT_MATH_H

#include "kiv/kiv.h"
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 2^x.
double kiv_exp2(double x) KIV_NOEXCEPT;
// 10^x.
double kiv_exp10(double x) KIV_NOEXCEPT;
// tan(x) for |x| <= 2, which holds the filter's angles pi x fc with the
// cut-off ratio fc from 0 to 0.499; larger finite arguments give NaN.
double kiv_tan(double x) KIV_NOEXCEPT;

// 2^x, e^x and 10^x in single precision.
float kiv_exp2f(float x) KIV_NOEXCEPT;
float kiv_expf(float x) KIV_NOEXCEPT;
float kiv_exp10f(float x) KIV_NOEXCEPT;
// ln(x) and log10(x) in single precision.
float kiv_logf(float x) KIV_NOEXCEPT;
float kiv_log10f(float x) KIV_NOEXCEPT;
// x^n for 0 <= n <= 1024, the same value as powf(x, n) correctly rounded:
// the envelope raises its decay factor to the block length (1 to 64 frames)
// and the volume controllers cube their level. Other n give NaN.
float kiv_pownf(float x, int32_t n) KIV_NOEXCEPT;
// sin(pi x) and cos(pi x) for every float x: the pan law takes sin(pi t / 2)
// for t from 0 to 1, exactly 0 and 1 at the ends. Zeros are signed as C23's
// sinpi and cospi sign them.
float kiv_sinpif(float x) KIV_NOEXCEPT;
float kiv_cospif(float x) KIV_NOEXCEPT;

// ---- The wide fallback -------------------------------------------------------
// Slow, and exact enough to settle every case the quick paths leave open.
// Each returns its result rounded to double, or, when `single` is set, to
// float (held in a double, exactly). The callers have already dealt with
// NaN, infinities and results that overflow or vanish.

typedef enum { KIV_WIDE_BASE_2, KIV_WIDE_BASE_E, KIV_WIDE_BASE_10 } kiv_wide_base;

// base^x for |x| <= 1100.
double kiv_wide_exp(double x, kiv_wide_base base, bool single) KIV_NOEXCEPT;
// ln(x) or log10(x) for finite x > 0.
double kiv_wide_log(double x, bool base10, bool single) KIV_NOEXCEPT;
// tan(x) for 2^-27 <= |x| <= 2.
double kiv_wide_tan(double x) KIV_NOEXCEPT;
// x^n exactly rounded, for finite x and 1 <= n <= 1024.
float kiv_wide_pownf(float x, int32_t n) KIV_NOEXCEPT;
// sin(pi r), or cos(pi r) when `cosine` is set, for |r| <= 1/4, rounded to
// float.
float kiv_wide_sinpif(float r, bool cosine) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_EXACT_MATH_H
