// The base of the kiv library's inside: the unit conversions, the one
// allocation place and the sample-count helper every layer uses. Nothing here
// is part of the public header or exported from a shared build; each layer
// has its own header beside this one, and the tests reach them all.
#ifndef KIV_BASE_H
#define KIV_BASE_H

#include "kiv/kiv.h"
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Unit conversions --------------------------------------------------------

// 2^(t/1200) seconds, single precision.
float kiv_timecents2Secsf(float timecents) KIV_NOEXCEPT;
// 2^(t/1200) seconds, double precision.
double kiv_timecents2Secsd(double timecents) KIV_NOEXCEPT;
// 8.176 x 2^(c/1200) Hz.
float kiv_cents2Hertz(float cents) KIV_NOEXCEPT;
// 10^(0.05 db) when db > -100, else 0.
float kiv_decibelsToGain(float db) KIV_NOEXCEPT;
// 20 log10(g) when g > 0.00001, else -100.
float kiv_gainToDecibels(float gain) KIV_NOEXCEPT;

// ---- Memory --------------------------------------------------------------------
// Every allocation of the library goes through these, so that tests can make
// the n-th one fail. kiv_mem_realloc(p, 0) frees nothing and returns null only
// when it fails; callers never ask for 0 bytes.

void *kiv_mem_alloc(size_t bytes) KIV_NOEXCEPT;
void *kiv_mem_realloc(void *block, size_t bytes) KIV_NOEXCEPT;
// A block of count x size zero bytes (neither 0), or null when it cannot be had.
// A large one comes straight from the system, so its pages cost nothing until
// they are written: what a partial load leaves alone is never backed.
void *kiv_mem_calloc(size_t count, size_t size) KIV_NOEXCEPT;
void kiv_mem_free(void *block) KIV_NOEXCEPT;
// Test hook: the n-th allocation from now on (1 = the next) and every later one
// fail; 0 switches failures off. Returns the number of allocations made since
// the last call.
int64_t kiv_mem_fail_from(int64_t n) KIV_NOEXCEPT;
// Asks the system to back bytes from..to of an allocated block with memory at
// once, rather than one page fault at a time as they are first written. Only
// advice: where the system cannot, nothing happens.
void kiv_mem_prefault(void *block, size_t from, size_t to) KIV_NOEXCEPT;

// ---- Sample counts -------------------------------------------------------------

// A sample count from a float: truncated toward zero and saturated to the
// int32 range, NaN giving 0, so very long times (key-scaled holds, say) stay
// long instead of wrapping to a negative count.
int32_t kiv_trunc_samples(float samples) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_BASE_H
