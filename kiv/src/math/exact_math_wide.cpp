// The wide fallback of the correctly rounded functions: 288-bit fixed-point
// arithmetic on 32-bit words, and exact integer arithmetic for powers.
//
// A result computed here carries a bound on its error, a few hundred units of
// 2^-288 relative to values near 1. It is rounded twice, from the low and the
// high end of that interval; the two agree unless a rounding boundary lies
// within about 2^-270 of the true value. For exp, exp2, exp10 and tan the
// worst cases found by exhaustive searches over the double arguments need
// well under 200 bits (the tiny arguments, which would need more, never get
// here), and for the float functions the exhaustive check
// (scripts/check_exact_math.sh) covers every argument, so the bound settles
// them all; the only exact midpoint among their results, 10^23, is handled
// by its caller. sin(pi x) and cos(pi x) of a float are 0, 1 or -1 (which
// their callers return) or irrational (Niven: x is a dyadic rational), so
// never a midpoint.
#include "math/exact_math.h"
#include "math/exact_math_tables.h"

#include <stdint.h>
#include <string.h>

using namespace kiv_exact_tables;

namespace {

constexpr int kWords = 10; // one integer word, nine fraction words
constexpr int kFractionBits = 288;

// pi x 2^288, truncated.
constexpr uint32_t kWidePi[kWords] = {0x452821e6u, 0xec4e6c89u, 0x082efa98u, 0x299f31d0u, 0xa4093822u,
                                      0x03707344u, 0x13198a2eu, 0x85a308d3u, 0x243f6a88u, 0x00000003u};

// A non-negative fixed-point number: the sum of w[i] x 2^(32 i - 288).
struct Wide {
    uint32_t w[kWords];
};

Wide fromWords(const uint32_t (&words)[kWords]) noexcept {
    Wide r;
    memcpy(r.w, words, sizeof r.w);
    return r;
}

Wide fromInteger(uint32_t v) noexcept {
    Wide r{};
    r.w[kWords - 1] = v;
    return r;
}

bool isZero(const Wide &a) noexcept {
    for (uint32_t x : a.w)
        if (x) return false;
    return true;
}

int compare(const Wide &a, const Wide &b) noexcept {
    for (int i = kWords - 1; i >= 0; i--)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

Wide add(const Wide &a, const Wide &b) noexcept {
    Wide r;
    uint64_t carry = 0;
    for (int i = 0; i < kWords; i++) {
        carry += static_cast<uint64_t>(a.w[i]) + b.w[i];
        r.w[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return r;
}

// a - b for a >= b.
Wide sub(const Wide &a, const Wide &b) noexcept {
    Wide r;
    int64_t borrow = 0;
    for (int i = 0; i < kWords; i++) {
        int64_t d = static_cast<int64_t>(a.w[i]) - b.w[i] - borrow;
        borrow = d < 0;
        r.w[i] = static_cast<uint32_t>(d + (borrow << 32));
    }
    return r;
}

// a x b, truncated to 288 fraction bits.
Wide mul(const Wide &a, const Wide &b) noexcept {
    uint32_t full[2 * kWords] = {};
    for (int i = 0; i < kWords; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < kWords; j++) {
            carry += static_cast<uint64_t>(a.w[i]) * b.w[j] + full[i + j];
            full[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        full[i + kWords] = static_cast<uint32_t>(carry);
    }
    Wide r;
    memcpy(r.w, full + kWords - 1, sizeof r.w);
    return r;
}

Wide mulSmall(const Wide &a, uint32_t m) noexcept {
    Wide r;
    uint64_t carry = 0;
    for (int i = 0; i < kWords; i++) {
        carry += static_cast<uint64_t>(a.w[i]) * m;
        r.w[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return r;
}

Wide divSmall(const Wide &a, uint32_t d) noexcept {
    Wide r;
    uint64_t rest = 0;
    for (int i = kWords - 1; i >= 0; i--) {
        uint64_t cur = (rest << 32) | a.w[i];
        r.w[i] = static_cast<uint32_t>(cur / d);
        rest = cur % d;
    }
    return r;
}

// a x 2^s for 0 <= s < 288; the value must stay below 2^32.
Wide shiftLeft(const Wide &a, int s) noexcept {
    Wide r{};
    int words = s / 32, bits = s % 32;
    for (int i = kWords - 1; i >= words; i--) {
        uint64_t v = static_cast<uint64_t>(a.w[i - words]) << bits;
        if (i - words - 1 >= 0 && bits) v |= a.w[i - words - 1] >> (32 - bits);
        r.w[i] = static_cast<uint32_t>(v);
    }
    return r;
}

Wide bit(int position) noexcept {
    Wide r{};
    r.w[position / 32] = 1u << (position % 32);
    return r;
}

int bitLength(const uint32_t *w, int n) noexcept {
    for (int i = n - 1; i >= 0; i--)
        if (w[i])
            for (int b = 31; b >= 0; b--)
                if (w[i] >> b & 1) return 32 * i + b + 1;
    return 0;
}

// (a x 2^288) / b, truncated; b > 0 and the quotient below 2^32.
Wide div(const Wide &a, const Wide &b) noexcept {
    // Long division one bit at a time over the 608-bit numerator.
    Wide q{}, rest{};
    const int top = kFractionBits + bitLength(a.w, kWords);
    for (int i = top - 1; i >= 0; i--) {
        rest = shiftLeft(rest, 1);
        int source = i - kFractionBits;
        if (source >= 0 && (a.w[source / 32] >> (source % 32) & 1)) rest.w[0] |= 1;
        if (compare(rest, b) >= 0) {
            rest = sub(rest, b);
            if (i < 32 * kWords) q.w[i / 32] |= 1u << (i % 32);
        }
    }
    return q;
}

// The absolute value of a finite double as a fixed-point number, exact when
// it is below 2^32 and a multiple of 2^-288 (bits below are cut off).
Wide fromDouble(double x) noexcept {
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    int biased = static_cast<int>(u >> 52 & 0x7ff);
    uint64_t mant = u & ((uint64_t{1} << 52) - 1);
    int e; // |x| = mant x 2^e
    if (biased == 0) {
        e = -1074;
    } else {
        mant |= uint64_t{1} << 52;
        e = biased - 1075;
    }
    Wide r{};
    int pos = e + kFractionBits; // bit position of mant's lowest bit
    for (int b = 0; b < 53; b++) {
        int p = pos + b;
        if ((mant >> b & 1) && p >= 0 && p < 32 * kWords) r.w[p / 32] |= 1u << (p % 32);
    }
    return r;
}

double powerOfTwo(int k) noexcept {
    uint64_t u = static_cast<uint64_t>(k + 1023) << 52;
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

// v x 2^k, exact whenever the result is representable.
double scale(double v, int k) noexcept {
    while (k > 1000) {
        v *= powerOfTwo(1000);
        k -= 1000;
    }
    while (k < -1000) {
        v *= powerOfTwo(-1000);
        k += 1000;
    }
    return v * powerOfTwo(k);
}

struct Format {
    int digits; // significant bits
    int emin;   // exponent of the smallest normal number
    int emax;   // exponent of the largest finite number
};
constexpr Format kDouble = {53, -1022, 1023};
constexpr Format kSingle = {24, -126, 127};

// The integer in w[0..n) times 2^e, rounded to nearest-even in format f,
// subnormals included. A float result is returned exactly in a double.
double roundScaled(const uint32_t *w, int n, int e, Format f) noexcept {
    const int length = bitLength(w, n);
    if (length == 0) return 0.0;
    const int lead = length - 1 + e;
    if (lead > f.emax) return powerOfTwo(1000) * powerOfTwo(1000);
    int keep = f.digits;
    if (lead < f.emin) keep -= f.emin - lead;
    if (keep < 0) return 0.0;
    const int drop = length - keep;
    auto bitAt = [&](int i) -> uint64_t { return w[i / 32] >> (i % 32) & 1; };
    uint64_t m = 0;
    bool guard = false, sticky = false;
    if (drop <= 0) {
        for (int i = length - 1; i >= 0; i--) m = m << 1 | bitAt(i);
        m <<= -drop;
    } else {
        for (int i = length - 1; i >= drop; i--) m = m << 1 | bitAt(i);
        guard = bitAt(drop - 1);
        for (int i = drop - 2; i >= 0 && !sticky; i--) sticky = bitAt(i);
    }
    if (guard && (sticky || (m & 1))) m++;
    // m x 2^(lead - keep + 1); a carry out of the top makes m = 2^keep.
    const double r = scale(static_cast<double>(m), lead - keep + 1);
    if (f.digits == kSingle.digits && r > 0x1.fffffep127) return powerOfTwo(1000) * powerOfTwo(1000);
    return r;
}

// v x 2^(e - 288) with |error| <= err (same scale), rounded in format f.
// Both ends of the interval round alike unless the true value sits within
// about 2^-270 of a rounding boundary, which none of the arguments these
// functions take does; v itself is the best guess if it ever happened.
double roundInterval(const Wide &v, const Wide &err, int e, Format f) noexcept {
    Wide low = compare(v, err) >= 0 ? sub(v, err) : Wide{};
    Wide high = add(v, err);
    double a = roundScaled(low.w, kWords, e - kFractionBits, f);
    double b = roundScaled(high.w, kWords, e - kFractionBits, f);
    return a == b ? a : roundScaled(v.w, kWords, e - kFractionBits, f);
}

// e^z for 0 <= z < 1, with an error below 2^10 units of 2^-288: each term
// errs by a few units, and there are fewer than 90 of them.
Wide expTaylor(const Wide &z) noexcept {
    Wide sum = fromInteger(1), term = fromInteger(1);
    for (uint32_t n = 1; n < 200; n++) {
        term = divSmall(mul(term, z), n);
        if (isZero(term)) break;
        sum = add(sum, term);
    }
    return sum;
}

} // namespace

extern "C" {

double kiv_wide_exp(double x, kiv_wide_base base, bool single) noexcept {
    // base^x = 2^t with t = x log2(base) = k + f, 0 <= f < 1; 2^f = e^(f ln 2).
    Wide t = fromDouble(x);
    if (base == KIV_WIDE_BASE_10) t = mul(t, fromWords(kWideLog2Of10));
    if (base == KIV_WIDE_BASE_E) t = mul(t, fromWords(kWideLog2OfE));
    int64_t k = t.w[kWords - 1];
    Wide f = t;
    f.w[kWords - 1] = 0;
    if (x < 0) {
        if (isZero(f)) {
            k = -k;
        } else {
            f = sub(fromInteger(1), f);
            k = -k - 1;
        }
    }
    Wide v = expTaylor(mul(f, fromWords(kWideLn2)));
    // Cut-off and constant errors in t reach |x| x 2^-286 at most, a few
    // thousand units; 2^14 units of 2^-288 on a value from 1 to 2 is safe.
    return roundInterval(v, bit(14), static_cast<int>(k), single ? kSingle : kDouble);
}

double kiv_wide_log(double x, bool base10, bool single) noexcept {
    // x = m 2^e with 0.75 <= m < 1.5; ln m = 2 atanh((m - 1)/(m + 1)).
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    int e = 0;
    if ((u >> 52) == 0) { // subnormal
        x *= 0x1p64;
        e = -64;
        memcpy(&u, &x, sizeof u);
    }
    e += static_cast<int>(u >> 52) - 1023;
    u = (u & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52);
    double m;
    memcpy(&m, &u, sizeof m);
    if (m >= 1.5) {
        m *= 0.5;
        e += 1;
    }
    const Wide one = fromInteger(1), mw = fromDouble(m);
    const bool belowOne = compare(mw, one) < 0;
    Wide s = div(belowOne ? sub(one, mw) : sub(mw, one), add(mw, one));
    Wide s2 = mul(s, s), power = s, series = s;
    for (uint32_t n = 3; n < 400; n += 2) {
        power = mul(power, s2);
        Wide term = divSmall(power, n);
        if (isZero(term)) break;
        series = add(series, term);
    }
    Wide lnm = add(series, series); // |ln m|, negative when m < 1
    Wide le = mulSmall(fromWords(kWideLn2), static_cast<uint32_t>(e < 0 ? -e : e));
    bool negative;
    Wide mag;
    if ((e < 0) == belowOne || e == 0) {
        mag = add(le, lnm);
        negative = e == 0 ? belowOne : e < 0;
    } else if (compare(le, lnm) >= 0) {
        mag = sub(le, lnm);
        negative = e < 0;
    } else {
        mag = sub(lnm, le);
        negative = belowOne;
    }
    if (base10) mag = mul(mag, fromWords(kWideLog10OfE));
    double r = roundInterval(mag, bit(14), 0, single ? kSingle : kDouble);
    return negative ? -r : r;
}

double kiv_wide_tan(double x) noexcept {
    const Wide a = fromDouble(x), a2 = mul(a, a);
    // sin and cos by their series, positive and negative terms apart.
    Wide sinPlus = a, sinMinus{}, cosPlus = fromInteger(1), cosMinus{};
    Wide st = a, ct = fromInteger(1);
    for (uint32_t n = 1; n < 200; n++) {
        st = divSmall(mul(st, a2), (2 * n) * (2 * n + 1));
        ct = divSmall(mul(ct, a2), (2 * n - 1) * (2 * n));
        if (isZero(st) && isZero(ct)) break;
        Wide &sinSide = n % 2 ? sinMinus : sinPlus;
        Wide &cosSide = n % 2 ? cosMinus : cosPlus;
        sinSide = add(sinSide, st);
        cosSide = add(cosSide, ct);
    }
    const Wide sine = sub(sinPlus, sinMinus);
    const bool cosNegative = compare(cosPlus, cosMinus) < 0;
    Wide cosine = cosNegative ? sub(cosMinus, cosPlus) : sub(cosPlus, cosMinus);
    // Scale the cosine into [0.5, 1) so the quotient stays below 4: near
    // pi/2 the cosine is as small as 2^-54 and the tangent as large as 2^54.
    const int shift = kFractionBits - bitLength(cosine.w, kWords);
    cosine = shiftLeft(cosine, shift);
    Wide q = div(sine, cosine);
    // Each series is within 2^11 units. The quotient q < 4 then errs by at
    // most 2^12 units from the sine and q x 2^(11 + shift) / 2^287 of its
    // value from the scaled cosine.
    Wide err = add(bit(13), bit(15 + shift));
    double r = roundInterval(q, err, shift, kDouble);
    return (x < 0) != cosNegative ? -r : r;
}

float kiv_wide_sinpif(float r, bool cosine) noexcept {
    // a = pi |r| <= pi/4 errs by less than 1.25 units (the cut-off of pi
    // times |r|, and of the product), and a^2 by less than 3.
    const Wide a = mul(fromDouble(r), fromWords(kWidePi)), a2 = mul(a, a);
    // The series of sin a or cos a, positive and negative terms apart: each
    // term errs by a few units and there are fewer than 35 of them, and the
    // error in a moves the sum by less than 2 units, so 2^12 units is safe.
    // A result as small as pi 2^-149 keeps 138 bits, far more than a
    // float's rounding needs.
    Wide plus = cosine ? fromInteger(1) : a, minus{}, term = plus;
    for (uint32_t n = cosine ? 1 : 2; n < 120; n += 2) {
        term = divSmall(mul(term, a2), n * (n + 1));
        if (isZero(term)) break;
        Wide &side = ((n + 1) / 2) % 2 ? minus : plus;
        side = add(side, term);
    }
    const float v = static_cast<float>(roundInterval(sub(plus, minus), bit(12), 0, kSingle));
    return !cosine && r < 0 ? -v : v;
}

float kiv_wide_pownf(float x, int32_t n) noexcept {
    // |x| = m 2^e with m an integer below 2^24; m^n has at most 24 n bits.
    double ax = x < 0 ? -static_cast<double>(x) : static_cast<double>(x);
    uint64_t u;
    memcpy(&u, &ax, sizeof u);
    int e = static_cast<int>(u >> 52) - 1023 - 52;
    uint64_t mant = (u & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    while (!(mant & 1)) {
        mant >>= 1;
        e++;
    }
    constexpr int kPowerWords = 24 * 1024 / 32 + 1;
    uint32_t p[kPowerWords] = {1};
    for (int32_t i = 0; i < n; i++) {
        uint64_t carry = 0;
        for (uint32_t &w : p) {
            carry += static_cast<uint64_t>(w) * mant;
            w = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
    }
    float r = static_cast<float>(roundScaled(p, kPowerWords, e * n, kSingle));
    return (x < 0 && (n & 1)) ? -r : r;
}

} // extern "C"
