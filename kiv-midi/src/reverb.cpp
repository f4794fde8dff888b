#include "reverb.h"

#include "settings_clamp.h"
#include "setup_math.h"

#include <algorithm>
#include <cstring>

namespace kivfx {

namespace {

// Delay lengths in samples at 44100 Hz, scaled to the output rate. The comb
// lengths are spread over 1116..1617 (25 to 37 ms) with no common factors, so
// their echoes never line up into a flutter.
constexpr int32_t kCombTuning[Reverb::kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int32_t kAllpassTuning[Reverb::kAllpasses] = {556, 441, 341, 225};
constexpr int32_t kStereoSpread = 23;
constexpr int32_t kTuningRate = 44100;
constexpr double kMaxPreDelay = 0.1;
constexpr double kLog2Of40 = 5.321928094887363;
constexpr float kInputGain = 0.03f;  // eight combs in parallel: keeps their sum near the input's level
constexpr float kWetScale = 3.0f;
constexpr float kAllpassFeedback = 0.5f;
constexpr float kMaxDamping = 0.4f;

int32_t scaledLength(int32_t length44k, int32_t rate) {
    const int64_t scaled = (static_cast<int64_t>(length44k) * rate + kTuningRate / 2) / kTuningRate;
    return static_cast<int32_t>(std::max<int64_t>(scaled, 1));
}

} // namespace

bool Reverb::init(int32_t sampleRate) noexcept {
    sampleRate_ = sampleRate;
    size_t total = 0;
    for (int side = 0; side < 2; ++side) {
        for (int c = 0; c < kCombs; ++c) total += scaledLength(kCombTuning[c] + side * kStereoSpread, sampleRate);
        for (int a = 0; a < kAllpasses; ++a)
            total += scaledLength(kAllpassTuning[a] + side * kStereoSpread, sampleRate);
    }
    preDelayCapacity_ = static_cast<int32_t>(kMaxPreDelay * sampleRate + 1.0);
    total += static_cast<size_t>(preDelayCapacity_);
    if (!memory_.allocate(total)) return false;
    float *next = memory_.data();
    auto place = [&](DelayLine &line, int32_t length44k) {
        line.buffer = next;
        line.length = scaledLength(length44k, sampleRate);
        line.pos = 0;
        next += line.length;
    };
    for (int side = 0; side < 2; ++side) {
        for (int c = 0; c < kCombs; ++c) {
            combs_[side][c] = Comb{};
            place(combs_[side][c], kCombTuning[c] + side * kStereoSpread);
        }
        for (int a = 0; a < kAllpasses; ++a) place(allpasses_[side][a], kAllpassTuning[a] + side * kStereoSpread);
    }
    preDelay_ = next;
    preDelayLength_ = 0;
    preDelayPos_ = 0;
    idle_ = true;
    quietFrames_ = 0;
    return true;
}

void Reverb::configure(const kiv_reverb_settings &s) noexcept {
    const double room = clampSetting(s.roomSize, 0.0f, 1.0f);
    reverbTime_ = 0.25 * exp2Basic(room * kLog2Of40);
    // A comb of d samples with loop gain g falls by 60 dB after 3 / -log10(g)
    // trips round its loop; the low-pass passes low frequencies at full gain,
    // so there g^(trips) alone sets the decay.
    for (int side = 0; side < 2; ++side) {
        for (int c = 0; c < kCombs; ++c) {
            Comb &comb = combs_[side][c];
            const double trips = reverbTime_ * sampleRate_ / comb.length;
            comb.feedback = static_cast<float>(exp2Basic(-3.0 * kLog2Of10 / trips));
        }
    }
    const float damping = clampSetting(s.damping, 0.0f, 1.0f) * kMaxDamping;
    damp1_ = damping;
    damp2_ = 1.0f - damping;
    const float width = clampSetting(s.width, 0.0f, 1.0f);
    const float wet = clampSetting(s.level, 0.0f, 1.0f) * kWetScale;
    wet1_ = wet * (width / 2.0f + 0.5f);
    wet2_ = wet * ((1.0f - width) / 2.0f);

    const double preDelay = clampSetting(s.preDelay, 0.0f, static_cast<float>(kMaxPreDelay));
    const int32_t length = std::min(static_cast<int32_t>(preDelay * sampleRate_ + 0.5), preDelayCapacity_);
    if (length != preDelayLength_) {
        if (!idle_) std::fill(preDelay_, preDelay_ + preDelayCapacity_, 0.0f);
        preDelayLength_ = length;
        preDelayPos_ = 0;
    }
    int32_t longestComb = 0;
    int32_t allpassTotal = 0;
    for (int c = 0; c < kCombs; ++c) longestComb = std::max(longestComb, combs_[1][c].length);
    for (int a = 0; a < kAllpasses; ++a) allpassTotal += allpasses_[1][a].length;
    ringFrames_ = static_cast<int64_t>(preDelayLength_) + longestComb + allpassTotal + 1;
}

void Reverb::clear() noexcept {
    // An idle reverb was cleared when it went idle and has taken no input
    // since: every line already holds zeros.
    if (idle_) return;
    memory_.clear();
    for (auto &side : combs_) {
        for (Comb &comb : side) comb.store = 0.0f;
    }
    quietFrames_ = 0;
    idle_ = true;
}

namespace {

template <bool Flush>
inline float flushIf(float x) {
    return Flush ? flushTiny(x) : x;
}

// Four floats in one vector register (SSE, NEON, WebAssembly SIMD); each lane
// does exactly what the scalar code does.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// flushTiny on four values at once: keeps a value whose magnitude is at least
// 2^-66 and at most infinity, so a NaN is dropped to zero as flushTiny drops it.
template <bool Flush>
inline Float4 flushIf4(Float4 x) {
    if (!Flush) return x;
    Int4 bits;
    std::memcpy(&bits, &x, sizeof bits);
    const Int4 magnitude = bits & 0x7FFFFFFF;
    const Int4 keep = (magnitude >= 0x1E800000) & (magnitude <= 0x7F800000);
    bits &= keep;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

inline Float4 gather4(float *const *lines, int32_t k) {
    return Float4{lines[0][k], lines[1][k], lines[2][k], lines[3][k]};
}

inline void scatter4(float *const *lines, int32_t k, Float4 v) {
    lines[0][k] = v[0];
    lines[1][k] = v[1];
    lines[2][k] = v[2];
    lines[3][k] = v[3];
}

} // namespace

// The frames are worked through in stretches in which no delay line wraps
// round, so every line is read and written at consecutive places without a
// test per frame. Within a frame the sixteen combs' low-pass and feedback steps
// are the same operations on sixteen values, done four to a vector register;
// the results are the same bits as comb by comb.
template <bool Flush>
int32_t Reverb::processStretch(const float *input, float *left, float *right, int32_t n) noexcept {
    constexpr int kLines = 2 * kCombs;
    constexpr int kGroups = kLines / 4;
    float *read[kLines];
    Float4 store[kGroups];
    Float4 feedback[kGroups];
    for (int side = 0; side < 2; ++side) {
        for (int c = 0; c < kCombs; ++c) {
            const Comb &comb = combs_[side][c];
            const int line = side * kCombs + c;
            read[line] = comb.buffer + comb.pos;
            store[line / 4][line % 4] = comb.store;
            feedback[line / 4][line % 4] = comb.feedback;
        }
    }
    float *passLeft[kAllpasses];
    float *passRight[kAllpasses];
    for (int a = 0; a < kAllpasses; ++a) {
        passLeft[a] = allpasses_[0][a].buffer + allpasses_[0][a].pos;
        passRight[a] = allpasses_[1][a].buffer + allpasses_[1][a].pos;
    }
    float *const pre = preDelayLength_ > 0 ? preDelay_ + preDelayPos_ : nullptr;
    const Float4 damp1 = Float4{} + damp1_;
    const Float4 damp2 = Float4{} + damp2_;
    const float wet1 = wet1_;
    const float wet2 = wet2_;

    int32_t k = 0;
    while (k < n) {
        const float in = input[k];
        float x = in;
        if (pre) {
            x = pre[k];
            pre[k] = in;
        }
        const Float4 feed = Float4{} + flushIf<Flush>(x * kInputGain);
        Float4 out[kGroups];
        for (int g = 0; g < kGroups; ++g) {
            out[g] = gather4(read + 4 * g, k);
            store[g] = flushIf4<Flush>(out[g] * damp2 + store[g] * damp1);
            // With the input and the low-pass state either 0 or at least
            // 2^-66, the value written cannot be denormal: a sum of such
            // values is 0 or above their rounding step, so flushing the
            // state suffices.
            scatter4(read + 4 * g, k, feed + store[g] * feedback[g]);
        }
        // The sides' sums in comb order, as one comb after the other adds.
        float l = 0.0f;
        float r = 0.0f;
        for (int c = 0; c < kCombs; ++c) l += out[c / 4][c % 4];
        for (int c = kCombs; c < kLines; ++c) r += out[c / 4][c % 4];
        for (int a = 0; a < kAllpasses; ++a) {
            const float delayedLeft = passLeft[a][k];
            passLeft[a][k] = flushIf<Flush>(l + delayedLeft * kAllpassFeedback);
            l = delayedLeft - l;
            const float delayedRight = passRight[a][k];
            passRight[a][k] = flushIf<Flush>(r + delayedRight * kAllpassFeedback);
            r = delayedRight - r;
        }
        left[k] += l * wet1 + r * wet2;
        right[k] += r * wet1 + l * wet2;
        ++k;
        if (neverIdle_) continue;
        if (in == 0.0f && l < kQuietLevel && l > -kQuietLevel && r < kQuietLevel && r > -kQuietLevel) {
            if (++quietFrames_ >= ringFrames_) {
                advance(k);
                clear();
                return k;
            }
        } else {
            quietFrames_ = 0;
        }
    }
    for (int line = 0; line < kLines; ++line) combs_[line / kCombs][line % kCombs].store = store[line / 4][line % 4];
    advance(n);
    return n;
}

void Reverb::advance(int32_t frames) noexcept {
    auto step = [frames](DelayLine &line) {
        line.pos += frames;
        if (line.pos == line.length) line.pos = 0;
    };
    for (int side = 0; side < 2; ++side) {
        for (Comb &comb : combs_[side]) step(comb);
        for (Allpass &ap : allpasses_[side]) step(ap);
    }
    if (preDelayLength_ > 0) {
        preDelayPos_ += frames;
        if (preDelayPos_ == preDelayLength_) preDelayPos_ = 0;
    }
}

template <bool Flush>
void Reverb::process(const float *input, float *left, float *right, int32_t n) noexcept {
    int32_t k = 0;
    while (k < n) {
        if (idle_) {
            while (k < n && input[k] == 0.0f) ++k;
            if (k == n) return;
            idle_ = false;
            quietFrames_ = 0;
        }
        int32_t stretch = n - k;
        for (int side = 0; side < 2; ++side) {
            for (const Comb &comb : combs_[side]) stretch = std::min(stretch, comb.length - comb.pos);
            for (const Allpass &ap : allpasses_[side]) stretch = std::min(stretch, ap.length - ap.pos);
        }
        if (preDelayLength_ > 0) stretch = std::min(stretch, preDelayLength_ - preDelayPos_);
        k += processStretch<Flush>(input + k, left + k, right + k, stretch);
    }
}

template void Reverb::process<true>(const float *, float *, float *, int32_t) noexcept;
template void Reverb::process<false>(const float *, float *, float *, int32_t) noexcept;

} // namespace kivfx
