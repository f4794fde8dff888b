// Set-up arithmetic of the effects from additions, multiplications and
// divisions only. The platform's exp and sin may differ in the last bit from one
// C library to the next; these give the same double on every IEEE machine, so
// the coefficients, and with them every output sample, are the same everywhere.
#ifndef KIV_MIDI_SETUP_MATH_H
#define KIV_MIDI_SETUP_MATH_H

#include <cstdint>

namespace kivfx {

constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLog2Of10 = 3.321928094887362;

// 2^x. Below 2^-1000 it gives 0, above 2^1000 it gives 2^1000; NaN gives 0.
inline double exp2Basic(double x) {
    if (!(x > -1000.0)) return 0.0;
    if (x > 1000.0) x = 1000.0;
    int64_t whole = static_cast<int64_t>(x); // toward zero
    if (static_cast<double>(whole) > x) --whole;
    // e^r for r in [0, ln 2): the series has converged to the last bit by 22 terms.
    const double r = (x - static_cast<double>(whole)) * kLn2;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 22; ++k) {
        term = term * r / k;
        sum += term;
    }
    for (; whole > 0; --whole) sum *= 2.0;
    for (; whole < 0; ++whole) sum *= 0.5;
    return sum;
}

// sin(2 pi t) for t in [0, 1].
inline double sinTurns(double t) {
    double x = 2.0 * kPi * t;
    if (x > kPi) x -= 2.0 * kPi;
    // |x| <= pi: the Taylor terms fall below 2^-60 of the sum by the 31st power.
    const double xx = x * x;
    double term = x;
    double sum = x;
    for (int k = 3; k <= 31; k += 2) {
        term = -term * xx / ((k - 1) * k);
        sum += term;
    }
    return sum;
}

} // namespace kivfx

#endif // KIV_MIDI_SETUP_MATH_H
