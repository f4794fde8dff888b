/*
 * kiv - a SoundFont 2 synthesizer library with a plain C interface.
 *
 * kiv loads a SoundFont 2 file (.sf2) into an in-memory font: a sorted table of
 * presets, each with a flat array of fully resolved regions, and one mono
 * sample buffer. A host then starts notes by preset or through MIDI-style
 * channels and pulls float or 16-bit audio, mono or stereo, in blocks of any
 * length. The library never calls the host, starts no thread, logs nothing
 * and parses no MIDI bytes: each MIDI message is one call.
 *
 * Example:
 *
 *     kiv *f = kiv_load_filename("piano.sf2");
 *     if (!f) return 1;                          // missing or not a usable font
 *     kiv_set_output(f, KIV_STEREO_INTERLEAVED, 44100, 0.0f);
 *     float block[2 * 512];                      // 512 stereo frames
 *     kiv_note_on(f, 0, 60, 1.0f);               // preset index 0, middle C, full velocity
 *     for (int i = 0; i < 86; ++i) {             // about one second
 *         kiv_render_float(f, block, 512, 0);
 *         // ... hand block to the sound card ...
 *     }
 *     kiv_note_off(f, 0, 60);
 *     while (kiv_active_voice_count(f) > 0)      // let the release ring out
 *         kiv_render_float(f, block, 512, 0);
 *     kiv_close(f);
 *
 * Building: CMake projects use add_subdirectory(kiv) or find_package(kiv) and
 * link kiv::kiv; others use pkg-config (kiv.pc). Include this header as
 * "kiv/kiv.h". A shared build defines KIV_SHARED for the library and its users
 * (the CMake target and kiv.pc add it); the shared library exports exactly the
 * functions declared here with KIV_API.
 *
 * Notes:
 *  - One thread per font: a font and everything it owns is changed only inside
 *    the calls made on it, and no call takes a lock.
 *  - Calls that may allocate: the loaders; a note-on that finds no free voice
 *    (the pool grows by 4 voices unless kiv_set_max_voices fixed its size);
 *    the channel setters and kiv_channel_midi_control, which create the
 *    channel table and grow it up to the highest channel touched;
 *    kiv_render_short, whose float scratch buffer grows when a call needs more
 *    room than any call before. kiv_render_float, the note-offs, the channel
 *    note calls and the getters never allocate.
 *  - In an audio callback: call kiv_set_max_voices up front, touch the highest
 *    channel you will use (for example with kiv_channel_set_presetnumber), and
 *    make one warm-up call of kiv_render_short with the largest block; after
 *    that no call of the callback allocates. With a fixed pool a note that
 *    finds no free voice is not played; nothing is stolen.
 *  - When memory runs out, a loader gives null, a note-on starts nothing,
 *    a channel call changes nothing and kiv_render_short writes nothing.
 *  - Units: velocity 0..1, channel pan 0 (left) .. 0.5 .. 1 (right), volumes as
 *    linear gains, pitch range and tuning in semitones, pitch wheel as 14 bits
 *    with 8192 at the centre, sample rates in Hz. Inside, gains are in dB.
 *  - Every public record is declared here with its exact fields and order;
 *    the layout is part of the interface, because firmware code initializes
 *    kiv_preset and kiv by field name (see the font compiler).
 */
#ifndef KIV_KIV_H
#define KIV_KIV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define KIV_VERSION_MAJOR 0
#define KIV_VERSION_MINOR 1
#define KIV_VERSION_PATCH 0

#if defined(KIV_SHARED) && defined(_WIN32)
#  if defined(KIV_BUILDING)
#    define KIV_API __declspec(dllexport)
#  else
#    define KIV_API __declspec(dllimport)
#  endif
#elif defined(KIV_SHARED) && defined(__GNUC__)
#  define KIV_API __attribute__((visibility("default")))
#else
#  define KIV_API
#endif

/* The library throws nothing; C++ callers see that in the declarations. */
#ifdef __cplusplus
#  define KIV_NOEXCEPT noexcept
#else
#  define KIV_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Layout of every rendered buffer (32-bit on every platform). */
typedef int32_t kiv_output_mode;
enum {
    KIV_STEREO_INTERLEAVED = 0, /* 2n values: left, right, left, right, ... */
    KIV_STEREO_SEPARATE = 1,    /* 2n values: n left values, then n right values */
    KIV_MONO = 2                /* n values, one per frame */
};

/* Loop modes of a region (kiv_region.loopMode). */
enum {
    KIV_LOOP_NONE = 0,          /* play the sample once */
    KIV_LOOP_CONTINUOUS = 1,    /* loop until the voice ends */
    KIV_LOOP_UNTIL_RELEASE = 2  /* loop until note-off, then play on to the end */
};

/* Envelope segments (kiv_voice_envelope.segment). */
enum {
    KIV_SEGMENT_NONE = 0,
    KIV_SEGMENT_DELAY = 1,
    KIV_SEGMENT_ATTACK = 2,
    KIV_SEGMENT_HOLD = 3,
    KIV_SEGMENT_DECAY = 4,
    KIV_SEGMENT_SUSTAIN = 5,
    KIV_SEGMENT_RELEASE = 6,
    KIV_SEGMENT_DONE = 7
};

typedef struct kiv kiv;
typedef struct kiv_voice kiv_voice;

/* A source of font bytes, read strictly forward. */
typedef struct kiv_stream {
    void *data; /* handed unchanged as first argument to both callbacks */
    /* Copies up to size bytes from the current position to ptr, advances the position by the number
     * copied and returns that number; 0 means nothing was delivered (end of data or an error). A read
     * may deliver fewer bytes than asked (a pipe, a socket): the loader asks again for the rest until
     * the request is filled or a read delivers 0. */
    int32_t (*read)(void *data, void *ptr, uint32_t size);
    /* Advances the position by count bytes without delivering them; returns nonzero on success and
     * 0 on failure (for example when fewer than count bytes are left). A failed skip ends the load's
     * walk through the file, as the end of the data does: what was loaded before it counts. */
    int32_t (*skip)(void *data, uint32_t count);
} kiv_stream;

/* The eight parameters of one envelope, as a loaded region holds them. */
typedef struct kiv_envelope {
    float delay;         /* seconds */
    float attack;        /* seconds */
    float hold;          /* seconds; timecents while keynumToHold is not 0 (scaled by key at note-on) */
    float decay;         /* seconds; timecents while keynumToDecay is not 0 (scaled by key at note-on) */
    float sustain;       /* volume envelope: linear gain (1 = full); modulation envelope: level 0..1 */
    float release;       /* seconds */
    float keynumToHold;  /* timecents per key: hold + (60 - key) x this at note-on */
    float keynumToDecay; /* timecents per key: decay + (60 - key) x this at note-on */
} kiv_envelope;

/* One playable region: a sample with the key and velocity ranges that select it
 * and every synthesis parameter resolved. */
typedef struct kiv_region {
    int32_t loopMode;          /* KIV_LOOP_NONE, KIV_LOOP_CONTINUOUS or KIV_LOOP_UNTIL_RELEASE */
    uint32_t sampleRate;       /* sample rate of the region's sample, Hz */
    uint8_t loKey;             /* lowest MIDI key played */
    uint8_t hiKey;             /* highest MIDI key played */
    uint8_t loVel;             /* lowest MIDI velocity played */
    uint8_t hiVel;             /* highest MIDI velocity played */
    uint32_t exclusiveClass;   /* 0 = none; a new note cuts voices of its preset in the same class */
    uint32_t start;            /* index in fontSamples of the first sample played */
    uint32_t end;              /* index in fontSamples where playing stops (exclusive) */
    uint32_t loopStart;        /* index in fontSamples of the first sample of the loop */
    uint32_t loopEnd;          /* index in fontSamples of the last sample of the loop (inclusive) */
    int32_t coarseTune;        /* semitones */
    int32_t fineTune;          /* cents */
    int32_t rootKey;           /* MIDI key at which the sample sounds at its recorded pitch */
    int32_t scaleTuning;       /* cents per key (100 = one semitone per key) */
    float initialAttenuation;  /* dB, 0 to 144 */
    float pan;                 /* -0.5 (left) to 0.5 (right) */
    kiv_envelope ampEnv;       /* volume envelope */
    kiv_envelope modEnv;       /* modulation envelope */
    int32_t initialFilterQ;    /* filter resonance, centibels, 0 to 960 */
    int32_t initialFilterFc;   /* filter cut-off, absolute cents (8.176 Hz x 2^(c/1200)), 1500 to 13500 */
    int32_t modEnvToPitch;     /* cents at full modulation envelope, -12000 to 12000 */
    int32_t modEnvToFilterFc;  /* cents at full modulation envelope, -12000 to 12000 */
    int32_t modLfoToFilterFc;  /* cents at full modulation LFO swing, -12000 to 12000 */
    int32_t modLfoToVolume;    /* centibels at full modulation LFO swing, -960 to 960 */
    float delayModLFO;         /* seconds before the modulation LFO starts */
    int32_t freqModLFO;        /* modulation LFO frequency, absolute cents, -16000 to 4500 */
    int32_t modLfoToPitch;     /* cents at full modulation LFO swing, -12000 to 12000 */
    float delayVibLFO;         /* seconds before the vibrato LFO starts */
    int32_t freqVibLFO;        /* vibrato LFO frequency, absolute cents, -16000 to 4500 */
    int32_t vibLfoToPitch;     /* cents at full vibrato LFO swing, -12000 to 12000 */
} kiv_region;

/* The state of one envelope generator. */
typedef struct kiv_voice_envelope {
    float level;         /* current output: linear gain (volume) or depth (modulation) */
    float slope;         /* per-sample factor (exponential) or increment (linear); 0 = constant */
    int32_t samplesLeft; /* output samples left in the current segment */
    int16_t segment;     /* KIV_SEGMENT_... */
    int16_t velocity;    /* note velocity, 0..127 */
    kiv_envelope params; /* the voice's copy of the region's parameters, hold and decay key-scaled */
    bool exponential;    /* slope is a factor (true) or an increment (false) */
    bool isAmpEnv;       /* volume envelope (true) or modulation envelope (false) */
} kiv_voice_envelope;

/* A resonant biquad low-pass filter, transposed direct form II, in double precision. */
typedef struct kiv_voice_lowpass {
    double qInv;  /* 1/Q as a linear factor: 10^(-initialFilterQ/200) */
    double a0;    /* feed-forward coefficient of the current input (and of the input two back) */
    double a1;    /* feed-forward coefficient of the input one back */
    double b1;    /* feedback coefficient of the output one back */
    double b2;    /* feedback coefficient of the output two back */
    double z1;    /* first state value */
    double z2;    /* second state value */
    bool active;  /* the filter is applied; while false, samples pass unfiltered and z1, z2 are kept */
} kiv_voice_lowpass;

/* A triangle LFO between -1 and 1, advanced once per rendered block. */
typedef struct kiv_voice_lfo {
    int32_t samplesUntil; /* output samples of start delay still to wait */
    float level;          /* current output, -1..1 */
    float delta;          /* change of level per output sample; its sign is the direction */
} kiv_voice_lfo;

/* One sounding region of a note. */
struct kiv_voice {
    int32_t presetIndex;        /* preset that started the voice; -1 marks a free voice */
    int32_t key;                /* MIDI key of the note */
    int32_t channel;            /* MIDI channel that started the voice; -1 when started without channels */
    kiv_region *region;         /* the region played, owned by the preset */
    double pitchCents;          /* pitch in cents on the key scale (100 x key), tuning applied */
    double pitchRatio;          /* sampleRate / (2^(rootKey/12) x out rate); x 2^(pitchCents/1200): read step */
    double samplePosition;      /* read position in fontSamples, with fraction */
    float gainDB;               /* the note's gain in dB, before envelope and LFO */
    float panLeft;              /* left gain factor in the stereo modes */
    float panRight;             /* right gain factor in the stereo modes */
    uint32_t startOrder;        /* the font's voicePlayIndex at note start, shared by one note */
    uint32_t loopStart;         /* first sample of the loop, index in fontSamples */
    uint32_t loopEnd;           /* last sample of the loop (inclusive); no loop unless loopStart < loopEnd */
    kiv_voice_envelope ampEnv;  /* volume envelope */
    kiv_voice_envelope modEnv;  /* modulation envelope */
    kiv_voice_lowpass lowpass;  /* low-pass filter */
    kiv_voice_lfo modLfo;       /* modulation LFO: pitch, cut-off and volume */
    kiv_voice_lfo vibLfo;       /* vibrato LFO: pitch */
};

/* One MIDI channel. */
typedef struct kiv_channel {
    uint16_t presetIndex;    /* index of the channel's preset in the font */
    uint16_t bank;           /* bank number; bit 15 set while a bank-select MSB waits for its LSB */
    uint16_t pitchWheel;     /* 14-bit pitch wheel, 8192 = centre */
    uint16_t midiPan;        /* 14-bit pan controller value (CC 10 and 42), 8192 = centre */
    uint16_t midiVolume;     /* 14-bit channel volume controller value (CC 7 and 39), 16383 = full */
    uint16_t midiExpression; /* 14-bit expression controller value (CC 11 and 43), 16383 = full */
    uint16_t midiRpn;        /* selected registered parameter (CC 101 and 100); 0xFFFF = none */
    uint16_t midiData;       /* 14-bit data entry value (CC 6 and 38) */
    float panOffset;         /* channel pan - 0.5, added to each region's pan */
    float gainDB;            /* channel gain in dB, added to each voice's gain */
    float pitchRange;        /* pitch wheel range in semitones, each way (2 by default) */
    float tuning;            /* channel tuning in semitones */
} kiv_channel;

/* The channel table of a font. */
typedef struct kiv_channels {
    void (*setupVoice)(kiv *f, kiv_voice *v); /* called for each new voice while the table exists */
    kiv_channel *channels;                    /* channelNum entries */
    int32_t channelNum;                       /* channels 0 .. channelNum - 1 exist */
    int32_t activeChannel;                    /* channel of the most recent channel note-on; 0 at first */
} kiv_channels;

/* One preset. */
typedef struct kiv_preset {
    char presetName[20];  /* zero-terminated name, at most 19 characters */
    uint16_t preset;      /* preset (MIDI program) number */
    uint16_t bank;        /* bank number (128 = percussion by General MIDI convention) */
    kiv_region *regions;  /* regionNum regions, owned by the preset */
    int32_t regionNum;    /* number of regions */
} kiv_preset;

/* A loaded font; owns everything it points to. */
struct kiv {
    kiv_preset *presets;        /* presetNum presets, sorted by bank, preset number, file position */
    float *fontSamples;         /* all samples of the font as one mono sequence: 16-bit value / 32767 */
    kiv_voice *voices;          /* the voice pool, voiceNum slots; read it, but leave resizing, replacing
                                 * and freeing slots to the library's calls: the pool carries note-on's
                                 * search position behind its last slot */
    kiv_channels *channels;     /* the MIDI channel table, or null */
    float *outputSamples;       /* scratch buffer of kiv_render_short */
    int32_t presetNum;          /* number of presets */
    int32_t voiceNum;           /* number of voice slots */
    int32_t maxVoiceNum;        /* 0: the pool grows by 4 on demand; else its fixed size */
    int32_t outputSampleSize;   /* capacity of outputSamples, bytes */
    uint32_t voicePlayIndex;    /* number of accepted note-on calls (wraps at 2^32) */
    kiv_output_mode outputmode; /* layout of rendered buffers */
    float outSampleRate;        /* output sample rate, Hz (44100 after loading) */
    float globalGainDB;         /* gain in dB that each new voice takes (0 after loading) */
};

/* ---- Loading and closing ------------------------------------------------ */

/* Every loader gives the same font for the same bytes. A font is refused (null) when its zones
 * would make more than KIV_MAX_REGIONS regions in all (a build option, 1,000,000 by default: at
 * most 168 MB of regions; General MIDI fonts hold 2,000 to 17,000), or when building them would
 * visit more than 16 x KIV_MAX_REGIONS zones and generators. Such a font is refused before its
 * regions are allocated, so a small file can cost neither much memory nor much time. */

/* Loads a font from a file. Null if the file cannot be opened, is not a usable SoundFont 2 or
 * memory runs out. The file is closed before the call returns. */
KIV_API kiv *kiv_load_filename(const char *filename) KIV_NOEXCEPT;
/* Loads a font from size bytes at data (size >= 0). The bytes are converted during the call and not
 * referred to afterwards. Null on failure. */
KIV_API kiv *kiv_load_memory(const void *data, int32_t size) KIV_NOEXCEPT;
/* Loads a font from the caller's stream, read strictly forward through its callbacks and not
 * referred to after the call. Null on failure. */
KIV_API kiv *kiv_load(kiv_stream *stream) KIV_NOEXCEPT;
/* Releases the font and everything it owns; null is harmless. */
KIV_API void kiv_close(kiv *f) KIV_NOEXCEPT;
/* Ends every voice with a quick release (0.01 s) and drops the channel table with all channel
 * settings. The pool size, the output settings and the global gain stay. */
KIV_API void kiv_reset(kiv *f) KIV_NOEXCEPT;

/* ---- Presets -------------------------------------------------------------- */

/* Index of the preset with this bank and preset number (of several, the first in the file), or -1. */
KIV_API int32_t kiv_get_presetindex(const kiv *f, int32_t bank, int32_t preset_number) KIV_NOEXCEPT;
/* Number of presets; valid preset indices are 0 .. count - 1. */
KIV_API int32_t kiv_get_presetcount(const kiv *f) KIV_NOEXCEPT;
/* Zero-terminated name (at most 19 bytes) of the preset at an index, owned by the font; null when
 * the index is out of range. */
KIV_API const char *kiv_get_presetname(const kiv *f, int32_t preset_index) KIV_NOEXCEPT;
/* Name of the preset with this bank and preset number, or null. */
KIV_API const char *kiv_bank_get_presetname(const kiv *f, int32_t bank, int32_t preset_number) KIV_NOEXCEPT;

/* ---- Output ----------------------------------------------------------- */

/* Sets the output mode (KIV_STEREO_INTERLEAVED, KIV_STEREO_SEPARATE or KIV_MONO), the output sample
 * rate in Hz (44100 when not positive) and the global gain in dB. Voices started later use them. */
KIV_API void kiv_set_output(kiv *f, kiv_output_mode outputmode, int32_t samplerate, float global_gain_db) KIV_NOEXCEPT;
/* Sets the global gain as a linear factor greater than 0 (1 = 0 dB, 0.5 = about -6 dB), for
 * voices started later. */
KIV_API void kiv_set_volume(kiv *f, float global_gain) KIV_NOEXCEPT;

/* ---- Notes and voices -------------------------------------------------- */

/* Fixes the voice pool at max(current size, max_voices) voices; it never shrinks. With 0 or less on
 * an empty pool the pool keeps growing on demand. May allocate; call it before rendering starts. */
KIV_API void kiv_set_max_voices(kiv *f, int max_voices) KIV_NOEXCEPT;
/* Starts a note: one voice for every region of the preset that covers the MIDI key and the velocity
 * (0 < vel <= 1, scaled to 0..127 for the regions' ranges). vel <= 0 acts as kiv_note_off. An index
 * out of range is ignored. May grow the pool by 4 voices (see kiv_set_max_voices). */
KIV_API void kiv_note_on(kiv *f, int preset_index, int key, float vel) KIV_NOEXCEPT;
/* kiv_note_on by bank and preset number; 1 if the font holds that preset, else 0. */
KIV_API int kiv_bank_note_on(kiv *f, int bank, int preset_number, int key, float vel) KIV_NOEXCEPT;
/* A note held longer than 2^31 - 1 output samples leaves its sustain by itself and releases:
 * after 27 hours at 22050 Hz, 13.5 hours at 44100 Hz, 12.4 hours at 48000 Hz, 6.2 hours at
 * 96000 Hz, 3.1 hours at 192000 Hz and 93 minutes at 384000 Hz. Every other envelope segment is
 * likewise held to at most 2^31 - 1 samples. */
/* Releases the voices of the oldest held note of this preset index and key; newer notes go on. */
KIV_API void kiv_note_off(kiv *f, int preset_index, int key) KIV_NOEXCEPT;
/* kiv_note_off by bank and preset number; 1 if the font holds that preset, else 0. */
KIV_API int kiv_bank_note_off(kiv *f, int bank, int preset_number, int key) KIV_NOEXCEPT;
/* Releases every held voice; voices already releasing are left alone. */
KIV_API void kiv_note_off_all(kiv *f) KIV_NOEXCEPT;
/* Number of active voices: held, releasing, or ended but not yet freed by a render call. */
KIV_API int kiv_active_voice_count(kiv *f) KIV_NOEXCEPT;

/* ---- Rendering ------------------------------------------------------ */

/* Renders samples frames into buffer (2 x samples floats, samples in KIV_MONO) in the output mode,
 * nominally -1..1 and not limited. flag_mixing 0 overwrites the buffer, non-zero adds to it.
 * Never allocates. */
KIV_API void kiv_render_float(kiv *f, float *buffer, int32_t samples, int32_t flag_mixing) KIV_NOEXCEPT;
/* Renders samples frames as 16-bit values in the output mode (1.0 = 32767); flag_mixing 0 stores
 * them, non-zero adds them with saturation. Grows a float scratch buffer when a call needs more room
 * than any before; if that fails, nothing is written. */
KIV_API void kiv_render_short(kiv *f, int16_t *buffer, int32_t samples, int32_t flag_mixing) KIV_NOEXCEPT;

/* ---- Channels ------------------------------------------------------- */

/* The setters and kiv_channel_midi_control create the channel table and every channel up to the one
 * named (defaults: preset index 0, bank 0, pan 0.5, volume 1, wheel 8192, range 2, tuning 0), which
 * allocates; a negative channel is ignored. A setting applies to the channel's later notes and,
 * where said, at once to its sounding voices. The note calls and getters never create a channel:
 * on a channel that does not exist the note calls do nothing and the getters give the defaults. */

/* Sets the channel's preset by index (stored without a test against the font). */
KIV_API void kiv_channel_set_presetindex(kiv *f, int channel, int preset_index) KIV_NOEXCEPT;
/* Program change: picks preset_number in the channel's bank, falling back to bank 0; with drums
 * non-zero the drum banks (the bank's variant with bit 7 set, then 128) are tried first. 1 if a
 * preset was found, else 0 and the preset stays. */
KIV_API int kiv_channel_set_presetnumber(kiv *f, int channel, int preset_number, int drums) KIV_NOEXCEPT;
/* Sets the channel's bank for later program changes; the current preset stays. */
KIV_API void kiv_channel_set_bank(kiv *f, int channel, int bank) KIV_NOEXCEPT;
/* Sets bank and preset together; 1 if the font holds them, else 0 and nothing changes. */
KIV_API int kiv_channel_set_bank_preset(kiv *f, int channel, int bank, int preset_number) KIV_NOEXCEPT;
/* A NaN pan, volume, pitch range or tuning is ignored: the call does nothing and creates nothing.
 * So are a volume of +infinity and an infinite pitch range or tuning, which give no finite level
 * or pitch. A volume of -infinity is silence like any gain of 0 or less; an infinite pan puts the
 * channel's voices hard left or right. */

/* Channel pan: 0 left, 0.5 centre, 1 right; applied at once to sounding voices. */
KIV_API void kiv_channel_set_pan(kiv *f, int channel, float pan) KIV_NOEXCEPT;
/* Channel volume as a linear gain (1 = unity; 0 or less is silence); applied at once to sounding
 * voices. */
KIV_API void kiv_channel_set_volume(kiv *f, int channel, float volume) KIV_NOEXCEPT;
/* Pitch wheel, 0..16383 with 8192 the centre; 0 and 16383 bend by the full range. Applied at once. */
KIV_API void kiv_channel_set_pitchwheel(kiv *f, int channel, int pitch_wheel) KIV_NOEXCEPT;
/* Pitch wheel range in semitones at full deflection, each way. Applied at once. */
KIV_API void kiv_channel_set_pitchrange(kiv *f, int channel, float pitch_range) KIV_NOEXCEPT;
/* Channel tuning in semitones (fractions allowed). Applied at once. */
KIV_API void kiv_channel_set_tuning(kiv *f, int channel, float tuning) KIV_NOEXCEPT;
/* Starts a note on the channel's preset, as kiv_note_on (it may grow the voice pool). */
KIV_API void kiv_channel_note_on(kiv *f, int channel, int key, float vel) KIV_NOEXCEPT;
/* Releases the voices of the oldest held note of this key on the channel. */
KIV_API void kiv_channel_note_off(kiv *f, int channel, int key) KIV_NOEXCEPT;
/* Releases every held voice of the channel. */
KIV_API void kiv_channel_note_off_all(kiv *f, int channel) KIV_NOEXCEPT;
/* Ends every voice of the channel with a quick release (0.01 s). */
KIV_API void kiv_channel_sounds_off_all(kiv *f, int channel) KIV_NOEXCEPT;
/* The channel's preset index (0 by default). */
KIV_API int kiv_channel_get_preset_index(kiv *f, int channel) KIV_NOEXCEPT;
/* The channel's bank (0 by default). */
KIV_API int kiv_channel_get_preset_bank(kiv *f, int channel) KIV_NOEXCEPT;
/* The preset number of the channel's preset (0 when there is none). */
KIV_API int kiv_channel_get_preset_number(kiv *f, int channel) KIV_NOEXCEPT;
/* The channel's pan, 0..1 (0.5 by default). */
KIV_API float kiv_channel_get_pan(kiv *f, int channel) KIV_NOEXCEPT;
/* The channel's volume as a linear gain (1 by default). */
KIV_API float kiv_channel_get_volume(kiv *f, int channel) KIV_NOEXCEPT;
/* The channel's pitch wheel (8192 by default). */
KIV_API int kiv_channel_get_pitchwheel(kiv *f, int channel) KIV_NOEXCEPT;
/* The channel's pitch wheel range in semitones (2 by default). */
KIV_API float kiv_channel_get_pitchrange(kiv *f, int channel) KIV_NOEXCEPT;
/* The channel's tuning in semitones (0 by default). */
KIV_API float kiv_channel_get_tuning(kiv *f, int channel) KIV_NOEXCEPT;
/* One MIDI control-change message, controller 0..127 and value 0..127: bank select (0, 32), data
 * entry (6, 38), volume (7, 39), pan (10, 42), expression (11, 43), NRPN/RPN select (98, 99, 100,
 * 101; RPN 0 pitch range, 1 fine and 2 coarse tuning), all sounds off (120), reset controllers
 * (121), all notes off (123). Others are ignored. Creates the channel like the setters. */
KIV_API void kiv_channel_midi_control(kiv *f, int channel, int controller, int control_value) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KIV_KIV_H */
