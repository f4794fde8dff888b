// Unit conversions shared by the loader and the voice engine.
#include "kiv_base.h"

#include <math.h>

extern "C" {

float kiv_timecents2Secsf(float timecents) noexcept { return powf(2.0f, timecents / 1200.0f); }

double kiv_timecents2Secsd(double timecents) noexcept { return pow(2.0, timecents / 1200.0); }

float kiv_cents2Hertz(float cents) noexcept { return 8.176f * powf(2.0f, cents / 1200.0f); }

float kiv_decibelsToGain(float db) noexcept { return db > -100.0f ? powf(10.0f, 0.05f * db) : 0.0f; }

float kiv_gainToDecibels(float gain) noexcept { return gain <= 0.00001f ? -100.0f : 20.0f * log10f(gain); }

} // extern "C"
