// The SoundFont 2.04 model on top of the voice engine: a voice set up from
// its region's generators and modulators, modulators evaluated again when a
// controller moves, and the channel messages the model reads (every
// controller, the NRPNs of the standard, the pressures).
#ifndef KIV_SF2_MODEL_H
#define KIV_SF2_MODEL_H

#include "ext/font_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

// The sf2 model's decay and release fall by 96 dB over their nominal time,
// where the envelope's own fall is e^KIV_ENV_DECAY_EXPONENT: the times are
// scaled by this before the envelope sees them.
#define KIV_SF2_ENV_TIME_SCALE (9.226f / 11.0524075f)
// The attenuation generator is taken at 0.4 of its written value, as the
// hardware the format comes from did and as fonts are voiced for.
#define KIV_SF2_ATTENUATION_SCALE 0.4f
// The resonance is taken 3.01 dB lower, so that Q 0 is a flat (Butterworth)
// response.
#define KIV_SF2_Q_OFFSET_DB 3.01f

// Sets up the voice in slot again for the sf2 model: its own region from the
// generators plus modulators and channel NRPN offsets, gain without the
// basic model's velocity term, the sine pan law, the resonance and its gain.
void kiv_sf2_voice_start(kiv *f, kiv_font_ext *ext, int32_t slot, const kiv_sf2_region *data, int32_t key,
                         int16_t velocityNum) KIV_NOEXCEPT;
// Evaluates the modulators of the channel's sf2 voices again and applies
// what may change while a note sounds.
void kiv_sf2_channel_changed(kiv *f, int channel) KIV_NOEXCEPT;
// The same for the one sf2 voice in slot (on a channel that exists); other
// slots are left alone.
void kiv_sf2_voice_changed(kiv *f, int32_t slot) KIV_NOEXCEPT;
// Points the voice's filter at a resonance in centibels (the model's, plus
// inputCB of the voice's inputs): 3.01 dB lower, with the gain that takes
// off half the height of its peak.
void kiv_sf2_set_resonance(kiv_voice *v, kiv_voice_ext *x, float resonanceCB, float inputCB) KIV_NOEXCEPT;
// The sine-law pan gains of a pan from -0.5 (left) to 0.5 (right).
void kiv_sf2_pan(kiv_voice *v, float pan) KIV_NOEXCEPT;
// One control change in the sf2 model; returns true when handled, false
// when the basic handling applies.
bool kiv_sf2_midi_control(kiv *f, int channel, kiv_channel *c, kiv_channel_ext *x, int controller,
                          int value) KIV_NOEXCEPT;
// The pitch shift in semitones the channel gives a voice whose wheel
// modulator has this amount (12700 cents = the channel's own bend).
float kiv_sf2_pitch_shift(const kiv_channel *c, float wheelAmount) KIV_NOEXCEPT;

// The convex curve on 0..1, as the modulators have it.
float kiv_sf2_convex(float x) KIV_NOEXCEPT;
// Steps an sf2 voice's modulation envelope by a block; the renderer steps it
// before the block reads it.
void kiv_sf2_modenv_process(kiv_voice_envelope *env, int32_t numSamples, float outSampleRate) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_SF2_MODEL_H
