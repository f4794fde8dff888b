// The chorus: one delay line read by up to eight taps, each swept between a
// fixed 7 ms and 7 ms plus the depth by its own sine LFO, the LFOs spaced
// evenly over one cycle, the taps spread from left to right. It has no
// feedback, so nothing in it can build up or decay into denormal numbers.
#ifndef KIV_MIDI_CHORUS_H
#define KIV_MIDI_CHORUS_H

#include "kiv/kiv_effects.h"
#include "zeroed_floats.h"

#include <cstdint>

namespace kivfx {

class Chorus {
public:
    static constexpr int kMaxVoices = 8;

    // Allocates the delay line for this rate; false when memory runs out.
    bool init(int32_t sampleRate) noexcept;
    void configure(const kiv_chorus_settings &settings) noexcept;
    void clear() noexcept;
    // Adds the chorus of n mono input frames to left and right.
    void process(const float *input, float *left, float *right, int32_t n) noexcept;
    // True while the delay line holds nothing but silence.
    bool idle() const noexcept { return silentFrames_ >= reach_; }

private:
    static constexpr int kTableBits = 8;
    static constexpr int kTableSize = 1 << kTableBits;

    // 0.5 + 0.5 sin over one cycle, with the first value again at the end;
    // made once, on first use.
    struct Sweep {
        float value[kTableSize + 1];
    };
    static const Sweep &sweep() noexcept;

    ZeroedFloats line_;
    uint32_t mask_ = 0;
    uint32_t writePos_ = 0;
    int32_t sampleRate_ = 44100;
    int voices_ = 0;
    uint32_t phase_ = 0; // LFO phase of the first tap, a full cycle = 2^32
    uint32_t phaseStep_ = 0;
    uint32_t phaseOffset_[kMaxVoices] = {};
    float baseDelay_ = 0.0f; // samples
    float depth_ = 0.0f;     // samples
    float gainLeft_[kMaxVoices] = {};
    float gainRight_[kMaxVoices] = {};
    int64_t silentFrames_ = 0;
    int64_t reach_ = 0; // silent input frames after which every tap reads zeros
};

} // namespace kivfx

#endif // KIV_MIDI_CHORUS_H
