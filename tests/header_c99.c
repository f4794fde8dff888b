/* The public header compiles as C99, firmware-style designated initializers
 * work, and the records have the layout that C++ code sees (test_abi.cpp
 * compares kiv_header_c99_layout with its own sizeof and offsetof). */
#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"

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
#include "abi_layout_entries.h"
};

const kiv_layout_entry *kiv_header_c99_layout(size_t *count);
const kiv_layout_entry *kiv_header_c99_layout(size_t *count) {
    *count = sizeof kivLayout / sizeof kivLayout[0];
    return kivLayout;
}
