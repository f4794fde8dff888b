/* The public header compiles as C99, firmware-style designated initializers
 * work, and the records have the layout that C++ code sees (test_abi.cpp
 * compares kiv_header_c99_layout with its own sizeof and offsetof). */
#include "kiv/kiv.h"

/* The font compiler's output, as a firmware build compiles it: PROGMEM empty,
 * one initializer per field, by name, a trailing comma after each. */
#define PROGMEM

kiv_preset g_presets[] = PROGMEM {
  {
    .presetName= {0x50,0x69,0x61,0x6e,0x6f,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,
0x0,0x0,0x0,0x0,},
    .preset= 0,
    .bank= 0,
    .regionNum= 4,
  },
  {
    .presetName= {0x4b,0x69,0x74,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,
0x0,0x0,0x0,0x0,},
    .preset= 0,
    .bank= 128,
    .regionNum= 2,
  },
};

kiv theSoundFont PROGMEM = {
 .presets= g_presets,
 .fontSamples = 0,
 .voices= 0,
 .channels= 0,
 .outputSamples= 0,
 .presetNum= 2,
 .voiceNum= 0,
 .maxVoiceNum= 0,
 .outputSampleSize= 0,
 .voicePlayIndex= 0,
 .outputmode= KIV_MONO,
 .outSampleRate= 20000,
 .globalGainDB= 0,
};

int kiv_header_c99_check(void);
int kiv_header_c99_check(void) { return theSoundFont.presetNum + (int)sizeof(kiv_voice) + (int)sizeof(kiv_channels); }

/* Sizes, alignments and field offsets of every public record as this C
 * compiler lays them out, one named entry each. */
typedef struct kiv_layout_entry {
    const char *name;
    size_t value;
} kiv_layout_entry;

#define KIV_ALIGNOF(type) offsetof(struct { char c; type t; }, t)
#define KIV_SIZE(type) {"sizeof " #type, sizeof(type)}, {"alignof " #type, KIV_ALIGNOF(type)}
#define KIV_FIELD(type, field) {#type "." #field, offsetof(type, field)}

static const kiv_layout_entry kivLayout[] = {
    KIV_SIZE(kiv_output_mode),
    KIV_SIZE(kiv_stream),
    KIV_FIELD(kiv_stream, read),
    KIV_FIELD(kiv_stream, skip),
    KIV_SIZE(kiv_envelope),
    KIV_FIELD(kiv_envelope, sustain),
    KIV_FIELD(kiv_envelope, keynumToDecay),
    KIV_SIZE(kiv_region),
    KIV_FIELD(kiv_region, sampleRate),
    KIV_FIELD(kiv_region, loKey),
    KIV_FIELD(kiv_region, hiVel),
    KIV_FIELD(kiv_region, exclusiveClass),
    KIV_FIELD(kiv_region, loopEnd),
    KIV_FIELD(kiv_region, initialAttenuation),
    KIV_FIELD(kiv_region, pan),
    KIV_FIELD(kiv_region, ampEnv),
    KIV_FIELD(kiv_region, modEnv),
    KIV_FIELD(kiv_region, initialFilterQ),
    KIV_FIELD(kiv_region, delayModLFO),
    KIV_FIELD(kiv_region, vibLfoToPitch),
    KIV_SIZE(kiv_voice_envelope),
    KIV_FIELD(kiv_voice_envelope, segment),
    KIV_FIELD(kiv_voice_envelope, velocity),
    KIV_FIELD(kiv_voice_envelope, params),
    KIV_FIELD(kiv_voice_envelope, exponential),
    KIV_FIELD(kiv_voice_envelope, isAmpEnv),
    KIV_SIZE(kiv_voice_lowpass),
    KIV_FIELD(kiv_voice_lowpass, z2),
    KIV_FIELD(kiv_voice_lowpass, active),
    KIV_SIZE(kiv_voice_lfo),
    KIV_FIELD(kiv_voice_lfo, delta),
    KIV_SIZE(kiv_voice),
    KIV_FIELD(kiv_voice, region),
    KIV_FIELD(kiv_voice, pitchCents),
    KIV_FIELD(kiv_voice, gainDB),
    KIV_FIELD(kiv_voice, loopEnd),
    KIV_FIELD(kiv_voice, ampEnv),
    KIV_FIELD(kiv_voice, modEnv),
    KIV_FIELD(kiv_voice, lowpass),
    KIV_FIELD(kiv_voice, modLfo),
    KIV_FIELD(kiv_voice, vibLfo),
    KIV_SIZE(kiv_channel),
    KIV_FIELD(kiv_channel, midiData),
    KIV_FIELD(kiv_channel, panOffset),
    KIV_FIELD(kiv_channel, tuning),
    KIV_SIZE(kiv_channels),
    KIV_FIELD(kiv_channels, channels),
    KIV_FIELD(kiv_channels, channelNum),
    KIV_FIELD(kiv_channels, activeChannel),
    KIV_SIZE(kiv_preset),
    KIV_FIELD(kiv_preset, preset),
    KIV_FIELD(kiv_preset, bank),
    KIV_FIELD(kiv_preset, regions),
    KIV_FIELD(kiv_preset, regionNum),
    KIV_SIZE(kiv),
    KIV_FIELD(kiv, fontSamples),
    KIV_FIELD(kiv, outputSamples),
    KIV_FIELD(kiv, presetNum),
    KIV_FIELD(kiv, outputSampleSize),
    KIV_FIELD(kiv, voicePlayIndex),
    KIV_FIELD(kiv, outputmode),
    KIV_FIELD(kiv, outSampleRate),
    KIV_FIELD(kiv, globalGainDB),
};

const kiv_layout_entry *kiv_header_c99_layout(size_t *count);
const kiv_layout_entry *kiv_header_c99_layout(size_t *count) {
    *count = sizeof kivLayout / sizeof kivLayout[0];
    return kivLayout;
}
