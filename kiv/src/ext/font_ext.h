// The font's private state behind kiv_ext.h: the synthesis model, a record
// per voice slot (modulation inputs, the sf2 model's own region and live
// values), a record per channel (every controller, pressures, tuning parts,
// NRPN offsets) and the sf2 model's data per region.
//
// A loaded font is allocated as a kiv_font_box: the public record first, the
// private state behind it. Only fonts from the loaders have it, so only code
// reached from the public entry points may look for it; the voice engine's
// own functions, which tests call on records built by hand, are handed what
// they need.
#ifndef KIV_EXT_FONT_EXT_H
#define KIV_EXT_FONT_EXT_H

#include "kiv/kiv_ext.h"
#include "sf2/modulator.h"
#include "voice/voice.h"

#ifdef __cplusplus
extern "C" {
#endif

// What block set-up reads of a voice with a record in use, beside its
// region: the modulation depths and cut-off as floats, and offsets the sf2
// model's modulators give.
typedef struct kiv_voice_live {
    float filterFc;         // absolute cents
    float modLfoToPitch;    // cents
    float vibLfoToPitch;    // cents
    float modEnvToPitch;    // cents
    float modLfoToFilterFc; // cents
    float modEnvToFilterFc; // cents
    float modLfoToVolume;   // centibels
    float gainOffsetDB;     // added to the voice's gain
    double pitchOffset;     // cents added to the voice's pitch
    float filterGain;       // factor on the filtered output: 1, or 1/sqrt(Q) in the sf2 model
    float resonanceCB;      // the resonance the coefficients were made for
    float pan;              // the voice's pan, -0.5..0.5, before the inputs
    float reverbSend;       // 0..1, before the inputs
    float chorusSend;       // 0..1, before the inputs
} kiv_voice_live;

// The sf2 model's data of one region: the generators of its zones summed in
// their own units, and where its modulator list lies.
typedef struct kiv_sf2_region {
    float gen[KIV_GEN_COUNT]; // instrument value (or default) + preset value, unlimited
    uint32_t modFirst;        // first modulator in the font's list
    uint32_t modCount;
    float wheelAmount;        // the wheel-to-pitch modulator's amount (12700 cents by default; 0 when none)
    bool live;                // the list reads sources that change while a note sounds
} kiv_sf2_region;

// What a voice's block set-up computed last, kept from one render call to
// the next: the same input bits give the same result, so a result is taken
// from here while its input stays. Each part is valid once its flag is set.
typedef struct kiv_voice_memo {
    double pitchIn, pitchSecs;    // kiv_timecents2Secsd
    float gainIn, gain;           // kiv_decibelsToGain
    float cutoffCents;            // kiv_voice_lowpass_cutoff at the filter's qInv and the output rate
    float cutoffRate;
    double cutoffQInv;
    double a0, a1, b1, b2;
    bool cutoffActive;
    bool pitchKept, gainKept, cutoffKept;
    kiv_envelope_power ampPower, modPower;
    // What the voice's region says for render set-up, read from the region
    // the first time (its contents never change while a voice plays it).
    const kiv_region *region;     // the region these come from; null before the first render
    uint32_t regionStart, regionEnd;
    float regionFilterFc;         // its initialFilterFc
    uint8_t regionModulation;     // KIV_REGION_* bits of the basic model's modulation amounts
} kiv_voice_memo;

// Which modulation amounts of a region are not zero.
enum {
    KIV_REGION_MOD_ENV = 1,       // modEnvToPitch or modEnvToFilterFc
    KIV_REGION_MOD_LFO = 2,       // modLfoToPitch, modLfoToFilterFc or modLfoToVolume
    KIV_REGION_VIB_LFO = 4,       // vibLfoToPitch
    KIV_REGION_CUTOFF = 8,        // modLfoToFilterFc or modEnvToFilterFc
    KIV_REGION_PITCH = 16,        // modLfoToPitch, modEnvToPitch or vibLfoToPitch
    KIV_REGION_VOLUME = 32        // modLfoToVolume
};

typedef struct kiv_voice_ext {
    // What block set-up reads of every voice comes first, so that a voice's
    // block touches as few lines of its record as it can.
    bool used;                // inputs or the sf2 model: block set-up reads this record
    uint8_t interpolation;    // the voice's kiv_interpolation (linear, cubic or sinc)
    bool looped;              // the voice has wrapped at its loop end at least once
    uint8_t velocity;         // note-on sources of the sf2 model
    uint8_t key;
    float attenuationCB;      // the sf2 attenuation the voice's gain was set up with
    double glideCents;        // a glide's distance from the voice's own pitch; 0 when not gliding
    double glidePerFrame;     // how far the glide moves towards 0 per frame, in cents (> 0)
    kiv_voice_memo memo;      // block set-up's last results
    const kiv_sf2_region *sf2; // its region's data; null for a basic-model voice
    kiv_voice_live live;
    kiv_voice_inputs inputs;
    double tuningCents;       // what the sf2 model's tuning adds to the voice engine's pitch
    float lfoFreqInputs[2];   // the rate inputs applied so far (modulation, vibrato)
    kiv_region region;        // the sf2 model's voice plays this, resolved at note-on
} kiv_voice_ext;

typedef struct kiv_channel_ext {
    uint8_t cc[128];
    uint8_t keyPressure[128];
    uint8_t channelPressure;
    uint16_t nrpn;           // selected NRPN (MSB << 7 | LSB); 0xFFFF none
    int32_t nrpnBase;        // what LSBs 100..102 added to the next generator number
    bool rpnSelected;        // the last parameter selected was registered (data entry goes there)
    float coarseTuning;      // semitones of tuning from RPN 2 (and a host's whole semitones)
    float fineTuning;        // semitones of tuning from RPN 1 (and a host's fraction)
    float nrpnOffset[KIV_GEN_COUNT]; // generator offsets set through NRPN 120
} kiv_channel_ext;

typedef struct kiv_font_ext {
    kiv_model model;
    kiv_interpolation interpolation; // KIV_INTERPOLATION_AUTO or the choice for later notes
    kiv_voice_ext *voices;     // one per pool slot
    int32_t voiceCapacity;
    kiv_channel_ext *channels; // one per channel of the table
    int32_t channelCapacity;
    kiv_sf2_region **regions;  // per preset, one per region; null entries for presets without regions
    kiv_mod *mods;             // every region's modulator list, one after another
    uint32_t modCount;
    int32_t *lastExclusive;    // per preset, its last region of an exclusive class, -1 for none
    bool shared;               // presets, samples, regions and mods belong to another record
} kiv_font_ext;

typedef struct kiv_font_box {
    kiv font;
    kiv_font_ext ext;
} kiv_font_box;

static inline kiv_font_ext *kiv_font_ext_of(kiv *f) { return &reinterpret_cast<kiv_font_box *>(f)->ext; }
static inline const kiv_font_ext *kiv_font_ext_const(const kiv *f) {
    return &reinterpret_cast<const kiv_font_box *>(f)->ext;
}

// A new font record with its private state, all zero (basic model). Null
// when memory runs out.
kiv *kiv_font_alloc(void) KIV_NOEXCEPT;
// Releases the private state (kiv_close then frees the record).
void kiv_font_ext_free(kiv *f) KIV_NOEXCEPT;
// Whether the record plays another's presets and samples (kiv_font_share).
bool kiv_font_is_shared(const kiv *f) KIV_NOEXCEPT;

// Gives the voice records room for newNum slots, the new ones zero; false
// (and nothing changed) when memory runs out. Voices playing their own
// region are pointed at it again, as the records may move.
bool kiv_font_ext_voices_reserve(kiv *f, int32_t newNum) KIV_NOEXCEPT;
// Gives the channel records room for newNum channels, the new ones in the
// model's reset state; false when memory runs out.
bool kiv_font_ext_channels_reserve(kiv *f, int32_t newNum) KIV_NOEXCEPT;
// A channel record's reset state for the font's model.
void kiv_channel_ext_reset(kiv_channel_ext *c, kiv_model model) KIV_NOEXCEPT;
// The record of an existing channel, or null.
kiv_channel_ext *kiv_font_ext_channel(kiv *f, int channel) KIV_NOEXCEPT;

// Called by note-on for each voice it has set up: the record starts again
// (no inputs); in the sf2 model the voice is set up again from its region's
// generators and modulators.
void kiv_font_ext_voice_started(kiv *f, int32_t slot, int32_t presetIndex, int32_t regionIndex, int32_t key,
                                int16_t velocityNum) KIV_NOEXCEPT;

// The glide offset of this block of n frames, in cents, and the glide moved
// on by the block: it falls linearly towards 0 and stops there.
double kiv_voice_glide_block(kiv_voice_ext *x, int32_t n) KIV_NOEXCEPT;

// Renders the voices marked in mask (all when null), with their records, of
// a pool the library allocated (its tail bounds the busy slots).
void kiv_voice_render_all_ext(kiv *f, kiv_voice_ext *ext, const uint8_t *mask, float *outputBuffer,
                              int32_t numSamples) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_EXT_FONT_EXT_H
