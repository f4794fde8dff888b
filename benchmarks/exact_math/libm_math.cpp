// The C library's functions behind the names of the library's own, for
// scripts/bench_exact_math.sh: a build with this file in place of
// kiv/src/math/exact_math.cpp renders as kiv did with the platform's math library.
#include "math/exact_math.h"

#include <math.h>

extern "C" {

double kiv_exp2(double x) noexcept { return pow(2.0, x); }
double kiv_exp10(double x) noexcept { return pow(10.0, x); }
double kiv_tan(double x) noexcept { return tan(x); }
float kiv_exp2f(float x) noexcept { return powf(2.0f, x); }
float kiv_expf(float x) noexcept { return expf(x); }
float kiv_exp10f(float x) noexcept { return powf(10.0f, x); }
float kiv_logf(float x) noexcept { return logf(x); }
float kiv_log10f(float x) noexcept { return log10f(x); }
float kiv_pownf(float x, int32_t n) noexcept { return powf(x, static_cast<float>(n)); }
float kiv_sinpif(float x) noexcept { return sinf(3.14159265f * x); }
float kiv_cospif(float x) noexcept { return cosf(3.14159265f * x); }

} // extern "C"
