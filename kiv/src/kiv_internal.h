// Internal interface of the kiv library: the functions behind the public API,
// shared between the library's source files and reachable by the tests.
// Nothing here is part of the public header or exported from a shared build.
#ifndef KIV_INTERNAL_H
#define KIV_INTERNAL_H

#include "kiv/kiv.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Unit conversions --------------------------------------------------------

// 2^(t/1200) seconds, single precision.
float kiv_timecents2Secsf(float timecents) KIV_NOEXCEPT;
// 2^(t/1200) seconds, double precision.
double kiv_timecents2Secsd(double timecents) KIV_NOEXCEPT;
// 8.176 x 2^(c/1200) Hz.
float kiv_cents2Hertz(float cents) KIV_NOEXCEPT;
// 10^(0.05 db) when db > -100, else 0.
float kiv_decibelsToGain(float db) KIV_NOEXCEPT;
// 20 log10(g) when g > 0.00001, else -100.
float kiv_gainToDecibels(float gain) KIV_NOEXCEPT;

// ---- Memory --------------------------------------------------------------------
// Every allocation of the library goes through these, so that tests can make
// the n-th one fail. kiv_mem_realloc(p, 0) frees nothing and returns null only
// when it fails; callers never ask for 0 bytes.

void *kiv_mem_alloc(size_t bytes) KIV_NOEXCEPT;
void *kiv_mem_realloc(void *block, size_t bytes) KIV_NOEXCEPT;
void kiv_mem_free(void *block) KIV_NOEXCEPT;
// Test hook: the n-th allocation from now on (1 = the next) and every later one
// fail; 0 switches failures off. Returns the number of allocations made since
// the last call.
int64_t kiv_mem_fail_from(int64_t n) KIV_NOEXCEPT;

// ---- Streams -----------------------------------------------------------------

typedef struct kiv_stream_memory {
    const uint8_t *buffer; // first byte of the font data
    uint32_t total;        // number of bytes
    uint32_t pos;          // current position, never above total
} kiv_stream_memory;

int32_t kiv_stream_stdio_read(void *data, void *ptr, uint32_t size) KIV_NOEXCEPT;
int32_t kiv_stream_stdio_skip(void *data, uint32_t count) KIV_NOEXCEPT;
int32_t kiv_stream_memory_read(void *data, void *ptr, uint32_t size) KIV_NOEXCEPT;
int32_t kiv_stream_memory_skip(void *data, uint32_t count) KIV_NOEXCEPT;

// ---- RIFF chunks and the hydra -------------------------------------------------

typedef struct kiv_riffchunk {
    char id[4];    // chunk id; for RIFF and LIST the form or list type
    uint32_t size; // bytes of data not yet consumed (after the type for RIFF and LIST)
} kiv_riffchunk;

typedef struct kiv_hydra_phdr {
    char achPresetName[20];
    uint16_t wPreset, wBank, wPresetBagNdx;
    uint32_t dwLibrary, dwGenre, dwMorphology;
} kiv_hydra_phdr;
typedef struct kiv_hydra_pbag {
    uint16_t wGenNdx, wModNdx;
} kiv_hydra_pbag;
typedef struct kiv_hydra_pmod {
    uint16_t sfModSrcOper, sfModDestOper;
    int16_t modAmount;
    uint16_t sfModAmtSrcOper, sfModTransOper;
} kiv_hydra_pmod;
typedef union kiv_hydra_genamount {
    struct {
        uint8_t byLo, byHi;
    } range;
    int16_t shAmount;
    uint16_t wAmount;
} kiv_hydra_genamount;
typedef struct kiv_hydra_pgen {
    uint16_t sfGenOper;
    kiv_hydra_genamount genAmount;
} kiv_hydra_pgen;
typedef struct kiv_hydra_inst {
    char achInstName[20];
    uint16_t wInstBagNdx;
} kiv_hydra_inst;
typedef struct kiv_hydra_ibag {
    uint16_t wInstGenNdx, wInstModNdx;
} kiv_hydra_ibag;
typedef struct kiv_hydra_imod {
    uint16_t sfModSrcOper, sfModDestOper;
    int16_t modAmount;
    uint16_t sfModAmtSrcOper, sfModTransOper;
} kiv_hydra_imod;
typedef struct kiv_hydra_igen {
    uint16_t sfGenOper;
    kiv_hydra_genamount genAmount;
} kiv_hydra_igen;
typedef struct kiv_hydra_shdr {
    char achSampleName[20];
    uint32_t dwStart, dwEnd, dwStartloop, dwEndloop, dwSampleRate;
    uint8_t byOriginalPitch;
    int8_t chPitchCorrection;
    uint16_t wSampleLink, sfSampleType;
} kiv_hydra_shdr;

typedef struct kiv_hydra {
    kiv_hydra_phdr *phdrs;
    kiv_hydra_pbag *pbags;
    kiv_hydra_pmod *pmods;
    kiv_hydra_pgen *pgens;
    kiv_hydra_inst *insts;
    kiv_hydra_ibag *ibags;
    kiv_hydra_imod *imods;
    kiv_hydra_igen *igens;
    kiv_hydra_shdr *shdrs;
    int32_t phdrNum, pbagNum, pmodNum, pgenNum, instNum, ibagNum, imodNum, igenNum, shdrNum;
} kiv_hydra;

bool kiv_riffchunk_read(kiv_riffchunk *parent, kiv_riffchunk *chunk, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_phdr(kiv_hydra_phdr *record, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_pbag(kiv_hydra_pbag *record, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_pmod(kiv_hydra_pmod *record, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_pgen(kiv_hydra_pgen *record, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_inst(kiv_hydra_inst *record, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_ibag(kiv_hydra_ibag *record, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_imod(kiv_hydra_imod *record, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_igen(kiv_hydra_igen *record, kiv_stream *stream) KIV_NOEXCEPT;
void kiv_hydra_read_shdr(kiv_hydra_shdr *record, kiv_stream *stream) KIV_NOEXCEPT;

// Converts a "smpl" chunk into floats. The array holds *fontSampleCount
// samples plus one zero guard sample, so the second interpolation tap of a
// region ending at the last sample stays inside it. Returns false (and
// stores nothing) when memory runs out.
bool kiv_load_samples(float **fontSamples, uint32_t *fontSampleCount, kiv_riffchunk *chunk,
                      kiv_stream *stream) KIV_NOEXCEPT;
// Places the presets in sorted order and builds their regions. Returns false
// when the regions cannot be built (too many to count, or no memory); the
// font's preset array is then still valid for kiv_close.
bool kiv_load_presets(kiv *font, const kiv_hydra *hydra, uint32_t fontSampleCount) KIV_NOEXCEPT;

// ---- Regions -----------------------------------------------------------------

// Generator table entry: mode in the low four bits, clamp class in the high four.
typedef struct kiv_genmeta {
    uint8_t modeAndClass;
    int16_t offset; // byte offset of the target field in kiv_region, -1 for none
} kiv_genmeta;
extern const kiv_genmeta genMetas[59];

void kiv_region_clear(kiv_region *region, bool forRelative) KIV_NOEXCEPT;
void kiv_region_operator(kiv_region *region, uint16_t genOper, const kiv_hydra_genamount *amount,
                         const kiv_region *merge) KIV_NOEXCEPT;
void kiv_region_envtosecs(kiv_envelope *envelope, bool sustainIsDecibels) KIV_NOEXCEPT;

// ---- Envelopes, filter, LFOs -------------------------------------------------

// A sample count from a float: truncated toward zero and saturated to the
// int32 range, NaN giving 0, so very long times (key-scaled holds, say) stay
// long instead of wrapping to a negative count.
int32_t kiv_trunc_samples(float samples) KIV_NOEXCEPT;

void kiv_voice_envelope_setup(kiv_voice_envelope *env, const kiv_envelope *params, int32_t key, int16_t velocity,
                              bool isAmpEnv, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_envelope_nextsegment(kiv_voice_envelope *env, int16_t segment, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_envelope_process(kiv_voice_envelope *env, int32_t numSamples, float outSampleRate) KIV_NOEXCEPT;

void kiv_voice_lowpass_setup(kiv_voice_lowpass *lowpass, float fc) KIV_NOEXCEPT;
float kiv_voice_lowpass_process(kiv_voice_lowpass *lowpass, double input) KIV_NOEXCEPT;
void kiv_voice_lfo_setup(kiv_voice_lfo *lfo, float delay, int32_t freqCents, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_lfo_process(kiv_voice_lfo *lfo, int32_t blockSamples) KIV_NOEXCEPT;

// ---- Voices ----------------------------------------------------------------

void kiv_voice_kill(kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_end(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_endquick(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_voice_calcpitchratio(kiv_voice *v, float pitchShift, float outSampleRate) KIV_NOEXCEPT;
void kiv_voice_render(kiv *f, kiv_voice *v, float *outputBuffer, int32_t numSamples) KIV_NOEXCEPT;
// Renders every active voice of the pool into outputBuffer: kiv_voice_render
// for each voice whose presetIndex is not -1, in pool order.
void kiv_voice_render_all(kiv *f, float *outputBuffer, int32_t numSamples) KIV_NOEXCEPT;

// ---- Mixing --------------------------------------------------------------------

// One mixed float value as a 16-bit sample: below -(1 + 383 x 2^-23) gives
// -32768, above 1 + 127 x 2^-23 gives 32767, anything between is x x 32767.5
// truncated toward zero (so 1.0 gives 32767 and -1.0 gives -32767); NaN gives 0.
int16_t kiv_float_to_short(float x) KIV_NOEXCEPT;

// ---- Channels ------------------------------------------------------------------

// The channel's record, creating the table and channels 0..ch when needed.
// Returns null for a negative channel or when the table cannot be grown.
kiv_channel *kiv_channel_init(kiv *f, int channel) KIV_NOEXCEPT;
void kiv_channel_setup_voice(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_channel_applypitch(kiv *f, int channel, kiv_channel *c) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_INTERNAL_H
