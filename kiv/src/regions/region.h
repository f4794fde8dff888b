// Regions: the generator table and the operations that clear, set, merge and
// convert a region record.
#ifndef KIV_REGION_H
#define KIV_REGION_H

#include "loading/loader.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Regions -----------------------------------------------------------------

// Generator numbers as the file format defines them. Region building acts on
// INSTRUMENT and SAMPLE_ID itself; the table below says what the others do.
typedef enum kiv_generator {
    KIV_GEN_START_ADDRS_OFFSET = 0,
    KIV_GEN_END_ADDRS_OFFSET = 1,
    KIV_GEN_STARTLOOP_ADDRS_OFFSET = 2,
    KIV_GEN_ENDLOOP_ADDRS_OFFSET = 3,
    KIV_GEN_START_ADDRS_COARSE_OFFSET = 4,
    KIV_GEN_MOD_LFO_TO_PITCH = 5,
    KIV_GEN_VIB_LFO_TO_PITCH = 6,
    KIV_GEN_MOD_ENV_TO_PITCH = 7,
    KIV_GEN_INITIAL_FILTER_FC = 8,
    KIV_GEN_INITIAL_FILTER_Q = 9,
    KIV_GEN_MOD_LFO_TO_FILTER_FC = 10,
    KIV_GEN_MOD_ENV_TO_FILTER_FC = 11,
    KIV_GEN_END_ADDRS_COARSE_OFFSET = 12,
    KIV_GEN_MOD_LFO_TO_VOLUME = 13,
    KIV_GEN_UNUSED1 = 14,
    KIV_GEN_CHORUS_EFFECTS_SEND = 15,
    KIV_GEN_REVERB_EFFECTS_SEND = 16,
    KIV_GEN_PAN = 17,
    KIV_GEN_UNUSED2 = 18,
    KIV_GEN_UNUSED3 = 19,
    KIV_GEN_UNUSED4 = 20,
    KIV_GEN_DELAY_MOD_LFO = 21,
    KIV_GEN_FREQ_MOD_LFO = 22,
    KIV_GEN_DELAY_VIB_LFO = 23,
    KIV_GEN_FREQ_VIB_LFO = 24,
    KIV_GEN_DELAY_MOD_ENV = 25,
    KIV_GEN_ATTACK_MOD_ENV = 26,
    KIV_GEN_HOLD_MOD_ENV = 27,
    KIV_GEN_DECAY_MOD_ENV = 28,
    KIV_GEN_SUSTAIN_MOD_ENV = 29,
    KIV_GEN_RELEASE_MOD_ENV = 30,
    KIV_GEN_KEYNUM_TO_MOD_ENV_HOLD = 31,
    KIV_GEN_KEYNUM_TO_MOD_ENV_DECAY = 32,
    KIV_GEN_DELAY_VOL_ENV = 33,
    KIV_GEN_ATTACK_VOL_ENV = 34,
    KIV_GEN_HOLD_VOL_ENV = 35,
    KIV_GEN_DECAY_VOL_ENV = 36,
    KIV_GEN_SUSTAIN_VOL_ENV = 37,
    KIV_GEN_RELEASE_VOL_ENV = 38,
    KIV_GEN_KEYNUM_TO_VOL_ENV_HOLD = 39,
    KIV_GEN_KEYNUM_TO_VOL_ENV_DECAY = 40,
    KIV_GEN_INSTRUMENT = 41,
    KIV_GEN_RESERVED1 = 42,
    KIV_GEN_KEY_RANGE = 43,
    KIV_GEN_VEL_RANGE = 44,
    KIV_GEN_STARTLOOP_ADDRS_COARSE_OFFSET = 45,
    KIV_GEN_KEYNUM = 46,
    KIV_GEN_VELOCITY = 47,
    KIV_GEN_INITIAL_ATTENUATION = 48,
    KIV_GEN_RESERVED2 = 49,
    KIV_GEN_ENDLOOP_ADDRS_COARSE_OFFSET = 50,
    KIV_GEN_COARSE_TUNE = 51,
    KIV_GEN_FINE_TUNE = 52,
    KIV_GEN_SAMPLE_ID = 53,
    KIV_GEN_SAMPLE_MODES = 54,
    KIV_GEN_RESERVED3 = 55,
    KIV_GEN_SCALE_TUNING = 56,
    KIV_GEN_EXCLUSIVE_CLASS = 57,
    KIV_GEN_OVERRIDING_ROOT_KEY = 58,
    KIV_GEN_COUNT = 59, // numbers from here on are ignored
} kiv_generator;

// How a generator's amount reaches its field (the low four bits of a table entry).
typedef enum kiv_gen_mode {
    KIV_GENMODE_IGNORED = 0,
    KIV_GENMODE_FLOAT = 1,           // amount as a float
    KIV_GENMODE_INT = 2,             // amount as a signed 32-bit integer
    KIV_GENMODE_FINE_ADDRESS = 3,    // added to a sample address
    KIV_GENMODE_COARSE_ADDRESS = 4,  // added to a sample address in steps of 32768
    KIV_GENMODE_KEY_RANGE = 5,
    KIV_GENMODE_VEL_RANGE = 6,
    KIV_GENMODE_SAMPLE_MODES = 7,
    KIV_GENMODE_EXCLUSIVE_CLASS = 8,
    KIV_GENMODE_ROOT_KEY = 9,
} kiv_gen_mode;

// The limits a merged value is held within (the high four bits of a table
// entry). Classes 1 to 5 limit integers, 6 to 12 scale and limit floats.
typedef enum kiv_clamp_class {
    KIV_CLAMP_NONE = 0,
    KIV_CLAMP_MOD_TO_PITCH_OR_FC = 1, // -12000..12000 cents
    KIV_CLAMP_FILTER_FC = 2,          // 1500..13500 absolute cents
    KIV_CLAMP_FILTER_Q = 3,           // 0..960 centibels
    KIV_CLAMP_MOD_TO_VOLUME = 4,      // -960..960 centibels
    KIV_CLAMP_LFO_FREQ = 5,           // -16000..4500 absolute cents
    KIV_CLAMP_DELAY_TIME = 6,         // -12000..5000 timecents: delays and holds
    KIV_CLAMP_ENV_TIME = 7,           // -12000..8000 timecents: attack, decay, release
    KIV_CLAMP_KEYNUM_SCALING = 8,     // -1200..1200 timecents per key
    KIV_CLAMP_PAN = 9,                // tenths of a percent to -0.5..0.5
    KIV_CLAMP_ATTENUATION = 10,       // centibels to 0..144 dB
    KIV_CLAMP_MOD_SUSTAIN = 11,       // 0..1000 tenths of a percent
    KIV_CLAMP_VOL_SUSTAIN = 12,       // 0..1440 centibels
} kiv_clamp_class;

// Generator table entry: mode in the low four bits, clamp class in the high four.
typedef struct kiv_genmeta {
    uint8_t modeAndClass;
    int16_t offset; // byte offset of the target field in kiv_region, -1 for none
} kiv_genmeta;
extern const kiv_genmeta genMetas[KIV_GEN_COUNT];

void kiv_region_clear(kiv_region *region, bool forRelative) KIV_NOEXCEPT;
void kiv_region_operator(kiv_region *region, uint16_t genOper, const kiv_hydra_genamount *amount,
                         const kiv_region *merge) KIV_NOEXCEPT;
void kiv_region_envtosecs(kiv_envelope *envelope, bool sustainIsDecibels) KIV_NOEXCEPT;
// An envelope time or LFO delay in seconds from timecents; below -11950
// timecents it is no time at all.
float kiv_region_timetosecs(float timecents) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_REGION_H
