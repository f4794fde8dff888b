#include "reverb.h"

#include "settings_clamp.h"
#include "setup_math.h"

#include <algorithm>
#include <new>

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
    try {
        memory_.assign(total, 0.0f);
    } catch (const std::bad_alloc &) {
        return false;
    }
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
        std::fill(preDelay_, preDelay_ + preDelayCapacity_, 0.0f);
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
    std::fill(memory_.begin(), memory_.end(), 0.0f);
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

template <bool Flush>
inline float combStep(float *buffer, int32_t length, int32_t &pos, float &store, float feedback, float damp1,
                      float damp2, float input) {
    // With the input and the low-pass state either 0 or at least 2^-66, the
    // value written cannot be denormal: a sum of such values is 0 or above
    // their rounding step, so flushing the state suffices.
    const float out = buffer[pos];
    store = flushIf<Flush>(out * damp2 + store * damp1);
    buffer[pos] = input + store * feedback;
    if (++pos == length) pos = 0;
    return out;
}

template <bool Flush>
inline float allpassStep(float *buffer, int32_t length, int32_t &pos, float input) {
    const float delayed = buffer[pos];
    buffer[pos] = flushIf<Flush>(input + delayed * kAllpassFeedback);
    if (++pos == length) pos = 0;
    return delayed - input;
}

} // namespace

template <bool Flush>
void Reverb::process(const float *input, float *left, float *right, int32_t n) noexcept {
    // The loop state lives in locals, which the output stores cannot alias.
    Comb combs[2][kCombs];
    Allpass allpasses[2][kAllpasses];
    std::copy(&combs_[0][0], &combs_[0][0] + 2 * kCombs, &combs[0][0]);
    std::copy(&allpasses_[0][0], &allpasses_[0][0] + 2 * kAllpasses, &allpasses[0][0]);
    const float damp1 = damp1_;
    const float damp2 = damp2_;
    const float wet1 = wet1_;
    const float wet2 = wet2_;
    float *const pre = preDelay_;
    const int32_t preLength = preDelayLength_;
    int32_t prePos = preDelayPos_;

    for (int32_t k = 0; k < n; ++k) {
        const float in = input[k];
        if (idle_) {
            if (in == 0.0f) continue;
            idle_ = false;
            quietFrames_ = 0;
        }
        float x = in;
        if (preLength > 0) {
            x = pre[prePos];
            pre[prePos] = in;
            if (++prePos == preLength) prePos = 0;
        }
        const float feed = flushIf<Flush>(x * kInputGain);
        float l = 0.0f;
        float r = 0.0f;
        for (int c = 0; c < kCombs; ++c) {
            Comb &cl = combs[0][c];
            l += combStep<Flush>(cl.buffer, cl.length, cl.pos, cl.store, cl.feedback, damp1, damp2, feed);
            Comb &cr = combs[1][c];
            r += combStep<Flush>(cr.buffer, cr.length, cr.pos, cr.store, cr.feedback, damp1, damp2, feed);
        }
        for (int a = 0; a < kAllpasses; ++a) {
            Allpass &al = allpasses[0][a];
            l = allpassStep<Flush>(al.buffer, al.length, al.pos, l);
            Allpass &ar = allpasses[1][a];
            r = allpassStep<Flush>(ar.buffer, ar.length, ar.pos, r);
        }
        left[k] += l * wet1 + r * wet2;
        right[k] += r * wet1 + l * wet2;
        if (neverIdle_) continue;
        if (in == 0.0f && l < kQuietLevel && l > -kQuietLevel && r < kQuietLevel && r > -kQuietLevel) {
            if (++quietFrames_ >= ringFrames_) {
                clear();
                for (auto &side : combs) {
                    for (Comb &comb : side) comb.store = 0.0f;
                }
            }
        } else {
            quietFrames_ = 0;
        }
    }
    std::copy(&combs[0][0], &combs[0][0] + 2 * kCombs, &combs_[0][0]);
    std::copy(&allpasses[0][0], &allpasses[0][0] + 2 * kAllpasses, &allpasses_[0][0]);
    preDelayPos_ = prePos;
}

template void Reverb::process<true>(const float *, float *, float *, int32_t) noexcept;
template void Reverb::process<false>(const float *, float *, float *, int32_t) noexcept;

} // namespace kivfx
