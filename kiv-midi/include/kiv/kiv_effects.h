/*
 * kiv_effects - reverb and chorus for hosts of kiv, part of kiv_midi.
 *
 * The synthesizer library renders its voices dry. A host that wants the room
 * around them renders through an effects unit instead: a stereo reverb (a
 * network of eight parallel feedback combs with damping and four series
 * all-pass filters per side) and a chorus (up to eight delayed copies swept by
 * sine LFOs). Controller 91 is the reverb send and controller 93 the chorus
 * send, as General MIDI defines; how they reach the effects depends on the
 * font's synthesis model (kiv_ext.h):
 *  - basic model: each MIDI channel sends to both effects at its own levels,
 *    set here (kiv_effects_midi_control, kiv_effects_set_sends; 40 and 0 at
 *    reset, as General MIDI has them): a voice of a channel with send level s
 *    (controller value / 127) feeds s x its output.
 *  - sf2 model: each voice sends at the levels the font gives it
 *    (kiv_voice_get_sends: the font's reverb and chorus send generators plus
 *    its modulators, among them the default ones from controllers 91 and 93,
 *    which the font receives with the channel's other controllers; both start
 *    at 0 there): a voice of send s feeds s x its output, as other SoundFont
 *    synthesizers feed their effect buses. Controller 91 at 40 adds a send of
 *    200 x 40 / 128 / 1000 = 0.0625 through the default modulator. The
 *    channel send levels set here are not used (they would count the
 *    controllers twice).
 * A voice's output is the mean of its two sides in the stereo layouts, its
 * one side in KIV_MONO.
 *
 * Example:
 *
 *     kiv_effects *fx = kiv_effects_create(44100);     // the rate given to kiv_set_output
 *     kiv_reverb_settings hall;
 *     kiv_reverb_preset("hall", &hall);
 *     kiv_effects_set_reverb(fx, &hall);
 *     kiv_chorus_settings chorus;
 *     kiv_chorus_preset("default", &chorus);
 *     kiv_effects_set_chorus(fx, &chorus);
 *     kiv_effects_midi_control(fx, 0, 93, 64);          // channel 1 half into the chorus
 *     kiv_channel_note_on(f, 0, 60, 1.0f);
 *     kiv_effects_render_float(fx, f, block, 512, 0);   // instead of kiv_render_float
 *     ...
 *     while (kiv_active_voice_count(f) > 0 || kiv_effects_ringing(fx))
 *         kiv_effects_render_float(fx, f, block, 512, 0);
 *     kiv_effects_free(fx);
 *
 * How the sends reach the voices: the library mixes all voices in one pass
 * and keeps no per-channel output, but it renders any chosen set of voices on
 * its own (kiv_render_float_voices), each exactly as in a render of all of
 * them. The effects unit therefore sorts the active voices into groups of
 * equal send levels (in the basic model the voices of channels whose sends
 * agree, in order of their first voice in the pool; in the sf2 model the
 * voices of equal sends, in order of the sends) and renders each group by
 * itself. Each voice is still rendered exactly once, by the library's own
 * renderer, so its samples are bit for bit what kiv_render_float makes of it.
 * The dry output is the sum of the groups; each group adds its sound, scaled
 * by its two send levels, to the reverb bus and the chorus bus. In the usual
 * case, every voice at the same sends, there is one group: the dry output
 * then is exactly the library's mix. With several groups the sum is formed
 * group by group instead of voice by voice, so it may differ from the
 * library's mix in the last bit.
 *
 * With both effects off, the render calls are the library's own calls and the
 * output is the library's mix bit for bit.
 *
 * Determinism: the audio path uses additions and multiplications in single
 * precision only (no math library), and the set-up computes its coefficients
 * with basic operations, so the same input gives the same output bits on
 * every platform. Values too small to hear (below 2^-66, about 1e-20) are flushed to zero in
 * every feedback path, so a decaying tail never slows down on denormal
 * numbers. Once the input has been silent and the tail has fallen below 2^-24
 * for longer than the longest loop, the reverb clears itself and costs nothing
 * until sound arrives again. The result does not depend on how the calls are
 * split into blocks beyond what the library's own renderer does.
 *
 * Allocation: kiv_effects_create allocates everything for its sample rate.
 * A render call allocates only when the font's voice pool has grown past every
 * size seen before (small tables of about 30 bytes per voice); after
 * kiv_set_max_voices and one render call, no call allocates. Should that
 * allocation fail, the call renders the library's mix as one group, fed to
 * the effects at the reset sends (basic model) or the first voice's sends
 * (sf2 model), and the next call tries again. The setters never allocate.
 *
 * One thread: an effects unit, like a font, is used by one thread at a time;
 * render it only with the font it is used for, from the same thread. The font
 * must come from one of the library's loaders, as kiv_ext.h asks.
 */
#ifndef KIV_KIV_EFFECTS_H
#define KIV_KIV_EFFECTS_H

#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_effects kiv_effects;

/* Number of channels with their own send levels (basic model); voices of other
 * channels (or started without channels) take the reset values, 40 and 0. */
#define KIV_EFFECTS_CHANNELS 256

/* The reverb. Out-of-range values are clamped; NaN takes the lower bound. */
typedef struct kiv_reverb_settings {
    float roomSize; /* 0..1: the reverb time RT60 = 0.25 s x 40^roomSize (0.25 s .. 10 s), the time a
                       click takes to fall by 60 dB at low frequencies */
    float damping;  /* 0..1: how much faster high frequencies die away; 0 = all alike */
    float width;    /* 0..1: stereo spread of the reverb; 0 = the same on both sides */
    float level;    /* 0..1: gain of the reverb's output */
    float preDelay; /* seconds between the sound and its reverb, 0 .. 0.1 */
} kiv_reverb_settings;

/* The chorus. Out-of-range values are clamped; NaN takes the lower bound. */
typedef struct kiv_chorus_settings {
    int32_t voices; /* delayed copies, 1 .. 8, spread from left to right */
    float rate;     /* frequency of the delay sweep, Hz, 0 .. 10 */
    float depth;    /* sweep of the delay, ms, 0 .. 20 (on top of a fixed 7 ms) */
    float level;    /* 0..1: gain of the chorus's output (1 = each side as loud as its input) */
} kiv_chorus_settings;

/* Reverb presets by reverb time: "room" (0.76 s), "hall" (1.9 s), "plate"
 * (1.3 s, bright), "cathedral" (4.8 s). Fills settings and gives 1, or 0 for an unknown name
 * (settings untouched). */
KIV_MIDI_API int kiv_reverb_preset(const char *name, kiv_reverb_settings *settings) KIV_MIDI_NOEXCEPT;
/* Chorus presets: "default" (3 voices, 0.3 Hz, 6 ms), "wide" (5 voices, 0.2 Hz,
 * 10 ms). Fills settings and gives 1, or 0 for an unknown name. */
KIV_MIDI_API int kiv_chorus_preset(const char *name, kiv_chorus_settings *settings) KIV_MIDI_NOEXCEPT;

/* A new effects unit for this output rate in Hz (44100 when not positive, at
 * most 1000000), both effects off and every channel at its reset sends. Null
 * when memory runs out. */
KIV_MIDI_API kiv_effects *kiv_effects_create(int32_t samplerate) KIV_MIDI_NOEXCEPT;
/* Releases the unit; null is harmless. */
KIV_MIDI_API void kiv_effects_free(kiv_effects *fx) KIV_MIDI_NOEXCEPT;

/* Turns the reverb on with these settings, or off with null. Changing the
 * settings keeps the sounding tail. */
KIV_MIDI_API void kiv_effects_set_reverb(kiv_effects *fx, const kiv_reverb_settings *settings) KIV_MIDI_NOEXCEPT;
/* Turns the chorus on with these settings, or off with null. */
KIV_MIDI_API void kiv_effects_set_chorus(kiv_effects *fx, const kiv_chorus_settings *settings) KIV_MIDI_NOEXCEPT;
/* 1 while the reverb (or the chorus) is on. */
KIV_MIDI_API int kiv_effects_reverb_on(const kiv_effects *fx) KIV_MIDI_NOEXCEPT;
KIV_MIDI_API int kiv_effects_chorus_on(const kiv_effects *fx) KIV_MIDI_NOEXCEPT;

/* Controller messages: 91 sets the channel's reverb send and 93 its chorus
 * send to value / 127 (value 0..127, clamped); other controllers are ignored,
 * and so are channels outside 0 .. KIV_EFFECTS_CHANNELS - 1. Reset all
 * controllers (121) leaves the sends as they are, as General MIDI asks. Gives 1
 * when the message was one of the two. */
KIV_MIDI_API int kiv_effects_midi_control(kiv_effects *fx, int channel, int controller, int value) KIV_MIDI_NOEXCEPT;
/* Sets both sends of a channel as gains 0..1 (clamped; NaN gives 0). */
KIV_MIDI_API void kiv_effects_set_sends(kiv_effects *fx, int channel, float reverb, float chorus) KIV_MIDI_NOEXCEPT;
/* A channel's send levels, 0..1 (the reset values for channels out of range). */
KIV_MIDI_API float kiv_effects_get_reverb_send(const kiv_effects *fx, int channel) KIV_MIDI_NOEXCEPT;
KIV_MIDI_API float kiv_effects_get_chorus_send(const kiv_effects *fx, int channel) KIV_MIDI_NOEXCEPT;
/* Every channel back to reverb send 40/127 and chorus send 0, for a MIDI
 * system reset. */
KIV_MIDI_API void kiv_effects_reset_sends(kiv_effects *fx) KIV_MIDI_NOEXCEPT;
/* Silences the reverb and chorus tails at once (for a seek or a stop). */
KIV_MIDI_API void kiv_effects_clear(kiv_effects *fx) KIV_MIDI_NOEXCEPT;
/* 1 while a tail still sounds, so a host renders on after the last voice. */
KIV_MIDI_API int kiv_effects_ringing(const kiv_effects *fx) KIV_MIDI_NOEXCEPT;

/* Renders samples frames of the font with the effects, in the font's output
 * mode, as kiv_render_float does: flag_mixing 0 overwrites the buffer, non-zero
 * adds to it. The sends are those of the font's model as the call starts. In
 * KIV_MONO the two sides of the effects are averaged. Never allocates except
 * as said above. */
KIV_MIDI_API void kiv_effects_render_float(kiv_effects *fx, kiv *f, float *buffer, int32_t samples,
                                           int32_t flag_mixing) KIV_MIDI_NOEXCEPT;
/* The same as 16-bit values, converted and mixed exactly as kiv_render_short
 * converts and mixes them. */
KIV_MIDI_API void kiv_effects_render_short(kiv_effects *fx, kiv *f, int16_t *buffer, int32_t samples,
                                           int32_t flag_mixing) KIV_MIDI_NOEXCEPT;

/* ---- With a player (kiv_midi.h) ------------------------------------------- */

/* Renders the player's mix through the effects unit, or without effects with
 * null (the default). The player gives each of its 16 channels the sends of
 * its controllers 91 and 93 before every stretch it renders, so songs and live
 * input steer them (in the sf2 model through the font's voices, which get the
 * controllers too); a seek and a new song silence the tails; and the release
 * tail after the song lasts until the effects have rung out as well as the
 * voices (within the player's tail limit). The player borrows the unit: free
 * it only after the player, or after setting null here. */
KIV_MIDI_API void kiv_midi_player_set_effects(kiv_midi_player *player, kiv_effects *effects) KIV_MIDI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KIV_KIV_EFFECTS_H */
