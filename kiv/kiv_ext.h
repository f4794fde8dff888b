/*
 * kiv_ext.h - the extension entry points of kiv: the synthesis model a font
 * plays, modulation inputs per voice, note-ons with an extra gain, rendering a
 * chosen set of voices, the effect sends of a voice, the MIDI sources that
 * the SoundFont 2 model reads beyond the channel calls of kiv.h, and loads of
 * only the samples a song plays.
 *
 * The functions and records of kiv.h keep their meaning: a font just loaded
 * plays the basic model, and with every input here at its neutral value (all
 * zero) a voice renders exactly as kiv.h describes. Everything declared here
 * lives in the font's private state; no public record changes.
 *
 * These calls take fonts made by the library's loaders only (not a kiv record
 * built by hand, such as the font compiler's output).
 *
 *     kiv *f = kiv_load_filename("FluidR3_GM.sf2");
 *     kiv_set_model(f, KIV_MODEL_SF2);         // modulators, the standard's curves and laws
 *     kiv_set_output(f, KIV_STEREO_INTERLEAVED, 44100, 0.0f);
 *     kiv_channel_set_presetnumber(f, 0, 0, 0);
 *     kiv_channel_midi_control(f, 0, 1, 90);    // the mod wheel: vibrato through the font's modulators
 *     kiv_channel_note_on(f, 0, 60, 100 / 127.0f);
 *
 * Models:
 *  - KIV_MODEL_BASIC: the defined model of kiv.h. Modulators are loaded and not
 *    used; volume and expression act as x^3; the initial attenuation is taken
 *    as written.
 *  - KIV_MODEL_SF2: the SoundFont 2.04 model as fonts are authored for it: the
 *    font's and the default modulators, the attenuation generator scaled by
 *    0.4, channels starting at volume 100, the filter's resonance less 3.01 dB
 *    with its gain compensated, decay and release falling 96 dB over their
 *    nominal time, a convex modulation-envelope attack, a sine pan law, the
 *    effect-send generators, and the standard's NRPNs. The README lists where
 *    it follows the written standard and where the common reading of it.
 */
#ifndef KIV_KIV_EXT_H
#define KIV_KIV_EXT_H

#include "kiv/kiv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Synthesis models ------------------------------------------------------ */

typedef int32_t kiv_model;
enum {
    KIV_MODEL_BASIC = 0, /* the defined model of kiv.h; a loaded font starts with it */
    KIV_MODEL_SF2 = 1    /* the SoundFont 2.04 model */
};

/* The model every front end starts with (kiv-render, kiv_midi players, Python, the browser), defined
 * here once. The library's own fonts start with KIV_MODEL_BASIC all the same. */
#define KIV_DEFAULT_MODEL KIV_MODEL_SF2

/* Sets the model of the font's later notes and channel messages: 1, or 0 for an unknown model (the
 * font keeps its model). Sounding voices keep the model they started with. Channels created from
 * then on take the model's reset state (volume 100 in the sf2 model); existing channels keep their
 * settings. Never allocates. */
KIV_API int kiv_set_model(kiv *f, kiv_model model) KIV_NOEXCEPT;
/* The font's model. */
KIV_API kiv_model kiv_get_model(const kiv *f) KIV_NOEXCEPT;
/* Its name: "basic", "sf2", or null for an unknown model. */
KIV_API const char *kiv_model_name(kiv_model model) KIV_NOEXCEPT;
/* The model of a name ("basic" or "sf2"), or -1. */
KIV_API kiv_model kiv_model_from_name(const char *name) KIV_NOEXCEPT;

/* ---- Interpolation ------------------------------------------------------- */

/* How a voice reads its sample between sample points. */
typedef int32_t kiv_interpolation;
enum {
    KIV_INTERPOLATION_AUTO = -1,  /* the model's own: linear in the basic model, cubic in the sf2 model */
    KIV_INTERPOLATION_LINEAR = 0, /* two points: the basic model's defined reading */
    KIV_INTERPOLATION_CUBIC = 1,  /* four points: the cubic through them */
    KIV_INTERPOLATION_SINC = 2    /* 32 points of a windowed sinc whose cut-off follows the pitch: for offline renders */
};

/* Sets the interpolation of the font's later notes: 1, or 0 for an unknown one (nothing changes).
 * A loaded font starts with KIV_INTERPOLATION_AUTO; sounding voices keep the interpolation they
 * started with. The first choice of KIV_INTERPOLATION_SINC in a process builds its tables (half a
 * megabyte of static storage, once); nothing allocates. */
KIV_API int kiv_set_interpolation(kiv *f, kiv_interpolation interpolation) KIV_NOEXCEPT;
/* The interpolation the font's next notes take: linear, cubic or sinc (AUTO resolved by the model). */
KIV_API kiv_interpolation kiv_get_interpolation(const kiv *f) KIV_NOEXCEPT;
/* The interpolation a model plays with AUTO. */
KIV_API kiv_interpolation kiv_model_interpolation(kiv_model model) KIV_NOEXCEPT;
/* Its name: "auto", "linear", "cubic", "sinc", or null for an unknown one. */
KIV_API const char *kiv_interpolation_name(kiv_interpolation interpolation) KIV_NOEXCEPT;
/* The interpolation of a name, or -2 for an unknown name. */
KIV_API kiv_interpolation kiv_interpolation_from_name(const char *name) KIV_NOEXCEPT;

/* ---- Sharing a loaded font ------------------------------------------------------- */

/* A new font record that plays the presets, samples and model data of a loaded font without copying
 * them, with voices, channels, output settings and render buffer of its own, in the state of a font
 * just loaded but for the model and interpolation, which it takes from the font. Records on one font may play on
 * separate threads at once (each used by one thread at a time), as playing only reads what they
 * share. The font must outlive them; kiv_close on a shared record releases only what is its own.
 * Null when font is null or memory runs out. */
KIV_API kiv *kiv_font_share(const kiv *font) KIV_NOEXCEPT;

/* ---- Modulation inputs of a voice ------------------------------------------------- */

/* Added to a voice's own values at the set-up of each rendering block (every 64 frames at most).
 * All zero is neutral: the voice renders as it would without inputs, bit for bit. Non-finite sums
 * are held to the range of what they change. */
typedef struct kiv_voice_inputs {
    double pitchCents;       /* cents added to the pitch */
    float gainDB;            /* dB added to the gain (negative is quieter) */
    float cutoffCents;       /* cents added to the filter cut-off */
    float resonanceCB;       /* centibels added to the filter resonance */
    float pan;               /* added to the pan: -1 moves a centred voice hard left, 1 hard right */
    float modLfoToPitch;     /* cents added to the modulation LFO's pitch depth */
    float vibLfoToPitch;     /* cents added to the vibrato LFO's pitch depth */
    float modLfoToFilterFc;  /* cents added to the modulation LFO's cut-off depth */
    float modLfoToVolume;    /* centibels added to the modulation LFO's volume depth */
    float modLfoFreqCents;   /* cents added to the modulation LFO's rate */
    float vibLfoFreqCents;   /* cents added to the vibrato LFO's rate */
    float reverbSend;        /* added to the reverb send, 0..1 in all */
    float chorusSend;        /* added to the chorus send, 0..1 in all */
} kiv_voice_inputs;

/* Sets the inputs of the active voice in pool slot voice (0 .. voiceNum - 1): 1, or 0 when the slot
 * is out of range or free. A voice's inputs start at zero with its note. Never allocates. */
KIV_API int kiv_voice_set_inputs(kiv *f, int32_t voice, const kiv_voice_inputs *inputs) KIV_NOEXCEPT;
/* Copies the inputs of the active voice in slot voice into *inputs: 1, or 0 (nothing copied). */
KIV_API int kiv_voice_get_inputs(const kiv *f, int32_t voice, kiv_voice_inputs *inputs) KIV_NOEXCEPT;
/* The effect sends of the active voice in slot voice, 0..1 each: the font's send generators and
 * modulators in the sf2 model, 0 in the basic model, plus the voice's inputs. 1, or 0 for a free
 * slot or one out of range (both then 0). */
KIV_API int kiv_voice_get_sends(const kiv *f, int32_t voice, float *reverb, float *chorus) KIV_NOEXCEPT;

/* ---- Notes and rendering ------------------------------------------------------- */

/* kiv_note_on and kiv_channel_note_on with an extra gain in dB for the voices of this one note
 * (what a host's velocity curve adds, say); 0 dB is exactly the plain call, and a gain that is not
 * finite is taken as 0 dB. */
KIV_API void kiv_note_on_gain(kiv *f, int preset_index, int key, float vel, float gain_db) KIV_NOEXCEPT;
KIV_API void kiv_channel_note_on_gain(kiv *f, int channel, int key, float vel, float gain_db) KIV_NOEXCEPT;
/* Releases the voice in pool slot voice as a note-off does (a quick release when quick is not 0);
 * a free slot, one out of range or a voice already releasing (for a plain release) is left alone. */
KIV_API void kiv_voice_release(kiv *f, int32_t voice, int quick) KIV_NOEXCEPT;
/* Ends the voice in pool slot voice at once: its slot is free for the next note-on (what a voice
 * stealer needs when the pool is full). A free slot or one out of range is left alone. */
KIV_API void kiv_voice_stop(kiv *f, int32_t voice) KIV_NOEXCEPT;
/* kiv_render_float for the voices whose slot mask marks (mask[i] != 0 for slot i, voiceNum entries
 * read) only: each is rendered exactly as in a render of all voices, in pool order. The voices left
 * out stand still. Never allocates. */
KIV_API void kiv_render_float_voices(kiv *f, float *buffer, int32_t samples, int32_t flag_mixing,
                                     const uint8_t *mask) KIV_NOEXCEPT;

/* ---- MIDI sources of the sf2 model ------------------------------------------------ */

/* Channel pressure (aftertouch), 0..127, of an existing channel; the sf2 model's modulators read
 * it at once for sounding voices. The basic model stores it and has no use for it. */
KIV_API void kiv_channel_set_pressure(kiv *f, int channel, int value) KIV_NOEXCEPT;
/* Polyphonic key pressure, 0..127, of one key of an existing channel. */
KIV_API void kiv_channel_set_key_pressure(kiv *f, int channel, int key, int value) KIV_NOEXCEPT;
/* The last value (0..127) of controller number (0..127) of a channel as kiv_channel_midi_control
 * set it; the reset value of the font's model for a channel that does not exist; -1 out of range. */
KIV_API int kiv_channel_get_controller(const kiv *f, int channel, int number) KIV_NOEXCEPT;

/* ---- Glides and legato ------------------------------------------------------------ */

/* Starts a glide (portamento) of the active voice in slot voice: its pitch starts fromCents away
 * from its own (negative: below) and moves linearly to it over seconds, stepping once per
 * rendering block (every 64 frames at most), then stays there. A new glide replaces the one under
 * way; fromCents 0, or seconds not above 0 or not finite, ends any glide at once. fromCents is
 * held to +-12700 (a non-finite one ends the glide). 1, or 0 for a free slot or one out of range
 * (nothing changes). A basic-model voice renders through its record from then on, as
 * kiv_voice_set_inputs makes it: the same samples while no glide is under way. Never allocates. */
KIV_API int kiv_voice_glide(kiv *f, int32_t voice, double fromCents, double seconds) KIV_NOEXCEPT;
/* How far the glide of the voice in slot voice still is from the voice's own pitch, in cents;
 * 0 when it is not gliding, or for a free slot or one out of range. */
KIV_API double kiv_voice_get_glide(const kiv *f, int32_t voice) KIV_NOEXCEPT;
/* Carries the active voice in slot voice on to another key (0..127), as a legato note does: the
 * pitch moves to the key's, (key - old key) x its region's scale tuning cents away, through the
 * channel's wheel and tuning as at note-on; from then on the voice counts as a note of key (a
 * note-off of key releases it) and the sf2 model's modulators read key as their key source.
 * Envelopes, LFOs, play position, filter and a glide under way run on; what note-on fixed from
 * the old key stays (the region, key-scaled envelope times). 1, or 0 for a free slot, one out of
 * range or a key outside 0..127 (nothing changes). Never allocates. */
KIV_API int kiv_voice_set_key(kiv *f, int32_t voice, int key) KIV_NOEXCEPT;
/* Starts the envelopes of the held voice in slot voice on their attack again from the levels they
 * are at (the rest of the rise at the attack's own rate, then hold, decay and sustain as at
 * note-on; without an attack, at full level from the hold), as a retriggered legato note does.
 * A velocity of 1..127 becomes the note's velocity for the sf2 model's modulators and the
 * modulation envelope's attack; 0 keeps the note's own. 1, or 0 for a free slot, one out of range,
 * a voice already released or a velocity outside 0..127 (nothing changes). Never allocates. */
KIV_API int kiv_voice_retrigger(kiv *f, int32_t voice, int velocity) KIV_NOEXCEPT;

/* ---- Loading only what a song plays ------------------------------------------------ */

/* Called once by a partial load with the font's structure: its presets are in place, so that
 * kiv_get_presetcount, kiv_get_presetindex, kiv_get_presetname and kiv_bank_get_presetname answer
 * as for the loaded font, but none of its samples is converted yet (nothing may be played on it).
 * chosen holds kiv_get_presetcount(structure) bytes, all 0; the chooser sets chosen[i] to non-zero
 * for every preset index i whose samples are to be loaded. */
typedef void (*kiv_preset_chooser)(void *user, const kiv *structure, uint8_t *chosen);

/* kiv_load_filename and kiv_load_memory that convert only the samples the chosen presets can
 * reach: every region of every zone of those presets, at every key and velocity, including what
 * modulators may move their sample addresses to. The rest of the sample array stays zero and is
 * never written (nor, where the system allows, backed by memory), and only the byte ranges
 * needed are read from the file. Any render that plays only chosen presets is bit for bit the
 * render of the font loaded in full; a preset left out sounds silent where its samples are not
 * shared with a chosen one. A host that may play anything else (live input, a later song) must
 * use the full load.
 *
 * The presets, regions, preset queries and failures (a null font for what the full load refuses)
 * are those of the full load. A null chooser, an SF3 font (compressed samples), a file that
 * cannot seek (a pipe) and a file or block that does not hold its "smpl" chunk whole load in
 * full; a caller's forward-only kiv_stream has no partial form (kiv_load reads it in full).
 * The renderer reads no linked (stereo) sample, so a link adds nothing to what is loaded. */
KIV_API kiv *kiv_load_filename_partial(const char *filename, kiv_preset_chooser choose, void *user) KIV_NOEXCEPT;
KIV_API kiv *kiv_load_memory_partial(const void *data, int32_t size, kiv_preset_chooser choose,
                                     void *user) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KIV_KIV_EXT_H */
