// The reverb: per side eight parallel feedback combs, each with a one-pole
// low-pass in its loop, followed by four series all-pass filters; the right
// side's delays are a little longer than the left side's, which decorrelates
// the two. Each comb's feedback is set from its own length so that all of
// them fall by 60 dB in the same time: the decay is one clean exponential at
// the reverb time the settings promise.
#ifndef KIV_MIDI_REVERB_H
#define KIV_MIDI_REVERB_H

#include "kiv/kiv_effects.h"
#include "denormal.h"
#include "zeroed_floats.h"

#include <cstdint>

namespace kivfx {

class Reverb {
public:
    static constexpr int kCombs = 8;
    static constexpr int kAllpasses = 4;

    // Allocates the delay lines for this rate; false when memory runs out.
    bool init(int32_t sampleRate) noexcept;
    void configure(const kiv_reverb_settings &settings) noexcept;
    void clear() noexcept;

    // Adds the reverb of n mono input frames to left and right.
    template <bool FlushDenormals = true>
    void process(const float *input, float *left, float *right, int32_t n) noexcept;

    // True once the tail has died away and the input stayed silent: process
    // then skips frames of silence.
    bool idle() const noexcept { return idle_; }
    // Keeps every frame computed, for measuring the cost of a long decay.
    void setNeverIdle(bool neverIdle) noexcept { neverIdle_ = neverIdle; }
    // The reverb time the settings give, in seconds.
    double reverbTime() const noexcept { return reverbTime_; }
    int32_t combLength(int side, int index) const noexcept { return combs_[side][index].length; }

private:
    // Runs up to n frames in which no delay line wraps; returns the frames
    // done (fewer when the reverb fell idle).
    template <bool Flush>
    int32_t processStretch(const float *input, float *left, float *right, int32_t n) noexcept;
    // Moves every line's place on by frames (never past its end).
    void advance(int32_t frames) noexcept;

    struct DelayLine {
        float *buffer = nullptr;
        int32_t length = 0;
        int32_t pos = 0;
    };
    struct Comb : DelayLine {
        float store = 0.0f; // the loop's low-pass state
        float feedback = 0.0f;
    };
    using Allpass = DelayLine;

    ZeroedFloats memory_;
    Comb combs_[2][kCombs];
    Allpass allpasses_[2][kAllpasses];
    float *preDelay_ = nullptr;
    int32_t preDelayCapacity_ = 0;
    int32_t preDelayLength_ = 0;
    int32_t preDelayPos_ = 0;
    int32_t sampleRate_ = 44100;
    float damp1_ = 0.0f; // the low-pass's share of its previous output
    float damp2_ = 1.0f; // the share of the new comb output
    float wet1_ = 0.0f;  // each side's own output
    float wet2_ = 0.0f;  // the other side's output mixed in (less width)
    double reverbTime_ = 0.0;
    int64_t quietFrames_ = 0;
    int64_t ringFrames_ = 0; // quiet frames after which nothing is left in the loops
    bool idle_ = true;
    bool neverIdle_ = false;
};

} // namespace kivfx

#endif // KIV_MIDI_REVERB_H
