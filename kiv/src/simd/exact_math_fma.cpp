// The double-precision quick paths compiled with fused multiply-adds (-mfma),
// which make their exact products cheap. Chosen at run time on a CPU that
// has them (exact_math.cpp); -ffp-contract=off still keeps every other
// multiply and add apart, so the results are those of the plain build.
#include "math/exact_math_double.h"

extern "C" {

double kiv_exp2_fma(double x) noexcept { return exp2Impl(x); }
double kiv_exp10_fma(double x) noexcept { return exp10Impl(x); }
double kiv_tan_fma(double x) noexcept { return tanImpl(x); }

} // extern "C"
