// The voice engine: envelopes, the low-pass filter, the LFOs and the voice
// record's set-up, pitch, release and rendering.
#ifndef KIV_VOICE_H
#define KIV_VOICE_H

#include "base/kiv_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Constants -----------------------------------------------------------------

// Modulation, gains and filter coefficients are evaluated once per block of
// at most this many frames.
#define KIV_BLOCK_FRAMES 64

// A volume envelope falls by a factor e^-9.226 (about 80.1 dB) over its
// nominal decay or release time.
#define KIV_ENV_DECAY_EXPONENT (-9.226f)
// The release used when a region gives none (and by the quick release), in seconds.
#define KIV_ENV_MIN_RELEASE 0.01f
// Key-scaled hold and decay times below this many timecents are no time at all.
#define KIV_ENV_KEYSCALE_FLOOR (-10000.0f)
// Sample counts of the segments that have no natural end.
#define KIV_ENV_SUSTAIN_SAMPLES 2147483647
#define KIV_ENV_DONE_SAMPLES 134217727

// Above this cut-off in absolute cents (about 19.9 kHz) the filter is off.
#define KIV_FILTER_MAX_CENTS 13500.0f
// The filter is applied only below this cut-off as a fraction of the output
// rate; towards 0.5 the coefficients grow without bound.
#define KIV_FILTER_MAX_FC 0.499f

// ---- Pool tests ----------------------------------------------------------------

// A slot is free when its presetIndex is -1.
static inline bool kiv_voice_is_free(const kiv_voice *v) { return v->presetIndex == -1; }
// An active voice is held until its volume envelope starts the release.
static inline bool kiv_voice_is_held(const kiv_voice *v) { return v->ampEnv.segment <= KIV_SEGMENT_SUSTAIN; }

// ---- Envelopes, filter, LFOs -------------------------------------------------

// A hold or decay time scaled by key: timecents per key away from key 60,
// in seconds; below the floor the segment is dropped altogether.
float kiv_envelope_keyscaled_secs(float timecents, float perKey, int32_t key) KIV_NOEXCEPT;
void kiv_voice_envelope_setup(kiv_voice_envelope *env, const kiv_envelope *params, int32_t key, int16_t velocity,
                              bool isAmpEnv, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_envelope_nextsegment(kiv_voice_envelope *env, int16_t segment, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_envelope_process(kiv_voice_envelope *env, int32_t numSamples, float outSampleRate) KIV_NOEXCEPT;
// The last power of an exponential segment's factor, kept for the next
// block: while the slope and the block length stay, the power does too.
typedef struct kiv_envelope_power {
    float slope;
    float power;
    int32_t n; // 0: nothing kept
} kiv_envelope_power;
// kiv_voice_envelope_process, taking the power from memo when it holds it
// (the same bits).
void kiv_voice_envelope_process_kept(kiv_voice_envelope *env, int32_t numSamples, float outSampleRate,
                                     kiv_envelope_power *memo) KIV_NOEXCEPT;
// Starts the envelope's attack again from the level it is at: the rest of
// the rise at the attack's own rate, then hold, decay and sustain as at
// note-on. Without an attack it goes on from its hold at full level.
void kiv_voice_envelope_reattack(kiv_voice_envelope *env, float outSampleRate) KIV_NOEXCEPT;

// 1/Q from a resonance in centibels: 1 / 10^((q / 10) / 20), the division by
// 10 in single precision, the rest in double.
double kiv_voice_lowpass_qinv(int32_t initialFilterQ) KIV_NOEXCEPT;
// Points the filter at a cut-off in absolute cents: off above 13500 cents or
// at fc = Hz / rate >= 0.499, else active with fresh coefficients. qInv and
// the state are kept.
void kiv_voice_lowpass_cutoff(kiv_voice_lowpass *lowpass, float cents, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_lowpass_setup(kiv_voice_lowpass *lowpass, float fc) KIV_NOEXCEPT;
float kiv_voice_lowpass_process(kiv_voice_lowpass *lowpass, double input) KIV_NOEXCEPT;
void kiv_voice_lfo_setup(kiv_voice_lfo *lfo, float delay, int32_t freqCents, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_lfo_process(kiv_voice_lfo *lfo, int32_t blockSamples) KIV_NOEXCEPT;

// One filter step, the single definition every frame loop uses.
static inline double kiv_lowpass_step(kiv_voice_lowpass *lp, double in) {
    double out = lp->a0 * in + lp->z1;
    lp->z1 = lp->a1 * in + lp->z2 - lp->b1 * out;
    lp->z2 = lp->a0 * in - lp->b2 * out;
    return out;
}

// With its input silent, the filter's state sinks into subnormal numbers and
// rings on there without ever reaching zero, at many times the cost per step.
// A state this far below anything audible is set to zero instead: an output
// it could still give converts to a float zero (of either sign), and once the
// input is not zero, its sum with the state is the same double either way.
#define KIV_FILTER_SETTLE 0x1p-700
// The test is taken as one condition, without a branch per comparison: those
// would follow the sign of the state, which changes all the time.
static inline void kiv_lowpass_settle(kiv_voice_lowpass *lp) {
    const double t = KIV_FILTER_SETTLE;
    const bool settles = ((lp->z1 != 0.0) | (lp->z2 != 0.0)) & (__builtin_fabs(lp->z1) < t) & (__builtin_fabs(lp->z2) < t);
    if (settles) lp->z1 = lp->z2 = 0.0;
}

// ---- Voices ----------------------------------------------------------------

// Sets up the voice in slot v for region r of a note: gain, pitch and pan
// (through the channel table when the font has one), position, loop,
// envelopes, filter and LFOs. velocityNum is the note's MIDI velocity.
void kiv_voice_setup(kiv *f, kiv_voice *v, kiv_region *r, int32_t presetIndex, int32_t key, float velocity,
                     int16_t velocityNum, uint32_t startOrder) KIV_NOEXCEPT;
void kiv_voice_kill(kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_end(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_endquick(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_calcpitchratio(kiv_voice *v, float pitchShift, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_render(kiv *f, kiv_voice *v, float *outputBuffer, int32_t numSamples) KIV_NOEXCEPT;
// Renders every active voice of the pool into outputBuffer: kiv_voice_render
// for each voice whose presetIndex is not -1, in pool order.
void kiv_voice_render_all(kiv *f, float *outputBuffer, int32_t numSamples) KIV_NOEXCEPT;

// ---- The pool's free-slot search -------------------------------------------
// A pool the library allocates carries, behind its last slot, the lowest slot
// that may be free, so that a run of note-ons finds the first free slot in
// amortised constant time instead of walking every busy slot each time. A
// slot freed outside the pool's knowledge (rendering frees voices) must be
// followed by this call, after which the next search starts at slot 0 again;
// kiv_render_float makes it.
void kiv_voice_pool_rescan(kiv *f) KIV_NOEXCEPT;
// The tail also bounds the busy slots: none at or past this one is busy, so
// walks over the active voices stop there. Taking a slot moves the bound up;
// kiv_voice_pool_rescan brings it down to just past the last busy slot.
int32_t kiv_voice_pool_end(const kiv *f) KIV_NOEXCEPT;

#ifdef __cplusplus
}

// Whether start order a is older than b. Orders are counted by a 32-bit
// counter that wraps, so they are compared by their distance behind the
// counter's next value: after 2^32 note-ons the older note is still the older.
inline bool kiv_start_order_older(const kiv *f, uint32_t a, uint32_t b) noexcept {
    return f->voicePlayIndex - a > f->voicePlayIndex - b;
}
#endif

#endif // KIV_VOICE_H
