// The interpolation measurement shared by tests/test_interpolation_quality.cpp
// (kiv alone) and tests/peer/interpolation_fluidsynth.cpp (kiv beside
// libfluidsynth): the test signals as one-sample fonts, one note rendered at a
// pitch ratio, and the error energy away from the note's harmonics.
//
// Every signal is periodic over P source points and its loop holds whole
// periods, so a read that reproduced the signal exactly would give nothing but
// the harmonics of ratio / P cycles per output frame. The loop lies inside the
// sample with the signal going on around it, as fonts are made, so that the
// cubic and sinc reads take the loop's seam (and the vector lanes); a loop
// over the whole sample takes the renderer's point-by-point reads instead. A
// note at the sample's root key with the sample's rate set to the output rate
// times the ratio steps by exactly the ratio.
//
// The ratios are 749/1000 and 1498/1000, so the voice's read position repeats
// after 64000 output frames for every P here (8, 32, 64): the measured stretch
// is that long, every harmonic then fills it with whole cycles, the harmonics
// are orthogonal there and the error components are orthogonal to them as
// well. The fit is exact without a window and nothing leaks between the two.
#ifndef KIV_TESTS_PEER_INTERPOLATION_MEASURE_H
#define KIV_TESTS_PEER_INTERPOLATION_MEASURE_H

#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"
#include "support/sf2_writer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

namespace interp {

// At this rate the default cut-off of 13500 cents (19.9 kHz) lies above
// 0.499 of the rate, where kiv turns the voice's low-pass off, so kiv's
// figures are the reads' own; at 48 kHz the filter would shape the images
// near the Nyquist frequency (the basic model's lifts them by up to 0.9 dB).
// FluidSynth's figures include whatever its own filter does there.
constexpr int32_t kOutputRate = 32000;
// Frames before the measured stretch: the attack, and the first pass through
// the sample before the loop.
constexpr int32_t kSkip = 8192;
constexpr int32_t kMeasured = 64000;
constexpr int32_t kLoopLength = 4096; // 512 periods of 8, 64 of 64
constexpr int32_t kAroundLoop = 64;   // points before and after the loop
constexpr double kPi = 3.141592653589793;

struct Ratio {
    const char *name;
    double value;
};
constexpr Ratio kRatios[] = {{"0.749", 0.749}, {"1.498", 1.498}};

// A periodic signal: a sum of sines of harmonics 1..maxHarmonic of period
// points, harmonic k at 1/k (a saw) or only the first (a sine).
struct Signal {
    const char *name;
    int period;
    int maxHarmonic;
};
// The band-limited saw stops at harmonic 15 of 64, 0.234 of the source rate,
// so that its images (from 0.766 up) lie far from the passband at either
// ratio; the full-band saw runs to harmonic 31, just below the source's
// Nyquist frequency, and at ratio 1.498 its harmonics above 0.334 of the
// source rate fold back unless the read removes them.
constexpr Signal kSineEighth{"sine fs/8", 8, 1};
constexpr Signal kSine32{"sine fs/32", 32, 1};
constexpr Signal kSawBandLimited{"saw <0.25fs", 64, 15};
constexpr Signal kSawFullBand{"saw full-band", 64, 31};

// length points of the signal, the peak at 30000.
inline std::vector<int16_t> signalData(const Signal &s, int length) {
    std::vector<double> x(length);
    double peak = 0.0;
    for (int n = 0; n < length; ++n) {
        double v = 0.0;
        for (int k = 1; k <= s.maxHarmonic; ++k)
            v += std::sin(2.0 * kPi * static_cast<double>(k * (n % s.period)) / s.period) / k;
        x[n] = v;
        peak = std::max(peak, std::fabs(v));
    }
    std::vector<int16_t> data(length);
    for (int n = 0; n < length; ++n) data[n] = static_cast<int16_t>(std::lround(30000.0 * x[n] / peak));
    return data;
}

// The source rate that makes a note at the root key step by the ratio.
inline uint32_t sourceRate(const Ratio &r) { return static_cast<uint32_t>(std::lround(kOutputRate * r.value)); }

enum class Loop { inside, wholeSample };

// One preset over one looped sample of the signal, root key 60: the loop
// inside the sample, kAroundLoop points on either side, or over the whole
// sample.
inline sf2::Font signalFont(const Signal &s, const Ratio &r, Loop loop = Loop::inside) {
    const int around = loop == Loop::inside ? kAroundLoop : 0;
    sf2::Font font = sf2::simpleFont(signalData(s, kLoopLength + 2 * around), true);
    sf2::Sample &sample = font.samples[0];
    sample.startLoop = sample.start + static_cast<uint32_t>(around);
    sample.endLoop = sample.startLoop + static_cast<uint32_t>(kLoopLength);
    sample.sampleRate = sourceRate(r);
    return font;
}

// The note's fundamental, in cycles per output frame.
inline double fundamental(const Signal &s, const Ratio &r) { return r.value / s.period; }

// The energy of x[from .. from + kMeasured) left after a least-squares fit of a
// constant and a cosine and sine at every harmonic of f0 below the output's
// Nyquist frequency, over the stretch's energy, in dB. The components are
// orthogonal over the stretch (see above), so each is fitted and removed on
// its own.
inline double offHarmonicDb(const std::vector<float> &x, size_t from, double f0) {
    const size_t n = kMeasured;
    if (x.size() < from + n) return 0.0;
    std::vector<double> r(x.begin() + static_cast<std::ptrdiff_t>(from),
                          x.begin() + static_cast<std::ptrdiff_t>(from + n));
    double total = 0.0, mean = 0.0;
    for (double v : r) {
        total += v * v;
        mean += v;
    }
    if (total == 0.0) return 0.0;
    mean /= static_cast<double>(n);
    for (double &v : r) v -= mean;
    // cos and sin by a rotating phasor, set afresh every 512 frames.
    auto phasor = [](double nu, size_t i) {
        const double t = nu * static_cast<double>(i);
        const double a = 2.0 * kPi * (t - std::floor(t));
        return std::pair<double, double>(std::cos(a), std::sin(a));
    };
    for (int k = 1; k * f0 < 0.5; ++k) {
        const double nu = k * f0;
        const double wc = std::cos(2.0 * kPi * nu), ws = std::sin(2.0 * kPi * nu);
        double c = 0.0, s = 0.0;
        for (int pass = 0; pass < 2; ++pass) {
            const double a = 2.0 * c / static_cast<double>(n), b = 2.0 * s / static_cast<double>(n);
            double zc = 1.0, zs = 0.0;
            for (size_t i = 0; i < n; ++i) {
                if (i % 512 == 0) std::tie(zc, zs) = phasor(nu, i);
                if (pass == 0) {
                    c += r[i] * zc;
                    s += r[i] * zs;
                } else {
                    r[i] -= a * zc + b * zs;
                }
                const double nc = zc * wc - zs * ws;
                zs = zc * ws + zs * wc;
                zc = nc;
            }
        }
    }
    double rest = 0.0;
    for (double v : r) rest += v * v;
    return 10.0 * std::log10(std::max(rest, 1e-300) / total);
}

// The amplitude of the component at nu cycles per frame over the stretch, by
// correlation (exact for the harmonics, see above).
inline double amplitudeAt(const std::vector<float> &x, size_t from, double nu) {
    if (x.size() < from + kMeasured) return 0.0;
    double c = 0.0, s = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(kMeasured); ++i) {
        const double t = nu * static_cast<double>(i);
        const double a = 2.0 * kPi * (t - std::floor(t));
        c += x[from + i] * std::cos(a);
        s += x[from + i] * std::sin(a);
    }
    return 2.0 * std::sqrt(c * c + s * s) / kMeasured;
}

// The level of harmonic k of a saw relative to its fundamental, over the
// source's own ratio (1/k), in dB: what the read takes off near the top of
// the passband.
inline double sawDroopDb(const std::vector<float> &x, size_t from, double f0, int k) {
    const double a1 = amplitudeAt(x, from, f0);
    if (a1 == 0.0) return 0.0;
    return 20.0 * std::log10(amplitudeAt(x, from, k * f0) * k / a1);
}

// kSkip + kMeasured mono frames of one note at the root key through kiv at
// 0 dB, rendered in 64-frame blocks; empty when the font does not load or
// the model or interpolation is refused.
inline std::vector<float> renderKiv(const std::vector<uint8_t> &fontBytes, kiv_model model,
                                    kiv_interpolation interpolation) {
    kiv *f = kiv_load_memory(fontBytes.data(), static_cast<int32_t>(fontBytes.size()));
    if (!f) return {};
    std::vector<float> out;
    if (kiv_set_model(f, model) && kiv_set_interpolation(f, interpolation)) {
        kiv_set_output(f, KIV_MONO, kOutputRate, 0.0f);
        kiv_note_on(f, 0, 60, 1.0f);
        out.resize(kSkip + kMeasured);
        for (size_t done = 0; done < out.size(); done += 64)
            kiv_render_float(f, out.data() + done, static_cast<int32_t>(std::min<size_t>(64, out.size() - done)), 0);
    }
    kiv_close(f);
    return out;
}

} // namespace interp

#endif // KIV_TESTS_PEER_INTERPOLATION_MEASURE_H
