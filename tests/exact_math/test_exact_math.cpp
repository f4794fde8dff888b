// The library's math functions against GNU MPFR, which gives the correctly
// rounded value of every argument: special values, exact and halfway cases,
// arguments built to lie near rounding boundaries, and a few million random
// arguments from the ranges the engine passes. The wide fallback is also
// checked on its own, since the quick paths reach it only rarely.
//
// Each test also counts how often the C library's function gives a
// different result, as information; that count is no failure.
#include "math/exact_math.h"
// The quick paths of the double functions compiled here, with Dekker products.
#include "math/exact_math_double.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using MpfrFunction = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);

// f(x) correctly rounded to float or double, subnormals included.
double reference(MpfrFunction f, double x, bool single) {
    mpfr_t a, r;
    mpfr_init2(a, 53);
    mpfr_init2(r, single ? 24 : 53);
    mpfr_set_d(a, x, MPFR_RNDN);
    mpfr_set_emin(single ? -148 : -1073);
    mpfr_set_emax(single ? 128 : 1024);
    int t = f(r, a, MPFR_RNDN);
    mpfr_subnormalize(r, t, MPFR_RNDN);
    double d = mpfr_get_d(r, MPFR_RNDN);
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
    mpfr_clears(a, r, static_cast<mpfr_ptr>(nullptr));
    return d;
}

float referencePown(float x, int n) {
    mpfr_t a, r;
    mpfr_init2(a, 24);
    mpfr_init2(r, 24);
    mpfr_set_flt(a, x, MPFR_RNDN);
    mpfr_set_emin(-148);
    mpfr_set_emax(128);
    int t = mpfr_pow_ui(r, a, static_cast<unsigned long>(n), MPFR_RNDN);
    mpfr_subnormalize(r, t, MPFR_RNDN);
    float d = mpfr_get_flt(r, MPFR_RNDN);
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
    mpfr_clears(a, r, static_cast<mpfr_ptr>(nullptr));
    return d;
}

bool same(double a, double b) { return (a != a && b != b) || (a == b && std::signbit(a) == std::signbit(b)); }

std::string hex(double x) {
    char s[40];
    snprintf(s, sizeof s, "%a", x);
    return s;
}

// Compares `ours` with MPFR on every argument; counts the C library's
// disagreements too.
struct Check {
    const char *name;
    MpfrFunction mpfr;
    bool single;
    std::function<double(double)> ours, libm;
    long count = 0, wrong = 0, libmDiffers = 0;

    void run(double x) {
        double want = reference(mpfr, x, single), got = ours(x);
        count++;
        if (!same(got, want)) {
            if (wrong++ < 10) ADD_FAILURE() << name << "(" << hex(x) << ") = " << hex(got) << ", want " << hex(want);
        }
        if (libm && !same(libm(x), want)) libmDiffers++;
    }
    ~Check() {
        printf("%s: %ld arguments, %ld wrong", name, count, wrong);
        if (libm) printf("; the C library differs on %ld", libmDiffers);
        printf("\n");
        EXPECT_EQ(wrong, 0) << name;
    }
};

float floatFromBits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}
double doubleFromBits(uint64_t u) {
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

// Special arguments every function meets: zeros, infinities, NaN, the
// smallest and largest numbers and their neighbours.
std::vector<double> specialArguments(bool single) {
    std::vector<double> v = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1.0, -1.0, 0.5, 2.0, 10.0, 0.1};
    if (single) {
        for (float f : {0x1p-149f, 0x1p-126f, 0x1.fffffep127f, 0x1.fffffcp-127f, 1.0000001f, 0.99999994f})
            v.insert(v.end(), {f, -f});
    } else {
        for (double d : {0x1p-1074, 0x1p-1022, 0x1.fffffffffffffp1023, 0x1.0000000000001p0, 0x1.fffffffffffffp-1})
            v.insert(v.end(), {d, -d});
    }
    return v;
}

// Arguments at and next to the thresholds of overflow and underflow.
void aroundThresholds(Check &c, std::initializer_list<double> points) {
    for (double p : points) {
        if (c.single) {
            float x = static_cast<float>(p);
            for (int i = 0; i < 64; i++) x = std::nextafterf(x, -INFINITY);
            for (int i = 0; i < 128; i++, x = std::nextafterf(x, INFINITY)) c.run(x);
        } else {
            double x = p;
            for (int i = 0; i < 64; i++) x = std::nextafter(x, -INFINITY);
            for (int i = 0; i < 128; i++, x = std::nextafter(x, INFINITY)) c.run(x);
        }
    }
}

constexpr long kRandomFloat = 1000000;
constexpr long kRandomDouble = 1000000;

} // namespace

// ---- Single precision: the ranges the engine uses, then all floats ------------------

TEST(ExactMathFloat, Exp2) {
    Check c{"exp2f", mpfr_exp2, true, [](double x) { return kiv_exp2f(static_cast<float>(x)); },
            [](double x) { return powf(2.0f, static_cast<float>(x)); }};
    for (double x : specialArguments(true)) c.run(x);
    aroundThresholds(c, {128.0, -126.0, -149.0, -150.0, 0.0});
    for (int i = -150; i <= 128; i++) c.run(i); // exact powers of two
    std::mt19937_64 g(1);
    for (long i = 0; i < kRandomFloat; i++) {
        // Timecents and absolute cents over 1200: pitch, envelope times and
        // cut-offs; then arguments drawn from every float bit pattern.
        float x = i % 4 == 3 ? floatFromBits(static_cast<uint32_t>(g()))
                             : std::uniform_real_distribution<float>(-40.0f, 40.0f)(g);
        if (i % 4 == 2) x = static_cast<float>(static_cast<int>(g() % 40001) - 20000) / 1200.0f;
        c.run(x);
    }
}

TEST(ExactMathFloat, Exp10) {
    Check c{"exp10f", mpfr_exp10, true, [](double x) { return kiv_exp10f(static_cast<float>(x)); },
            [](double x) { return powf(10.0f, static_cast<float>(x)); }};
    for (double x : specialArguments(true)) c.run(x);
    aroundThresholds(c, {38.5318394f, -37.9297794f, -44.8534f, -45.1544994f, 0.0});
    for (int i = -46; i <= 39; i++) c.run(i);
    std::mt19937_64 g(2);
    for (long i = 0; i < kRandomFloat; i++) {
        // Gains: 0.05 x dB with dB from -100 up, as note, channel and
        // modulated gains produce them, and sustain levels.
        float db = std::uniform_real_distribution<float>(-100.0f, 60.0f)(g);
        float x = i % 4 == 3 ? floatFromBits(static_cast<uint32_t>(g())) : 0.05f * db;
        if (i % 4 == 2) x = -(static_cast<float>(g() % 14401) / 10.0f) / 10.0f * 0.05f;
        c.run(x);
    }
}

TEST(ExactMathFloat, Exp) {
    Check c{"expf", mpfr_exp, true, [](double x) { return kiv_expf(static_cast<float>(x)); },
            [](double x) { return expf(static_cast<float>(x)); }};
    for (double x : specialArguments(true)) c.run(x);
    aroundThresholds(c, {88.7228394f, -87.3365479f, -103.278931f, -103.972076f, 0.0});
    std::mt19937_64 g(3);
    for (long i = 0; i < kRandomFloat; i++) {
        // Decay and release factors: -9.226 / n for a segment of n samples.
        float x = i % 2 ? -9.226f / static_cast<float>(1 + g() % 100000000)
                        : (i % 4 == 2 ? floatFromBits(static_cast<uint32_t>(g()))
                                      : std::uniform_real_distribution<float>(-104.0f, 89.0f)(g));
        c.run(x);
    }
}

TEST(ExactMathFloat, Log) {
    Check c{"logf", mpfr_log, true, [](double x) { return kiv_logf(static_cast<float>(x)); },
            [](double x) { return logf(static_cast<float>(x)); }};
    for (double x : specialArguments(true)) c.run(x);
    aroundThresholds(c, {1.0, 0.7, 1.4, 0x1p-126});
    std::mt19937_64 g(4);
    for (long i = 0; i < kRandomFloat; i++) {
        // Sustain levels in (0, 1], then every positive float.
        float x = i % 2 ? std::uniform_real_distribution<float>(0.0f, 1.0f)(g)
                        : floatFromBits(static_cast<uint32_t>(g() & 0x7fffffff));
        c.run(x);
    }
}

TEST(ExactMathFloat, Log10) {
    Check c{"log10f", mpfr_log10, true, [](double x) { return kiv_log10f(static_cast<float>(x)); },
            [](double x) { return log10f(static_cast<float>(x)); }};
    for (double x : specialArguments(true)) c.run(x);
    for (float p = 1.0f; p < 1e10f; p *= 10.0f) c.run(p); // exact results
    aroundThresholds(c, {1.0, 0.00001, 0x1p-126});
    std::mt19937_64 g(5);
    for (long i = 0; i < kRandomFloat; i++) {
        // Gains above the -100 dB floor, their inverses (velocities, the
        // global volume), then every positive float.
        float x = i % 4 == 3 ? floatFromBits(static_cast<uint32_t>(g() & 0x7fffffff))
                             : std::exp(std::uniform_real_distribution<float>(-11.6f, 11.6f)(g));
        if (i % 4 == 2) x = 1.0f / (static_cast<float>(1 + g() % 127) / 127.0f);
        c.run(x);
    }
}

TEST(ExactMathFloat, IntegerPowers) {
    long count = 0, wrong = 0, libmDiffers = 0;
    auto run = [&](float x, int n) {
        float want = referencePown(x, n), got = kiv_pownf(x, n);
        count++;
        if (!same(got, want) && wrong++ < 10)
            ADD_FAILURE() << "pownf(" << hex(x) << ", " << n << ") = " << hex(got) << ", want " << hex(want);
        if (!same(powf(x, static_cast<float>(n)), want)) libmDiffers++;
    };
    for (double x : specialArguments(true))
        for (int n : {0, 1, 2, 3, 63, 64}) run(static_cast<float>(x), n);
    // Halfway cases: (1 + 2^-12)^2 needs 25 bits, as do others of this kind.
    for (int k = 1; k < 24; k++)
        for (int n : {2, 3, 4}) run(1.0f + std::ldexp(1.0f, -k), n), run(1.0f - std::ldexp(1.0f, -k - 1), n);
    for (int n = 0; n <= 64; n++)
        for (float x : {2.0f, 0.5f, 1.5f, 1.9999999f, 0x1p-3f, -1.25f, 0x1.8p-127f, 3.4e38f, 1e-10f}) run(x, n);
    for (int n : {65, 100, 1024}) run(0.999f, n), run(1.0001f, n), run(-1.0f, n);
    EXPECT_TRUE(std::isnan(kiv_pownf(2.0f, -1)));
    EXPECT_TRUE(std::isnan(kiv_pownf(2.0f, 1025)));
    std::mt19937_64 g(6);
    for (long i = 0; i < kRandomFloat; i++) {
        // Decay factors raised to the block length; levels cubed.
        float x = std::uniform_real_distribution<float>(0.0f, 1.0f)(g);
        int n = i % 8 == 7 ? 3 : static_cast<int>(1 + g() % 64);
        if (i % 8 == 6) x = floatFromBits(static_cast<uint32_t>(g()));
        run(x, n);
    }
    printf("pownf: %ld arguments, %ld wrong; the C library differs on %ld\n", count, wrong, libmDiffers);
    EXPECT_EQ(wrong, 0);
}

// sin(pi x) and cos(pi x), worked out by hand: zeros with their signs (sin
// of an integer takes the integer's sign, cos of a half-integer is +0),
// +-1, sqrt(1/2) = 0x1.6a09e667f3bcc9...p-1 rounded down, pi x 2^-149
// rounded to 3 x 2^-149, and sin(pi/6) = cos(pi/3) = 1/2 at the floats
// nearest 1/6 and 1/3, which lie just above them: the sine rounds to 1/2,
// the cosine to an ulp below it. The values near sqrt(3)/2 are MPFR's.
TEST(ExactMathFloat, SinCosPiExactValues) {
    struct Case {
        float x, sin, cos;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 1.0f},
        {-0.0f, -0.0f, 1.0f},
        {0.5f, 1.0f, 0.0f},
        {-0.5f, -1.0f, 0.0f},
        {1.0f, 0.0f, -1.0f},
        {-1.0f, -0.0f, -1.0f},
        {1.5f, -1.0f, 0.0f},
        {-1.5f, 1.0f, 0.0f},
        {-2.5f, -1.0f, 0.0f},
        {2.0f, 0.0f, 1.0f},
        {-3.0f, -0.0f, -1.0f},
        {0x1p22f + 0.5f, 1.0f, 0.0f}, // the largest half-integers and odd integers
        {0x1p23f + 1.0f, 0.0f, -1.0f},
        {-0x1p23f - 1.0f, -0.0f, -1.0f},
        {0x1p24f, 0.0f, 1.0f}, // from here on, even integers only
        {-0x1.fffffep127f, -0.0f, 1.0f},
        {0.25f, 0x1.6a09e6p-1f, 0x1.6a09e6p-1f},
        {-0.25f, -0x1.6a09e6p-1f, 0x1.6a09e6p-1f},
        {0.75f, 0x1.6a09e6p-1f, -0x1.6a09e6p-1f},
        {1.0f / 6, 0.5f, 0x1.bb67aep-1f},
        {1.0f / 3, 0x1.bb67bp-1f, 0x1.fffffep-2f},
        {0x1p-149f, 0x1.8p-148f, 1.0f},
        {-0x1p-149f, -0x1.8p-148f, 1.0f},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(same(kiv_sinpif(c.x), c.sin)) << "sinpi(" << hex(c.x) << ") = " << hex(kiv_sinpif(c.x));
        EXPECT_TRUE(same(kiv_cospif(c.x), c.cos)) << "cospi(" << hex(c.x) << ") = " << hex(kiv_cospif(c.x));
        EXPECT_TRUE(same(reference(mpfr_sinpi, c.x, true), c.sin)) << hex(c.x); // the table itself
        EXPECT_TRUE(same(reference(mpfr_cospi, c.x, true), c.cos)) << hex(c.x);
    }
    for (float x : {INFINITY, -INFINITY, NAN}) {
        EXPECT_TRUE(std::isnan(kiv_sinpif(x))) << x;
        EXPECT_TRUE(std::isnan(kiv_cospif(x))) << x;
    }
}

namespace {

// The arguments for sin(pi x) and cos(pi x): the pan law's quarter turn
// [0, 1/2] densely, the points where the reduction changes quadrant, the
// results closest to a rounding boundary, and random floats of every size.
void sinCosPiArguments(Check &c, uint64_t seed) {
    for (double x : specialArguments(true)) c.run(x);
    aroundThresholds(c, {0.25, 0.5, 0.75, 1.0, -0.25, 1.0 / 6, 1.0 / 3, 0x1p22, 0x1p23, 0x1p24, -0x1p24});
    // Every 1009th float from 0 to 1/2, about a million.
    const uint32_t half = bitsOf(0.5f);
    for (uint32_t u = 0; u <= half; u += 1009) c.run(floatFromBits(u));
    // Every r in [0, 1/4] whose sin(pi r) or cos(pi r) the quick path leaves
    // to the exact one, from a search over all of them; the first two are the
    // results closest to a midpoint, 2^-30.9 and 2^-29.1 ulp away. Then the
    // same through the other quadrants and periods.
    for (float r : {0x1.fafebp-4f, 0x1.ca9b6ap-22f, 0x1.2ca5e4p-19f, 0x1.b4b1f8p-15f, 0x1.d595ecp-15f,
                    0x1.dd732p-6f, 0x1.019148p-4f, 0x1.1a47c8p-13f, 0x1.0e434ep-12f, 0x1.4b794cp-9f}) {
        for (float x : {r, -r, 0.5f - r, 0.5f + r, 1.0f - r, 2.0f + r, -1.5f + r}) c.run(x);
    }
    std::mt19937_64 g(seed);
    for (long i = 0; i < kRandomFloat; i++) {
        // Pan positions t in [0, 1] as 0.5 t, MIDI's 128 pan steps, then
        // floats from every bit pattern and moderate ones with fractions.
        float x = 0.5f * std::uniform_real_distribution<float>(0.0f, 1.0f)(g);
        if (i % 8 == 1) x = 0.5f * (static_cast<float>(g() % 128) / 127.0f);
        if (i % 4 == 2) x = floatFromBits(static_cast<uint32_t>(g()));
        if (i % 4 == 3) x = std::ldexp(std::uniform_real_distribution<float>(-1.0f, 1.0f)(g), static_cast<int>(g() % 50) - 25);
        c.run(x);
    }
}

} // namespace

// The C library has no sin(pi x): its count is for sin(pi x) in double,
// the usual stand-in, rounded to float.
TEST(ExactMathFloat, SinPi) {
    Check c{"sinpif", mpfr_sinpi, true, [](double x) { return kiv_sinpif(static_cast<float>(x)); },
            [](double x) { return static_cast<float>(sin(3.141592653589793 * x)); }};
    sinCosPiArguments(c, 12);
}

TEST(ExactMathFloat, CosPi) {
    Check c{"cospif", mpfr_cospi, true, [](double x) { return kiv_cospif(static_cast<float>(x)); },
            [](double x) { return static_cast<float>(cos(3.141592653589793 * x)); }};
    sinCosPiArguments(c, 13);
}

// ---- Double precision ------------------------------------------------------------------

TEST(ExactMathDouble, Exp2) {
    Check c{"exp2", mpfr_exp2, false, [](double x) { return kiv_exp2(x); },
            [](double x) { return pow(2.0, x); }};
    for (double x : specialArguments(false)) c.run(x);
    aroundThresholds(c, {1024.0, -1022.0, -1074.0, -1075.0, -1020.0, 0.0});
    for (int i = -1080; i <= 1030; i++) c.run(i);
    // Near zero, 2^x = 1 + x ln 2 + ...: x next to (2k + 1) 2^-53 / ln 2
    // puts the result within about 2^-50 of an ulp of a midpoint.
    for (int k = 0; k < 20000; k++) {
        double x = (2.0 * k + 1.0) * 0x1p-53 / 0.6931471805599453;
        for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1.0), -x}) c.run(y);
    }
    std::mt19937_64 g(7);
    for (long i = 0; i < kRandomDouble; i++) {
        // Pitch in cents over 1200 (with the pitch ratio's root key), then
        // every finite double up to the overflow bound and log-uniform ones.
        double x = std::uniform_real_distribution<double>(-30.0, 30.0)(g);
        if (i % 4 == 1) x = std::uniform_real_distribution<double>(-1100.0, 1100.0)(g);
        if (i % 4 == 2) x = doubleFromBits(g()) ;
        if (i % 4 == 3) x = std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(g), -static_cast<int>(g() % 60));
        c.run(x);
    }
}

TEST(ExactMathDouble, Exp10) {
    Check c{"exp10", mpfr_exp10, false, [](double x) { return kiv_exp10(x); },
            [](double x) { return pow(10.0, x); }};
    for (double x : specialArguments(false)) c.run(x);
    aroundThresholds(c, {308.25471555991675, -307.6526555685888, -323.3062153431158, -323.6072453387798, -307.0});
    // Every integer: exact up to 10^22, 10^23 exactly halfway, the rest
    // rational but inexact.
    for (int i = -330; i <= 330; i++) c.run(i);
    for (int k = 0; k < 20000; k++) {
        double x = (2.0 * k + 1.0) * 0x1p-53 / 2.302585092994046;
        for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1.0), -x}) c.run(y);
    }
    std::mt19937_64 g(8);
    for (long i = 0; i < kRandomDouble; i++) {
        // Filter resonance in dB over 20 (0 to 4.8), then wider ranges.
        double x = static_cast<double>(static_cast<float>(g() % 961) / 10.0f) / 20.0;
        if (i % 4 == 1) x = std::uniform_real_distribution<double>(-330.0, 330.0)(g);
        if (i % 4 == 2) x = doubleFromBits(g());
        if (i % 4 == 3) x = std::uniform_real_distribution<double>(0.0, 4.8)(g);
        c.run(x);
    }
}

TEST(ExactMathDouble, Tan) {
    Check c{"tan", mpfr_tan, false, [](double x) { return kiv_tan(x); }, [](double x) { return tan(x); }};
    for (double x : std::initializer_list<double>{0.0, -0.0, NAN, 0x1p-1074, -0x1p-1074, 0x1p-1022, 0x1p-28, 0x1p-27, 1.0, 2.0, -2.0}) c.run(x);
    // Around pi/4, where the evaluation switches to the cotangent, and
    // around pi/2, where tan grows to 1.6e16 and changes sign.
    aroundThresholds(c, {0.7853981633974483, 1.5707963267948966, 0x1p-27});
    double x = 1.5707963267948966;
    for (int i = 0; i < 5000; i++) x = std::nextafter(x, 0.0), c.run(x);
    x = 2.0;
    for (int i = 0; i < 100; i++) c.run(x), c.run(-x), x = std::nextafter(x, 0.0);
    // Out of the covered range: NaN.
    for (double y : std::initializer_list<double>{INFINITY, -INFINITY, 2.0000000000000004, -3.0, 1e300})
        EXPECT_TRUE(std::isnan(kiv_tan(y))) << hex(y);
    std::mt19937_64 g(9);
    for (long i = 0; i < kRandomDouble; i++) {
        // The filter's pi x fc for a float cut-off ratio fc below 0.499,
        // then the whole range and small arguments.
        float fc = std::uniform_real_distribution<float>(0.0f, 0.499f)(g);
        double y = 3.141592653589793 * static_cast<double>(fc);
        if (i % 4 == 1) y = std::uniform_real_distribution<double>(-2.0, 2.0)(g);
        if (i % 4 == 2) y = std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(g), -static_cast<int>(g() % 40));
        if (i % 4 == 3) y = std::uniform_real_distribution<double>(1.5, 1.5707963267948966)(g);
        c.run(y);
    }
}

// ---- The wide fallback on its own -----------------------------------------------------

TEST(ExactMathWide, AgreesWithMpfr) {
    std::mt19937_64 g(10);
    Check e2{"wide exp2", mpfr_exp2, false, [](double x) { return kiv_wide_exp(x, KIV_WIDE_BASE_2, false); }, {}};
    Check e10{"wide exp10", mpfr_exp10, false, [](double x) { return kiv_wide_exp(x, KIV_WIDE_BASE_10, false); }, {}};
    Check ef{"wide expf", mpfr_exp, true, [](double x) { return kiv_wide_exp(x, KIV_WIDE_BASE_E, true); }, {}};
    Check lf{"wide logf", mpfr_log, true, [](double x) { return kiv_wide_log(x, false, true); }, {}};
    Check l10{"wide log10f", mpfr_log10, true, [](double x) { return kiv_wide_log(x, true, true); }, {}};
    Check t{"wide tan", mpfr_tan, false, [](double x) { return kiv_wide_tan(x); }, {}};
    Check sp{"wide sinpif", mpfr_sinpi, true, [](double x) { return kiv_wide_sinpif(static_cast<float>(x), false); }, {}};
    Check cp{"wide cospif", mpfr_cospi, true, [](double x) { return kiv_wide_sinpif(static_cast<float>(x), true); }, {}};
    for (int i = 0; i < 3000; i++) {
        e2.run(std::uniform_real_distribution<double>(-1074.0, 1023.0)(g));
        e10.run(std::uniform_real_distribution<double>(-323.0, 308.0)(g));
        ef.run(std::uniform_real_distribution<float>(-103.0f, 88.0f)(g));
        float p = floatFromBits(static_cast<uint32_t>(g() % 0x7f800000));
        if (p > 0) lf.run(p), l10.run(p);
        double y = std::uniform_real_distribution<double>(0x1p-27, 2.0)(g);
        t.run(i % 2 ? y : -y);
    }
    // r in [-1/4, 1/4], and tiny r whose results are subnormal.
    std::mt19937_64 h(14);
    for (int i = 0; i < 3000; i++) {
        float r = std::uniform_real_distribution<float>(-0.25f, 0.25f)(h);
        if (i % 2) r = std::ldexp(r, -static_cast<int>(h() % 150));
        if (r != 0) sp.run(r), cp.run(r);
    }
    long wrong = 0;
    for (int i = 0; i < 3000; i++) {
        float x = std::uniform_real_distribution<float>(-2.0f, 2.0f)(g);
        int n = static_cast<int>(1 + g() % 64);
        if (!same(kiv_wide_pownf(x, n), referencePown(x, n)) && wrong++ < 10)
            ADD_FAILURE() << "wide pownf(" << hex(x) << ", " << n << ")";
    }
}

// The library picks fused multiply-adds for the exact products when the CPU
// has them; the copy compiled here uses Dekker's products. Both must give
// the same bits (and the library's are checked against MPFR above).
TEST(ExactMathDouble, PlainProductsGiveTheSameBits) {
    std::mt19937_64 g(11);
    long differ = 0;
    for (long i = 0; i < 300000; i++) {
        const double e = std::uniform_real_distribution<double>(-1100.0, 1100.0)(g);
        const double t = std::uniform_real_distribution<double>(-2.0, 2.0)(g);
        const double z = (2.0 * static_cast<double>(i % 20000) + 1.0) * 0x1p-53 / 0.6931471805599453;
        if (!same(exp2Impl(e), kiv_exp2(e)) || !same(exp2Impl(z), kiv_exp2(z))) differ++;
        if (!same(exp10Impl(e / 3.4), kiv_exp10(e / 3.4))) differ++;
        if (!same(tanImpl(t), kiv_tan(t))) differ++;
    }
    EXPECT_EQ(differ, 0);
}
