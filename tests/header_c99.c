/* The public header compiles as C99, and firmware-style designated initializers work. */
#include "kiv/kiv.h"

static const kiv_preset examplePresets[] = {
    {.presetName = {0x50, 0x69, 0x61, 0x6e, 0x6f}, .preset = 0, .bank = 0, .regionNum = 0},
};

static const kiv exampleFont = {
    .presets = (kiv_preset *)examplePresets,
    .voices = 0,
    .channels = 0,
    .outputSamples = 0,
    .presetNum = 1,
    .outputmode = KIV_MONO,
    .outSampleRate = 20000,
    .globalGainDB = 0,
};

int kiv_header_c99_check(void);
int kiv_header_c99_check(void) { return exampleFont.presetNum + (int)sizeof(kiv_voice) + (int)sizeof(kiv_channels); }
