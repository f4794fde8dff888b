// Exhaustive check of the single-precision functions against GNU MPFR:
// every float argument in the range given (every float whose result is
// neither an overflow nor zero; for sinpif and cospif every float and the
// infinities), split over threads. Prints the number of wrong results,
// which must be 0, and how many times the C library's function differs
// from the correctly rounded result.
//
//   sweep FUNCTION [THREADS]
//   FUNCTION: exp2f expf exp10f logf log10f cube sinpif cospif
//
// Run by scripts/check_exact_math.sh; it takes tens of minutes per function.
#include "math/exact_math.h"

#include <mpfr.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using MpfrFunction = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);

struct Job {
    const char *name;
    float (*ours)(float);
    float (*libm)(float);
    MpfrFunction mpfr; // null: the cube, x^3
    float low, high;   // the range swept, both ends included
};

float cube(float x) { return kiv_pownf(x, 3); }
float libmCube(float x) { return powf(x, 3.0f); }
float libmExp2(float x) { return powf(2.0f, x); }
float libmExp10(float x) { return powf(10.0f, x); }
float libmExp(float x) { return expf(x); }
float libmLog(float x) { return logf(x); }
float libmLog10(float x) { return log10f(x); }
// The C library has no sin(pi x); this is the usual stand-in.
float libmSinPi(float x) { return static_cast<float>(sin(3.141592653589793 * x)); }
float libmCosPi(float x) { return static_cast<float>(cos(3.141592653589793 * x)); }

const Job kJobs[] = {
    {"exp2f", kiv_exp2f, libmExp2, mpfr_exp2, -150.0f, 128.0f},
    {"expf", kiv_expf, libmExp, mpfr_exp, -104.0f, 89.0f},
    {"exp10f", kiv_exp10f, libmExp10, mpfr_exp10, -46.0f, 39.0f},
    {"logf", kiv_logf, libmLog, mpfr_log, 0.0f, INFINITY},
    {"log10f", kiv_log10f, libmLog10, mpfr_log10, 0.0f, INFINITY},
    // The volume controllers' level is a product of two values in [0, 1].
    {"cube", cube, libmCube, nullptr, 0.0f, 1.0f},
    {"sinpif", kiv_sinpif, libmSinPi, mpfr_sinpi, -INFINITY, INFINITY},
    {"cospif", kiv_cospif, libmCosPi, mpfr_cospi, -INFINITY, INFINITY},
};

bool same(float a, float b) { return (a != a && b != b) || (a == b && std::signbit(a) == std::signbit(b)); }

// Float bit patterns in [low, high] in the order of their values, as a
// signed index: negative floats below zero, ordered.
int64_t indexOf(float x) {
    uint32_t u;
    memcpy(&u, &x, sizeof u);
    return (u >> 31) ? -static_cast<int64_t>(u & 0x7fffffff) : static_cast<int64_t>(u);
}
float floatAt(int64_t i) {
    uint32_t u = i < 0 ? (0x80000000u | static_cast<uint32_t>(-i)) : static_cast<uint32_t>(i);
    float x;
    memcpy(&x, &u, sizeof x);
    return x;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: sweep FUNCTION [THREADS]\n");
        return 2;
    }
    const Job *job = nullptr;
    for (const Job &j : kJobs)
        if (std::string(argv[1]) == j.name) job = &j;
    if (!job) {
        fprintf(stderr, "sweep: unknown function %s\n", argv[1]);
        return 2;
    }
    const int threads = argc > 2 ? std::max(1, atoi(argv[2])) : 1;
    const int64_t first = indexOf(job->low), last = indexOf(job->high);
    std::atomic<int64_t> next{first}, wrong{0}, libmDiffers{0}, done{0};
    constexpr int64_t kChunk = 1 << 16;

    auto work = [&]() {
        mpfr_t a, r;
        mpfr_init2(a, 24);
        mpfr_init2(r, 24);
        mpfr_set_emin(-148);
        mpfr_set_emax(128);
        for (;;) {
            const int64_t begin = next.fetch_add(kChunk);
            if (begin > last) break;
            const int64_t end = std::min(last + 1, begin + kChunk);
            int64_t localWrong = 0, localLibm = 0;
            for (int64_t i = begin; i < end; i++) {
                const float x = floatAt(i);
                mpfr_set_flt(a, x, MPFR_RNDN);
                int t = job->mpfr ? job->mpfr(r, a, MPFR_RNDN) : mpfr_pow_ui(r, a, 3, MPFR_RNDN);
                t = mpfr_subnormalize(r, t, MPFR_RNDN);
                const float want = mpfr_get_flt(r, MPFR_RNDN);
                if (!same(job->ours(x), want)) {
                    if (localWrong++ < 5)
                        printf("%s(%a) = %a, want %a\n", job->name, x, job->ours(x), want);
                }
                if (!same(job->libm(x), want)) localLibm++;
            }
            wrong += localWrong;
            libmDiffers += localLibm;
            done += end - begin;
        }
        mpfr_clears(a, r, static_cast<mpfr_ptr>(nullptr));
        mpfr_free_cache();
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) pool.emplace_back(work);
    for (std::thread &t : pool) t.join();
    printf("%s over [%a, %a]: %lld arguments, %lld wrong; the C library differs on %lld\n", job->name,
           static_cast<double>(job->low), static_cast<double>(job->high), static_cast<long long>(done.load()),
           static_cast<long long>(wrong.load()), static_cast<long long>(libmDiffers.load()));
    return wrong.load() == 0 ? 0 : 1;
}
