// Signal measurements of the peer comparison: levels, a radix-2 FFT, the
// spectral centroid, band power, pitch tracking, envelope slopes and simple
// statistics. Everything works on stereo interleaved float renders; nothing
// here knows which engine made them.
#ifndef KIV_TESTS_PEER_DSP_H
#define KIV_TESTS_PEER_DSP_H

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <vector>

namespace peer {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

// A stereo render, left and right interleaved.
using Stereo = std::vector<float>;

inline size_t frameCount(const Stereo &s) { return s.size() / 2; }

// Energy of both sides over frames [from, to).
inline double energy(const Stereo &s, size_t from = 0, size_t to = std::numeric_limits<size_t>::max()) {
    to = std::min(to, frameCount(s));
    double e = 0.0;
    for (size_t i = from; i < to; ++i) e += double(s[2 * i]) * s[2 * i] + double(s[2 * i + 1]) * s[2 * i + 1];
    return e;
}

inline double sideEnergy(const Stereo &s, int side) {
    double e = 0.0;
    for (size_t i = 0; i < frameCount(s); ++i) e += double(s[2 * i + side]) * s[2 * i + side];
    return e;
}

// Energy as decibels; silence is -inf, which every comparison treats as its own case.
inline double toDb(double e) { return e > 0.0 ? 10.0 * std::log10(e) : -std::numeric_limits<double>::infinity(); }

// RMS level in dBFS of frames [from, to), both sides together (a full-scale sine on both sides is -3 dB).
inline double rmsDb(const Stereo &s, size_t from = 0, size_t to = std::numeric_limits<size_t>::max()) {
    to = std::min(to, frameCount(s));
    if (to <= from) return -std::numeric_limits<double>::infinity();
    return toDb(energy(s, from, to) / double(2 * (to - from)));
}

// In-place iterative radix-2 FFT; the size must be a power of two.
inline void fft(std::vector<std::complex<double>> &x) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * kPi / double(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> a = x[i + k], b = x[i + k + len / 2] * w;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
                w *= step;
            }
        }
    }
}

inline const std::vector<double> &hann(size_t n) {
    thread_local std::vector<double> w;
    if (w.size() != n) {
        w.resize(n);
        for (size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(n));
    }
    return w;
}

// Calls visit(power, frameEnergy) for each Hann-windowed frame of the mono sum
// (left + right) / 2 over frames [from, to): power holds |X_k|^2 for bins
// 0 .. n/2, bin k at k x rate / n Hz.
template <typename Visit>
void forEachSpectrum(const Stereo &s, size_t n, size_t hop, size_t from, size_t to, Visit visit) {
    to = std::min(to, frameCount(s));
    const std::vector<double> &w = hann(n);
    std::vector<std::complex<double>> x(n);
    std::vector<double> power(n / 2 + 1);
    for (size_t start = from; start + n <= to; start += hop) {
        for (size_t i = 0; i < n; ++i)
            x[i] = 0.5 * (double(s[2 * (start + i)]) + double(s[2 * (start + i) + 1])) * w[i];
        fft(x);
        double total = 0.0;
        for (size_t k = 0; k <= n / 2; ++k) {
            power[k] = std::norm(x[k]);
            total += power[k];
        }
        visit(power, total);
    }
}

// The spectral centroid in Hz: per 2048-frame Hann frame (hop 1024), averaged
// over the frames weighted by their energy, so that the loud part of a note
// counts and its fading tail little. 0 for silence.
inline double spectralCentroid(const Stereo &s) {
    constexpr size_t n = 2048;
    double weighted = 0.0, weights = 0.0;
    forEachSpectrum(s, n, n / 2, 0, frameCount(s), [&](const std::vector<double> &p, double total) {
        if (total <= 0.0) return;
        double moment = 0.0;
        for (size_t k = 1; k < p.size(); ++k) moment += double(k) * p[k];
        weighted += moment * double(kRate) / double(n);
        weights += total;
    });
    return weights > 0.0 ? weighted / weights : 0.0;
}

// Mean power spectrum (Welch: 8192-frame Hann frames, half overlap) of frames [from, to).
inline std::vector<double> meanSpectrum(const Stereo &s, size_t from, size_t to, size_t n = 8192) {
    std::vector<double> sum(n / 2 + 1, 0.0);
    int frames = 0;
    forEachSpectrum(s, n, n / 2, from, to, [&](const std::vector<double> &p, double) {
        for (size_t k = 0; k < p.size(); ++k) sum[k] += p[k];
        ++frames;
    });
    for (double &v : sum) v /= std::max(frames, 1);
    return sum;
}

// Power of a mean spectrum of size n in the band of a sixth of an octave around hz, in dB.
inline double bandDb(const std::vector<double> &spectrum, double hz, size_t n = 8192) {
    const double lo = hz * std::pow(2.0, -1.0 / 12.0), hi = hz * std::pow(2.0, 1.0 / 12.0);
    double sum = 0.0;
    for (size_t k = 1; k < spectrum.size(); ++k) {
        const double f = double(k) * kRate / double(n);
        if (f >= lo && f <= hi) sum += spectrum[k];
    }
    return toDb(sum);
}

// Pitch track of a sine-like tone from its rising zero crossings (found by
// linear interpolation on the mono sum) over frames [from, to): one value per
// period, in cents relative to the median period.
inline std::vector<double> pitchTrackCents(const Stereo &s, size_t from, size_t to) {
    to = std::min(to, frameCount(s));
    std::vector<double> crossings;
    auto mono = [&](size_t i) { return double(s[2 * i]) + double(s[2 * i + 1]); };
    for (size_t i = from + 1; i < to; ++i) {
        const double a = mono(i - 1), b = mono(i);
        if (a < 0.0 && b >= 0.0) crossings.push_back(double(i - 1) + a / (a - b));
    }
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    if (periods.empty()) return {};
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::vector<double> cents;
    for (double p : periods) cents.push_back(1200.0 * std::log2(median / p));
    return cents;
}

// Half the swing of a pitch track (peak deviation), leaving out the extreme
// 1% at either end so that a single odd period cannot decide it.
inline double pitchDeviationCents(const std::vector<double> &cents) {
    if (cents.size() < 10) return 0.0;
    std::vector<double> sorted = cents;
    std::sort(sorted.begin(), sorted.end());
    const size_t cut = sorted.size() / 100;
    return 0.5 * (sorted[sorted.size() - 1 - cut] - sorted[cut]);
}

// Level in dB per block of `block` frames (RMS of both sides).
inline std::vector<double> envelopeDb(const Stereo &s, size_t block) {
    std::vector<double> out;
    for (size_t start = 0; start + block <= frameCount(s); start += block) out.push_back(rmsDb(s, start, start + block));
    return out;
}

// Least-squares slope in dB per second of an envelope (blocks of `block`
// frames) over its first stretch after index `from` that lies between `top`
// and `bottom` dB: the points from where the level first falls below top to
// where it first falls below bottom. NaN when the stretch has fewer than 4 points.
inline double slopeDbPerSecond(const std::vector<double> &env, size_t block, size_t from, double top, double bottom) {
    size_t a = from;
    while (a < env.size() && !(env[a] < top)) ++a;
    size_t b = a;
    while (b < env.size() && env[b] >= bottom) ++b;
    if (b < a + 4) return std::nan("");
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = double(b - a);
    for (size_t i = a; i < b; ++i) {
        const double x = double(i) * double(block) / kRate, y = env[i];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// The p-quantile (0..1) of values, by the nearest rank.
inline double quantile(std::vector<double> values, double p) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(std::ceil(p * double(values.size()))) - (p > 0 ? 1 : 0));
    return values[i];
}

} // namespace peer

#endif // KIV_TESTS_PEER_DSP_H
