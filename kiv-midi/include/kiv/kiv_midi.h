/*
 * kiv_midi - the MIDI layer of kiv: Standard MIDI Files, a song player, live
 * MIDI bytes, the sustain and sostenuto pedals and the velocity response.
 *
 * It sits on the public interface of kiv (kiv/kiv.h and its extension entry
 * points, kiv/kiv_ext.h) and plays a font through the font's channels, as any
 * host does. A player renders into the caller's buffers of any size; every
 * song event and every live message lands on its exact frame.
 *
 * Example: render a song to the end of its release tail.
 *
 *     kiv *font = kiv_load_filename("FluidR3_GM.sf2");
 *     kiv_midi_error err;
 *     kiv_midi_song *song = kiv_midi_song_load_file("song.mid", &err);
 *     if (!font || !song) { fprintf(stderr, "%s\n", err.message); return 1; }
 *     kiv_midi_player *p = kiv_midi_player_create(font, 44100, KIV_STEREO_INTERLEAVED);
 *     kiv_midi_player_set_song(p, song);
 *     float block[2 * 512];
 *     while (!kiv_midi_player_finished(p)) {
 *         kiv_midi_player_render_float(p, block, 512);
 *         // ... write block ...
 *     }
 *     kiv_midi_player_destroy(p);
 *     kiv_midi_song_free(song);
 *     kiv_close(font);
 *
 * Example: a realtime audio callback fed by a MIDI input.
 *
 *     // set up once, outside the callback:
 *     kiv_set_max_voices(font, 256);          // the pool is then fixed: nothing allocates later
 *     kiv_midi_player *p = kiv_midi_player_create(font, 48000, KIV_STEREO_INTERLEAVED);
 *     // in the callback, for each message received during the last period:
 *     kiv_midi_player_midi(p, bytes, size, frame_offset_within_this_block);
 *     kiv_midi_player_render_float(p, out, frames);
 *
 * Building: CMake projects link kiv::midi (find_package(kiv) or
 * add_subdirectory); others use pkg-config (kiv-midi.pc). Include this header
 * as "kiv/kiv_midi.h". A shared build defines KIV_MIDI_SHARED for the library
 * and its users (the CMake target and kiv-midi.pc add it).
 *
 * Notes:
 *  - The player drives the font it is given and takes it over while it lives:
 *    it sets the font's output (kiv_set_output, with a global gain of 0 dB)
 *    and its synthesis model (KIV_DEFAULT_MODEL of kiv_ext.h, the sf2 model,
 *    unless kiv_midi_player_set_model chooses another), creates channels
 *    0..15 and uses the font's channel table. The font must come from one of
 *    kiv's loaders, as the extension entry points ask. Do not call kiv_reset
 *    on that font while the player lives, and destroy the player before
 *    closing the font. One thread at a time per player, as for the font.
 *  - Allocation: loading a song, kiv_midi_player_create and
 *    kiv_midi_player_set_song allocate. Rendering, seeking, the live calls and
 *    every setter do not, except that a note-on grows the font's voice pool
 *    while it is not fixed (kiv_set_max_voices), and the first release of
 *    many held-back notes after the pool grew sizes a scratch list to it. Fix
 *    the pool before creating the player and nothing allocates.
 *  - Channels are numbered 0..15 here (MIDI channel 10 is channel 9).
 *
 * Models:
 *  The player plays the font's model (kiv_ext.h). In the sf2 model the font
 *  itself does what the SoundFont 2 standard asks of a synthesizer: its
 *  default modulators apply the velocity curve, channel volume (reset value
 *  100), expression, pan, the effect sends of controllers 91 and 93 (the
 *  reverb send's reset value 0, so that a song that never sets it hears the
 *  font's own sends) and the pressures, and it reads every controller for the
 *  font's own modulators. So the player hands it every control change, channel
 *  pressure and key pressure, takes its reset values for the controllers, and
 *  adds no velocity curve of its own. In the basic model the font has its own
 *  simpler response (volume 127 at reset, velocity as a linear gain, the
 *  General MIDI reverb send of 40), and the player adds the velocity curve
 *  described next.
 *
 * Velocity response (basic model):
 *  The font's own note-on takes velocity as a linear gain: velocity v of 127
 *  takes 20 x log10(127 / v) dB off the note. The SoundFont 2 standard's
 *  default modulator from note-on velocity to initial attenuation takes
 *  960 cB x concave(v) off, which is 40 x log10(127 / v) dB: twice that in
 *  decibels. By default the player gives every note of the basic model the
 *  standard's curve. It hands the font the velocity v / 127 exactly as
 *  before, so the velocity layer a note selects (and the velocity the
 *  envelopes see) is the one its MIDI velocity selects, and starts the note
 *  with the difference between the two curves, -20 x log10(127 / v) dB, as
 *  the note's extra gain (kiv_channel_note_on_gain). So only loudness
 *  changes and sounding voices are untouched. KIV_MIDI_VELOCITY_LINEAR keeps
 *  the font's own response. The curve setting has no effect in the sf2
 *  model, where the font applies the standard's curve itself.
 *
 * Pedals and held-back note-offs:
 *  Controller 64 (sustain) holds back the note-offs that arrive while it is
 *  down; controller 66 (sostenuto) holds back the note-offs of the notes that
 *  were down when it was pressed. Lifting a pedal releases what it held back
 *  at that frame. Controllers 120 and 123 to 127 release the channel (120
 *  quickly) and drop what the pedals held back; 121 lifts both pedals. Each
 *  note-off releases the oldest held note of its key, as the font's own
 *  note-off does; many note-offs at one frame are released together in a few
 *  passes over the voices (100,000 held-back notes: milliseconds).
 *
 * Live MIDI bytes: running status is kept across calls, SysEx is skipped except
 * the GM, GM2, GS and XG reset messages (which reset all channels), system
 * common messages are skipped, and realtime bytes (0xF8..0xFF) are ignored
 * wherever they appear. A message may be split across calls.
 */
#ifndef KIV_KIV_MIDI_H
#define KIV_KIV_MIDI_H

#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"

#include <stddef.h>
#include <stdint.h>

#if defined(KIV_MIDI_SHARED) && defined(_WIN32)
#  if defined(KIV_MIDI_BUILDING)
#    define KIV_MIDI_API __declspec(dllexport)
#  else
#    define KIV_MIDI_API __declspec(dllimport)
#  endif
#elif defined(KIV_MIDI_SHARED) && defined(__GNUC__)
#  define KIV_MIDI_API __attribute__((visibility("default")))
#else
#  define KIV_MIDI_API
#endif

#ifdef __cplusplus
#  define KIV_MIDI_NOEXCEPT noexcept
extern "C" {
#else
#  define KIV_MIDI_NOEXCEPT
#endif

/* ---- Songs ---------------------------------------------------------------- */

/* A Standard MIDI File (format 0 or 1), read and checked whole; immutable once loaded. */
typedef struct kiv_midi_song kiv_midi_song;

/* Why a load failed. */
typedef struct kiv_midi_error {
    int64_t offset;     /* byte offset in the file where the fault was found; -1 when it has none */
    char message[256];  /* one line, no newline: "byte 22: track 1 is truncated" or "cannot open x.mid: ..." */
} kiv_midi_error;

/* Longest file kiv_midi_song_load_file reads, bytes. */
#define KIV_MIDI_MAX_FILE_BYTES (32L * 1024L * 1024L)
/* Longest song accepted, seconds (4 hours). */
#define KIV_MIDI_MAX_SONG_SECONDS 14400.0

/* Loads a song from a file. Null on failure, with the reason in *error (error may be null). */
KIV_MIDI_API kiv_midi_song *kiv_midi_song_load_file(const char *path, kiv_midi_error *error) KIV_MIDI_NOEXCEPT;
/* Loads a song from size bytes at data; the bytes are not referred to after the call. Null on failure. */
KIV_MIDI_API kiv_midi_song *kiv_midi_song_load_memory(const void *data, size_t size,
                                                      kiv_midi_error *error) KIV_MIDI_NOEXCEPT;
/* Releases a song; null is harmless. */
KIV_MIDI_API void kiv_midi_song_free(kiv_midi_song *song) KIV_MIDI_NOEXCEPT;
/* The song's length in seconds: the latest end of any track, without release tail. 0 for null. */
KIV_MIDI_API double kiv_midi_song_length(const kiv_midi_song *song) KIV_MIDI_NOEXCEPT;
/* Number of channel events (notes, controllers, programs, bends, pressures) in the song. */
KIV_MIDI_API int64_t kiv_midi_song_event_count(const kiv_midi_song *song) KIV_MIDI_NOEXCEPT;

/* ---- Loading what a song plays ------------------------------------------------ */

/* The drum channels a player starts with: channel 9 (MIDI channel 10). */
#define KIV_MIDI_DEFAULT_DRUM_CHANNELS (1u << 9)

/* Marks in chosen (kiv_get_presetcount(font) bytes; marks are only added, never cleared) every
 * preset of font that a player on it can select while it plays the song from its start: on every
 * channel, each bank the channel's bank selects can combine (the MSB alone, the LSB alone, the MSB
 * then the LSB, and bank 0 of a reset) with each program it changes to and the program 0 every
 * channel starts with, and on a drum channel (a bit of drum_channels per channel, as
 * kiv_midi_player_set_drum_channel sets them; KIV_MIDI_DEFAULT_DRUM_CHANNELS for a player left as
 * created) the drum kits the player looks for first and every preset it falls back to when one is
 * missing. The marks are a superset of what is played: a bank and a program that never meet on a
 * channel are marked all the same. The song's SysEx messages are not read by the player and so
 * select nothing. font may be any font, loaded or the structure a kiv_preset_chooser receives.
 * Returns the number of presets marked now or before; 0 for a null song, font or chosen. */
KIV_MIDI_API int32_t kiv_midi_song_mark_presets(const kiv_midi_song *song, const kiv *font,
                                                uint32_t drum_channels, uint8_t *chosen) KIV_MIDI_NOEXCEPT;

/* kiv_load_filename_partial and kiv_load_memory_partial for the presets of the song on the default
 * drum channel: a font for a player that plays this song and nothing else, rendering bit for bit
 * as the font loaded in full would. Null as the full load is null; a null song loads in full. */
KIV_MIDI_API kiv *kiv_midi_load_font_for_song(const char *font_path, const kiv_midi_song *song) KIV_MIDI_NOEXCEPT;
KIV_MIDI_API kiv *kiv_midi_load_font_memory_for_song(const void *data, int32_t size,
                                                     const kiv_midi_song *song) KIV_MIDI_NOEXCEPT;

/* ---- Player --------------------------------------------------------------- */

typedef struct kiv_midi_player kiv_midi_player;

/* Velocity responses of the basic model (kiv_midi_player_set_velocity_curve). */
enum {
    KIV_MIDI_VELOCITY_SF2 = 0,   /* default: the SoundFont 2 default curve, 40 x log10(127 / v) dB off */
    KIV_MIDI_VELOCITY_LINEAR = 1 /* the font's own response, 20 x log10(127 / v) dB off */
};

/* Creates a player on a loaded font: sets the font's model to KIV_DEFAULT_MODEL, its output to the
 * mode (KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE or KIV_MONO) and sample_rate (1..1000000 Hz)
 * with 0 dB, and sets up channels 0..15 (program 0; channel 9 plays drums) in the model's reset
 * state. Null when the font is null, the rate is out of range, memory runs out, or another player
 * drives the font (a font takes one player at a time, as the player owns its output and channels;
 * give a second player its own record with kiv_font_share). The player borrows the font (see the
 * notes above). Each render mixes in the player's own layout and rate, even if the font's output
 * was set otherwise since. */
KIV_MIDI_API kiv_midi_player *kiv_midi_player_create(kiv *font, int32_t sample_rate,
                                                     kiv_output_mode mode) KIV_MIDI_NOEXCEPT;
/* Releases the player (not its font or song); null is harmless. */
KIV_MIDI_API void kiv_midi_player_destroy(kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* The font the player plays. */
KIV_MIDI_API kiv *kiv_midi_player_font(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* Output rate in Hz and frames' channel count (1 or 2). */
KIV_MIDI_API int32_t kiv_midi_player_sample_rate(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
KIV_MIDI_API int32_t kiv_midi_player_channel_count(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;

/* Renders frames frames into buffer in the player's output mode, overwriting it: song events and
 * live messages due within them are applied at their frames. Returns frames; when the song
 * finished within this call (kiv_midi_player_finished became 1), the number of frames up to that
 * point, though the whole buffer is rendered. 0 when frames is not positive or buffer is null.
 * The values depend on the sizes of the calls as the font's own rendering does (modulation is
 * evaluated per block of each call): the same song, settings and call sizes give the same values
 * bit for bit. */
KIV_MIDI_API int32_t kiv_midi_player_render_float(kiv_midi_player *player, float *buffer,
                                                  int32_t frames) KIV_MIDI_NOEXCEPT;
/* The same as 16-bit values, converted exactly as kiv_render_short converts (1.0 = 32767). */
KIV_MIDI_API int32_t kiv_midi_player_render_short(kiv_midi_player *player, int16_t *buffer,
                                                  int32_t frames) KIV_MIDI_NOEXCEPT;

/* ---- Song transport --------------------------------------------------------- */

/* Plays a song from its start; null detaches the song. The player keeps its own copy of the song's
 * events, timed at its rate, so the song may be freed afterwards. Sounding notes are released and
 * the channels reset first. Returns 1, or 0 when memory runs out (the player then has no song). */
KIV_MIDI_API int kiv_midi_player_set_song(kiv_midi_player *player, const kiv_midi_song *song) KIV_MIDI_NOEXCEPT;
/* Pauses (non-zero) or resumes (0) the song. Pausing releases every held note; release tails and
 * live messages go on sounding while the song stands still. */
KIV_MIDI_API void kiv_midi_player_set_paused(kiv_midi_player *player, int paused) KIV_MIDI_NOEXCEPT;
KIV_MIDI_API int kiv_midi_player_paused(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* Moves the song to a frame (clamped to the song's length): every voice ends quickly, the channels
 * are reset and every program, controller and pitch-bend event before that frame is applied again,
 * so the song goes on from there as it would have. */
KIV_MIDI_API void kiv_midi_player_seek_frame(kiv_midi_player *player, uint64_t frame) KIV_MIDI_NOEXCEPT;
/* The same in seconds; the frame is floor(seconds x rate). NaN and negative times seek to 0. */
KIV_MIDI_API void kiv_midi_player_seek(kiv_midi_player *player, double seconds) KIV_MIDI_NOEXCEPT;
/* Polyphony: the most voices that sound at once (KIV_MIDI_DEFAULT_POLYPHONY after create, so that
 * dense General MIDI songs, about 400 voices, play unchanged). A pool still growing on demand is
 * fixed at that size (and grows with a larger polyphony; it never shrinks); a pool the host fixed
 * with kiv_set_max_voices before stays as it is, and bounds the voices too when it is smaller. A
 * note that finds no room first ends voices at once, least missed first: released voices, then
 * the quietest (steps of 6 dB), then the oldest, never one of the note itself; a note of more
 * layers than the bound gets its first ones. Returns 1, or 0 for a null player, a count outside
 * 1..KIV_MIDI_MAX_POLYPHONY or memory that runs out (the polyphony stays). */
#define KIV_MIDI_DEFAULT_POLYPHONY 1024
#define KIV_MIDI_MAX_POLYPHONY 65535
KIV_MIDI_API int kiv_midi_player_set_polyphony(kiv_midi_player *player, int32_t voices) KIV_MIDI_NOEXCEPT;
/* The polyphony; 0 for null. */
KIV_MIDI_API int32_t kiv_midi_player_polyphony(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* Voices ended early to make room for new notes, since the player was made or its meter reset. */
KIV_MIDI_API uint64_t kiv_midi_player_stolen_voices(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* Loops: at the song's end its held notes are released and it goes on from its start, count more
 * times (-1: forever; 0, the default: no loop). A song shorter than KIV_MIDI_MIN_LOOP_SECONDS plays
 * once whatever the count (looped, it would replay all its events every few frames). */
#define KIV_MIDI_MIN_LOOP_SECONDS 0.01
/* In the sf2 model a note lasts at least this long: a note-off that comes sooner takes effect when
 * the note is that old (as the players fonts are voiced on do: a drum hit whose note-off follows at
 * once still sounds its attack). */
#define KIV_MIDI_SHORTEST_NOTE_SECONDS 0.01
/* The shortest note of the sf2 model, 0 to 1 s (0: a note-off acts at once); others are ignored. */
KIV_MIDI_API void kiv_midi_player_set_shortest_note(kiv_midi_player *player, double seconds) KIV_MIDI_NOEXCEPT;
KIV_MIDI_API void kiv_midi_player_set_loop(kiv_midi_player *player, int32_t count) KIV_MIDI_NOEXCEPT;
/* Longest release tail after the song's end, seconds (default 10; 0 ends at the song's end). */
KIV_MIDI_API void kiv_midi_player_set_tail(kiv_midi_player *player, double seconds) KIV_MIDI_NOEXCEPT;
/* The song's position in frames from its start: within 0 .. length while it plays, beyond length
 * in the tail. 0 without a song. */
KIV_MIDI_API uint64_t kiv_midi_player_position_frame(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* The same in seconds. */
KIV_MIDI_API double kiv_midi_player_position(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* The song's length in frames at the player's rate, without tail (0 without a song). */
KIV_MIDI_API uint64_t kiv_midi_player_length_frame(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* 1 once the song (with its loops) has ended and its tail has faded out (no voice sounds) or
 * reached the longest tail; also 1 without a song. Otherwise 0. */
KIV_MIDI_API int kiv_midi_player_finished(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* Frames still to render until finished: the song's rest plus the longest tail. An upper bound
 * (the tail may end early when every voice is silent). */
KIV_MIDI_API uint64_t kiv_midi_player_frames_left(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;

/* ---- Live MIDI -------------------------------------------------------------- */

/* Feeds raw MIDI bytes (one or more messages, or part of one) to be applied frame_offset frames
 * into the next render call (0 = at its start; an offset beyond that call's frames carries over to
 * the following calls). Messages at the same offset keep their order; later calls may use smaller
 * offsets. Returns 1, or 0 when the queue (4096 messages) was full and messages were dropped.
 * Never allocates. */
KIV_MIDI_API int kiv_midi_player_midi(kiv_midi_player *player, const uint8_t *bytes, size_t size,
                                      uint32_t frame_offset) KIV_MIDI_NOEXCEPT;
/* Applies every queued live message at once, before the next render. */
KIV_MIDI_API void kiv_midi_player_flush_midi(kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* Releases every note of every channel quickly and resets the channels, as a GM reset does;
 * drops queued live messages. The song's position stays. */
KIV_MIDI_API void kiv_midi_player_reset_channels(kiv_midi_player *player) KIV_MIDI_NOEXCEPT;

/* ---- Settings ----------------------------------------------------------------- */

/* Sets the font's synthesis model (KIV_MODEL_SF2 or KIV_MODEL_BASIC of kiv_ext.h) and resets the
 * channels as kiv_midi_player_reset_channels does, so that they start in the model's reset state
 * (volume 100 and reverb send 0 in the sf2 model, 127 and 40 in the basic one). The song's position stays; its earlier
 * program and controller changes are not applied again (set the model before the song, or seek
 * afterwards). 1, or 0 for a null player or an unknown model (nothing changes). */
KIV_MIDI_API int kiv_midi_player_set_model(kiv_midi_player *player, kiv_model model) KIV_MIDI_NOEXCEPT;
/* The model the player's font plays (KIV_DEFAULT_MODEL after kiv_midi_player_create); -1 for null. */
KIV_MIDI_API kiv_model kiv_midi_player_get_model(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* Sets how the font's later notes read their samples (KIV_INTERPOLATION_* of kiv_ext.h); sounding
 * notes keep theirs. KIV_INTERPOLATION_AUTO, which a loaded font starts with and
 * kiv_midi_player_create leaves as it is, plays the model's own (linear in the basic model, cubic
 * in the sf2 model); an explicit choice stays across kiv_midi_player_set_model. Sinc suits offline
 * renders: it costs the most. 1, or 0 for a null player or an unknown interpolation (nothing changes). */
KIV_MIDI_API int kiv_midi_player_set_interpolation(kiv_midi_player *player,
                                                   kiv_interpolation interpolation) KIV_MIDI_NOEXCEPT;
/* The interpolation the next notes take, AUTO resolved by the model (linear, cubic or sinc); -1
 * (KIV_INTERPOLATION_AUTO) for null. */
KIV_MIDI_API kiv_interpolation kiv_midi_player_get_interpolation(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* KIV_MIDI_VELOCITY_SF2 (default) or KIV_MIDI_VELOCITY_LINEAR; for later notes of the basic model
 * (the sf2 model's font applies the standard's curve itself). Others are ignored. */
KIV_MIDI_API void kiv_midi_player_set_velocity_curve(kiv_midi_player *player, int curve) KIV_MIDI_NOEXCEPT;
/* The ranges the gain setters hold their values to, so that output stays finite. */
#define KIV_MIDI_MIN_GAIN_DB (-200.0f)
#define KIV_MIDI_MAX_GAIN_DB 60.0f
#define KIV_MIDI_MAX_MASTER_GAIN 1000.0f

/* Gain in dB taken by later notes (0 by default), given to each note-on as its extra gain; the
 * font's global gain stays at 0 dB. Held to KIV_MIDI_MIN_GAIN_DB .. KIV_MIDI_MAX_GAIN_DB; NaN and
 * infinities are ignored. */
KIV_MIDI_API void kiv_midi_player_set_gain(kiv_midi_player *player, float gain_db) KIV_MIDI_NOEXCEPT;
/* A linear factor applied to the mix at once, sounding notes included (1 by default; applied
 * after the mix hook), held to at most KIV_MIDI_MAX_MASTER_GAIN. NaN, infinite and negative
 * factors are ignored. */
KIV_MIDI_API void kiv_midi_player_set_master_gain(kiv_midi_player *player, float gain) KIV_MIDI_NOEXCEPT;
/* Marks a channel (0..15) as a drum channel (non-zero) or a melodic one, for its later program
 * changes; by default only channel 9 is. */
KIV_MIDI_API void kiv_midi_player_set_drum_channel(kiv_midi_player *player, int channel,
                                                   int drums) KIV_MIDI_NOEXCEPT;

/* Called when a program change asks for a preset the font does not hold: the channel, the bank and
 * program asked for (bank 128 on a drum channel) and the preset index the channel plays from now
 * on (which may be the one it had). */
typedef void (*kiv_midi_program_fn)(void *user, int32_t channel, int32_t bank, int32_t program,
                                    int32_t preset_index);
/* Sets (or with null clears) the program hook. */
KIV_MIDI_API void kiv_midi_player_set_program_hook(kiv_midi_player *player, kiv_midi_program_fn hook,
                                                   void *user) KIV_MIDI_NOEXCEPT;

/* ---- Mono mode, legato and portamento (sf2 model) ----------------------------------- */

/* In the sf2 model a channel plays one note at a time in mono mode (CC 126, until CC 127 or a
 * reset) and while its legato pedal (CC 68) is down. A note struck while another of the channel's
 * keys is down is a legato note; letting go of the sounding key while older keys are still down
 * goes back to the newest of them. Portamento (CC 65 on) glides a note's pitch from the channel's
 * last note's key over CC 5 x 128 + CC 37 milliseconds (0 .. 16383), linearly in cents; CC 84 names
 * the key the next note glides from, with portamento on or off. The basic model keeps none of this:
 * the mode messages end the channel's notes, the other controllers are handed to the font. */

/* How a legato note plays (kiv_midi_player_set_legato_mode). */
enum {
    KIV_MIDI_LEGATO_HOLD = 0,           /* default: the sounding voices go on at the new key, envelopes running on */
    KIV_MIDI_LEGATO_RETRIGGER = 1,      /* the sounding note is released and the new note starts afresh */
    KIV_MIDI_LEGATO_MULTI_RETRIGGER = 2 /* the voices go on at the new key, their envelopes rising again from
                                           where they are at the new note's velocity (FluidSynth's default) */
};
/* Sets how later legato notes play; others are ignored. */
KIV_MIDI_API void kiv_midi_player_set_legato_mode(kiv_midi_player *player, int mode) KIV_MIDI_NOEXCEPT;

/* Which notes glide while portamento is on (kiv_midi_player_set_portamento_mode). */
enum {
    KIV_MIDI_PORTAMENTO_EACH_NOTE = 0,    /* every note */
    KIV_MIDI_PORTAMENTO_LEGATO_ONLY = 1,  /* default: legato notes only (a key of the channel still down) */
    KIV_MIDI_PORTAMENTO_STACCATO_ONLY = 2 /* notes struck with no key of the channel down */
};
/* Sets which later notes glide; others are ignored. */
KIV_MIDI_API void kiv_midi_player_set_portamento_mode(kiv_midi_player *player, int mode) KIV_MIDI_NOEXCEPT;

/* ---- Mix hook and channel state, for effects -------------------------------------- */

/* Called with each stretch of the float mix as it is rendered, before the master gain, metering
 * and 16-bit conversion: frames frames of channels (1 or 2) interleaved values (also when the
 * output is KIV_STEREO_SEPARATE), which the hook may change in place. Stretches never cross a song
 * event or live message, hold at most 1024 frames, and come in order. */
typedef void (*kiv_midi_mix_fn)(void *user, kiv_midi_player *player, float *mix, int32_t frames,
                                int32_t channels);
/* Sets (or with null clears) the mix hook. */
KIV_MIDI_API void kiv_midi_player_set_mix_hook(kiv_midi_player *player, kiv_midi_mix_fn hook,
                                               void *user) KIV_MIDI_NOEXCEPT;
/* The last value (0..127) of a control-change controller on a channel, as the song or the live
 * input set it. Defaults in the basic model: 7 volume 127, 10 pan 64, 11 expression 127, 91 reverb
 * send 40, every other 0; in the sf2 model the font's reset values (kiv_channel_get_controller:
 * volume 100, pan 64, expression 127, the parameter numbers 98 to 101 at 127, every other 0, the
 * reverb send too). A GM reset restores them, and so does a reset of all controllers (121) for
 * those it resets (in the sf2 model the ones the font resets). -1 for a channel or controller out
 * of range. */
KIV_MIDI_API int kiv_midi_player_get_controller(const kiv_midi_player *player, int channel,
                                                int controller) KIV_MIDI_NOEXCEPT;
/* The channel's current program (0..127), or -1 out of range. */
KIV_MIDI_API int kiv_midi_player_get_program(const kiv_midi_player *player, int channel) KIV_MIDI_NOEXCEPT;

/* ---- Metering ------------------------------------------------------------------ */

/* The largest magnitude of any value rendered since the last kiv_midi_player_reset_meter, in float
 * terms (1.0 = full scale). */
KIV_MIDI_API float kiv_midi_player_peak(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* The number of values rendered since the last reset whose magnitude exceeds 1.0: the samples that
 * clip in 16-bit output. */
KIV_MIDI_API uint64_t kiv_midi_player_clipped_count(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* The most voices active at once, counted after the events of each frame were applied. */
KIV_MIDI_API int32_t kiv_midi_player_peak_voices(const kiv_midi_player *player) KIV_MIDI_NOEXCEPT;
/* Starts the peak, the clipped count, the voice peak and the stolen count again from 0. */
KIV_MIDI_API void kiv_midi_player_reset_meter(kiv_midi_player *player) KIV_MIDI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KIV_KIV_MIDI_H */
