// The loader: byte streams, RIFF chunks, the hydra, sample conversion and the
// preset table.
#ifndef KIV_LOADER_H
#define KIV_LOADER_H

#include "base/kiv_base.h"
#include "kiv/kiv_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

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

// A 16-bit sample as a float: the float nearest to v / 32767 computed in
// double. Multiplying by the double nearest to 1/32767 gives that same float
// for every one of the 65,536 values (a test checks them all), at a fraction
// of a division's cost.
static inline float kiv_sample_to_float(int16_t v) {
    return (float)((double)v * (1.0 / 32767.0));
}

// n little-endian 16-bit samples at bytes, as floats into out.
static inline void kiv_samples_to_float(float *out, const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        out[i] = kiv_sample_to_float((int16_t)(uint16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

// Converts a "smpl" chunk into floats. The array holds *fontSampleCount
// samples plus one zero guard sample, so the second interpolation tap of a
// region ending at the last sample stays inside it. One more float follows
// the guard: the odd last byte of the chunk (0 to 255), or -1 when the chunk
// has none; compressed samples may end in that byte. Returns false (and
// stores nothing) when memory runs out.
bool kiv_load_samples(float **fontSamples, uint32_t *fontSampleCount, kiv_riffchunk *chunk,
                      kiv_stream *stream) KIV_NOEXCEPT;
// Places the presets in sorted order and builds their regions. Returns false
// when the regions cannot be built (too many to count, or no memory); the
// font's preset array is then still valid for kiv_close.
bool kiv_load_presets(kiv *font, const kiv_hydra *hydra, uint32_t fontSampleCount) KIV_NOEXCEPT;

// ---- Partial loads -------------------------------------------------------------

// What a partial load (kiv_load_filename_partial, kiv_load_memory_partial)
// hands the walk of kiv_load: where to find the source's bytes again, and
// what the walk found out about "smpl".
typedef struct kiv_partial {
    kiv_preset_chooser choose; // picks the presets whose samples are converted
    void *user;                // its argument
    const uint8_t *memory;     // the whole source when it is a block of memory, else null
    void *file;                // the source's FILE when it is a file, else null
    uint64_t total;            // the source's size in bytes
    bool smplFound;            // the walk passed over a "smpl" chunk (the last one counts)
    uint64_t smplOffset;       // where its data starts in the source
    uint32_t smplSize;         // its size in bytes
    bool full;                 // the font cannot be loaded in part: the caller loads it in full
} kiv_partial;

// One run of samples a partial load converts: first .. end - 1.
typedef struct kiv_sample_range {
    uint32_t first, end;
} kiv_sample_range;

// kiv_load, or with a partial record its partial walk: "smpl" is passed over
// (its place noted), and the font's samples are converted for the chosen
// presets only. Null with partial->full set when the font is one the partial
// walk does not load (then the caller loads it in full from the start).
kiv *kiv_load_with(kiv_stream *stream, kiv_partial *partial) KIV_NOEXCEPT;
// Notes the place of a "smpl" chunk the partial walk is about to pass over;
// one that the source does not hold whole means a load in full.
void kiv_partial_note_smpl(kiv_partial *partial, kiv_stream *stream, const kiv_riffchunk *chunk) KIV_NOEXCEPT;
// Whether the hydra asks for the load in full (compressed samples).
bool kiv_partial_needs_full(const kiv_hydra *hydra) KIV_NOEXCEPT;
// The zeroed sample array of a partial load (the "smpl" samples, the guard and
// the odd byte's slot), or null when memory runs out.
float *kiv_partial_samples(const kiv_partial *partial, uint32_t *fontSampleCount) KIV_NOEXCEPT;
// Asks the chooser for its presets and converts the samples they reach into
// the font's array. False when memory runs out or the source cannot be read.
bool kiv_partial_fill(kiv *font, kiv_partial *partial, uint32_t fontSampleCount) KIV_NOEXCEPT;
// The sorted, merged runs of samples that the regions of the chosen presets
// (chosen[p] != 0 for preset index p) may read, in a new array (free it with
// kiv_mem_free) through *ranges; returns their number, or -1 when memory runs
// out (*ranges is then null).
int32_t kiv_partial_ranges(const kiv *font, const uint8_t *chosen, uint32_t fontSampleCount,
                           kiv_sample_range **ranges) KIV_NOEXCEPT;

// ---- Compressed samples ------------------------------------------------------

// A sample header whose type has this bit holds an Ogg Vorbis stream (an SF3
// font): its start and end are byte offsets of the stream inside "smpl", and
// its loop points count decoded samples from the sample's start.
#define KIV_SAMPLE_TYPE_VORBIS 0x10

// True when a sample header with the compressed bit starts an Ogg page
// ("OggS") in "smpl", given as kiv_load_samples converted it. A font none of
// whose marked headers points at an Ogg stream is an SF2 font with stray type
// bits, and loads as one.
bool kiv_hydra_has_compressed_samples(const kiv_hydra *hydra, const float *fontSamples,
                                      uint32_t fontSampleCount) KIV_NOEXCEPT;

// Decodes every compressed sample of the hydra into one new float array laid
// out as an SF2 "smpl" converts (each sample followed by 46 zero samples, and
// the zero guard at the end), replaces *fontSamples and *fontSampleCount with
// it, and rewrites those sample headers to positions in it, the loop points
// made absolute. Samples without the compressed bit keep their positions: the
// old samples up to the last of them stay at the front of the new array.
// Returns false when the font cannot be loaded (the old array, which may then
// hold the raw bytes instead, is only to be released): offsets outside "smpl", streams that overlap to more bytes than
// "smpl" holds, a stream that is not mono Ogg Vorbis, more decoded samples
// than 32-bit positions reach, no memory, or a library built without SF3
// support.
bool kiv_decode_compressed_samples(kiv_hydra *hydra, float **fontSamples, uint32_t *fontSampleCount) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_LOADER_H
