// Unit conversions shared by the loader and the voice engine.
#include "base/kiv_base.h"
#include "math/exact_math.h"

extern "C" {

float kiv_timecents2Secsf(float timecents) noexcept { return kiv_exp2f(timecents / 1200.0f); }

double kiv_timecents2Secsd(double timecents) noexcept { return kiv_exp2(timecents / 1200.0); }

float kiv_cents2Hertz(float cents) noexcept { return 8.176f * kiv_exp2f(cents / 1200.0f); }

float kiv_decibelsToGain(float db) noexcept { return db > -100.0f ? kiv_exp10f(0.05f * db) : 0.0f; }

float kiv_gainToDecibels(float gain) noexcept { return gain <= 0.00001f ? -100.0f : 20.0f * kiv_log10f(gain); }

} // extern "C"
