#include "chorus.h"

#include "settings_clamp.h"
#include "setup_math.h"

#include <algorithm>

namespace kivfx {

namespace {

constexpr double kBaseDelay = 0.007; // seconds: short enough to fuse with the dry sound, never an echo
constexpr double kMaxDepth = 0.020;
constexpr float kMaxRate = 10.0f;

} // namespace

bool Chorus::init(int32_t sampleRate) noexcept {
    sampleRate_ = sampleRate;
    // Two samples beyond the longest delay for the interpolation's second tap.
    const int64_t longest = static_cast<int64_t>((kBaseDelay + kMaxDepth) * sampleRate) + 2;
    uint32_t size = 1;
    while (size < longest + 1) size <<= 1;
    if (!line_.allocate(size)) return false;
    mask_ = size - 1;
    reach_ = longest + 1;
    silentFrames_ = reach_;
    writePos_ = 0;
    phase_ = 0;
    return true;
}

const Chorus::Sweep &Chorus::sweep() noexcept {
    static const Sweep table = [] {
        Sweep t;
        for (int i = 0; i <= kTableSize; ++i)
            t.value[i] = static_cast<float>(0.5 + 0.5 * sinTurns(static_cast<double>(i % kTableSize) / kTableSize));
        return t;
    }();
    return table;
}

void Chorus::configure(const kiv_chorus_settings &s) noexcept {
    voices_ = std::min(std::max(s.voices, 1), kMaxVoices);
    const double rate = clampSetting(s.rate, 0.0f, kMaxRate);
    // Turns of the sweep per sample; at a very low output rate more than one,
    // of which only the fraction moves the phase.
    const double turns = rate / sampleRate_;
    const double fraction = turns - static_cast<double>(static_cast<int64_t>(turns));
    const double step = fraction * 4294967296.0 + 0.5;
    phaseStep_ = step >= 4294967296.0 ? 0u : static_cast<uint32_t>(step);
    const double depth = clampSetting(s.depth, 0.0f, 1000.0f * static_cast<float>(kMaxDepth)) / 1000.0;
    baseDelay_ = static_cast<float>(kBaseDelay * sampleRate_);
    depth_ = static_cast<float>(depth * sampleRate_);
    const float level = clampSetting(s.level, 0.0f, 1.0f);
    // Tap v sits at v / (voices - 1) from left to right; each side's gains add
    // up to the level.
    for (int v = 0; v < voices_; ++v) {
        phaseOffset_[v] = static_cast<uint32_t>((static_cast<uint64_t>(v) << 32) / voices_);
        const float place = voices_ == 1 ? 0.5f : static_cast<float>(v) / static_cast<float>(voices_ - 1);
        const float share = 2.0f / static_cast<float>(voices_);
        gainLeft_[v] = level * (1.0f - place) * share;
        gainRight_[v] = level * place * share;
    }
}

void Chorus::clear() noexcept {
    line_.clear();
    silentFrames_ = reach_;
}

void Chorus::process(const float *input, float *left, float *right, int32_t n) noexcept {
    float *const line = line_.data();
    const uint32_t mask = mask_;
    uint32_t writePos = writePos_;
    uint32_t phase = phase_;
    const uint32_t step = phaseStep_;
    const int voices = voices_;
    const float base = baseDelay_;
    const float depth = depth_;
    const float *const table = sweep().value;
    for (int32_t k = 0; k < n; ++k) {
        const float in = input[k];
        if (in == 0.0f) {
            // While the line holds only zeros every tap reads zero: skip the
            // frame, but keep the sweep moving so the output does not depend
            // on where the silence fell.
            if (silentFrames_ >= reach_) {
                phase += step;
                continue;
            }
            ++silentFrames_;
        } else {
            silentFrames_ = 0;
        }
        line[writePos] = in;
        float l = 0.0f;
        float r = 0.0f;
        for (int v = 0; v < voices; ++v) {
            const uint32_t p = phase + phaseOffset_[v];
            const uint32_t index = p >> (32 - kTableBits);
            const float frac = static_cast<float>(p & ((1u << (32 - kTableBits)) - 1)) * 0x1p-24f;
            const float sweep = table[index] + (table[index + 1] - table[index]) * frac;
            const float delay = base + depth * sweep;
            const uint32_t whole = static_cast<uint32_t>(delay);
            const float part = delay - static_cast<float>(whole);
            const float a = line[(writePos - whole) & mask];
            const float b = line[(writePos - whole - 1) & mask];
            const float y = a + (b - a) * part;
            l += y * gainLeft_[v];
            r += y * gainRight_[v];
        }
        left[k] += l;
        right[k] += r;
        writePos = (writePos + 1) & mask;
        phase += step;
    }
    writePos_ = writePos;
    phase_ = phase;
}

} // namespace kivfx
