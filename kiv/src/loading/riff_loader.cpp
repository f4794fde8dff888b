// Reading a SoundFont 2 file: the RIFF chunk walk, the nine hydra sub-chunks
// of "pdta", the conversion of "smpl" into floats, and kiv_load, which puts
// them together into a font record.
//
// A declared size is only a claim: a 300-byte file may say its samples take
// 2 GiB. Arrays therefore grow geometrically as data actually arrives, and a
// chunk ends early when its stream stops delivering, so memory stays in
// proportion to the bytes read. Whatever a short stream did not deliver reads
// as zero.
//
// An odd-sized chunk is followed by a pad byte that its size does not count
// (the enclosing list's does). Some writers leave it out: the sdta list of
// MuseScore_General_Lite.sf3 is odd and pdta follows at once. So once an odd
// chunk or list has been passed over, the byte after it is read, and it is
// its pad only if the enclosing list (or form) still has a byte left and the
// byte cannot start a chunk id (a pad is written as zero). Otherwise it is
// the first byte of the next header, and is held for it. A file without pads
// is thus read as it always was wherever a header can follow an odd chunk;
// the price is that a pad which could start an id ("!" to "y") is read as
// the start of the next header, as it would be in a file without pads. The
// walk is the same for every stream, so memory, files and a caller's stream
// load alike.
#include "loading/loader.h"
#include "ext/font_ext.h"

#include <string.h>

namespace {

uint16_t le16(const uint8_t *b) noexcept { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

uint32_t le32(const uint8_t *b) noexcept {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// Reads `size` bytes; returns the bytes delivered (0 for none). A caller's
// stream may deliver less than asked, as a pipe or a socket does, so reads are
// repeated until the request is filled or one delivers nothing. A stream that
// fills every request sees one read per request.
uint32_t readBytes(kiv_stream *stream, void *dest, uint32_t size) noexcept {
    uint32_t done = 0;
    while (done < size) {
        int32_t got = stream->read(stream->data, static_cast<uint8_t *>(dest) + done, size - done);
        if (got <= 0) break;
        // A stream that claims more than it was asked for delivered the request.
        done = static_cast<uint32_t>(got) >= size - done ? size : done + static_cast<uint32_t>(got);
    }
    return done;
}

// Little-endian fields, one read each. Bytes that were not delivered stay zero.
uint32_t readU8(kiv_stream *stream, uint8_t *value) noexcept {
    *value = 0;
    return readBytes(stream, value, 1);
}
uint32_t readI8(kiv_stream *stream, int8_t *value) noexcept {
    uint8_t b = 0;
    uint32_t got = readBytes(stream, &b, 1);
    *value = static_cast<int8_t>(b);
    return got;
}
uint32_t readU16(kiv_stream *stream, uint16_t *value) noexcept {
    uint8_t b[2] = {0, 0};
    uint32_t got = readBytes(stream, b, 2);
    *value = le16(b);
    return got;
}
uint32_t readI16(kiv_stream *stream, int16_t *value) noexcept {
    uint16_t u = 0;
    uint32_t got = readU16(stream, &u);
    *value = static_cast<int16_t>(u);
    return got;
}
uint32_t readU32(kiv_stream *stream, uint32_t *value) noexcept {
    uint8_t b[4] = {0, 0, 0, 0};
    uint32_t got = readBytes(stream, b, 4);
    *value = le32(b);
    return got;
}
uint32_t readName(kiv_stream *stream, char name[20]) noexcept {
    memset(name, 0, 20);
    return readBytes(stream, name, 20);
}
uint32_t readGenAmount(kiv_stream *stream, kiv_hydra_genamount *amount) noexcept {
    uint8_t b[2] = {0, 0};
    uint32_t got = readBytes(stream, b, 2);
    amount->range.byLo = b[0];
    amount->range.byHi = b[1];
    return got;
}

// The record readers, each returning the bytes delivered for the record.
uint32_t readRecord(kiv_hydra_phdr *r, kiv_stream *s) noexcept {
    memset(r, 0, sizeof *r);
    return readName(s, r->achPresetName) + readU16(s, &r->wPreset) + readU16(s, &r->wBank) +
           readU16(s, &r->wPresetBagNdx) + readU32(s, &r->dwLibrary) + readU32(s, &r->dwGenre) +
           readU32(s, &r->dwMorphology);
}
uint32_t readRecord(kiv_hydra_pbag *r, kiv_stream *s) noexcept {
    memset(r, 0, sizeof *r);
    return readU16(s, &r->wGenNdx) + readU16(s, &r->wModNdx);
}
// Preset and instrument modulators, and preset and instrument generators, share their layout.
template <typename Mod> uint32_t readModRecord(Mod *r, kiv_stream *s) noexcept {
    memset(r, 0, sizeof *r);
    return readU16(s, &r->sfModSrcOper) + readU16(s, &r->sfModDestOper) + readI16(s, &r->modAmount) +
           readU16(s, &r->sfModAmtSrcOper) + readU16(s, &r->sfModTransOper);
}
template <typename Gen> uint32_t readGenRecord(Gen *r, kiv_stream *s) noexcept {
    memset(r, 0, sizeof *r);
    return readU16(s, &r->sfGenOper) + readGenAmount(s, &r->genAmount);
}
uint32_t readRecord(kiv_hydra_pmod *r, kiv_stream *s) noexcept { return readModRecord(r, s); }
uint32_t readRecord(kiv_hydra_pgen *r, kiv_stream *s) noexcept { return readGenRecord(r, s); }
uint32_t readRecord(kiv_hydra_inst *r, kiv_stream *s) noexcept {
    memset(r, 0, sizeof *r);
    return readName(s, r->achInstName) + readU16(s, &r->wInstBagNdx);
}
uint32_t readRecord(kiv_hydra_ibag *r, kiv_stream *s) noexcept {
    memset(r, 0, sizeof *r);
    return readU16(s, &r->wInstGenNdx) + readU16(s, &r->wInstModNdx);
}
uint32_t readRecord(kiv_hydra_imod *r, kiv_stream *s) noexcept { return readModRecord(r, s); }
uint32_t readRecord(kiv_hydra_igen *r, kiv_stream *s) noexcept { return readGenRecord(r, s); }
uint32_t readRecord(kiv_hydra_shdr *r, kiv_stream *s) noexcept {
    memset(r, 0, sizeof *r);
    return readName(s, r->achSampleName) + readU32(s, &r->dwStart) + readU32(s, &r->dwEnd) +
           readU32(s, &r->dwStartloop) + readU32(s, &r->dwEndloop) + readU32(s, &r->dwSampleRate) +
           readU8(s, &r->byOriginalPitch) + readI8(s, &r->chPitchCorrection) + readU16(s, &r->wSampleLink) +
           readU16(s, &r->sfSampleType);
}

bool idIs(const char id[4], const char *want) noexcept { return memcmp(id, want, 4) == 0; }

// "!" to "y" start an id; a blank, control bytes, "z" and above, and every byte
// from 0x80 (negative as a signed byte) do not.
bool startsAnId(char first) noexcept {
    const int8_t b = static_cast<int8_t>(first);
    return b >= 0x21 && b <= 0x79;
}

// First allocation for an array whose chunk declares `declared` records: at
// most this many, so a lying size costs nothing until data arrives.
const uint32_t kFirstHydraRecords = 4096;
const uint32_t kFirstSamples = 1u << 20;

// The samples a caller's stream is asked for at a time, and those the
// library's own streams deliver at a time.
constexpr uint32_t kReadSamples = 1024;
constexpr uint32_t kPieceSamples = 1u << 16;

// Where the sample conversion takes its bytes from: a caller's stream through
// a block of 1024 samples; the library's memory stream in place; its file
// stream through a scratch buffer of a whole piece (or, without the memory
// for one, the 1024-sample block).
class SampleSource {
public:
    explicit SampleSource(kiv_stream *stream) noexcept : stream_(stream) {
        if (stream->read == kiv_stream_memory_read)
            memory_ = static_cast<kiv_stream_memory *>(stream->data);
        else if (stream->read == kiv_stream_stdio_read)
            scratch_ = static_cast<uint8_t *>(kiv_mem_alloc(2 * kPieceSamples));
    }
    ~SampleSource() { kiv_mem_free(scratch_); }
    SampleSource(const SampleSource &) = delete;
    SampleSource &operator=(const SampleSource &) = delete;

    uint32_t pieceSamples() const noexcept { return memory_ || scratch_ ? kPieceSamples : kReadSamples; }

    // Up to `size` bytes (at most a piece); *bytes points at them. Returns
    // the number delivered, 0 for none.
    uint32_t read(uint32_t size, const uint8_t **bytes) noexcept {
        if (memory_) {
            const uint32_t left = memory_->total - memory_->pos;
            if (size > left) size = left;
            *bytes = memory_->buffer + memory_->pos;
            memory_->pos += size;
            return size;
        }
        uint8_t *into = scratch_ ? scratch_ : block_;
        *bytes = into;
        return readBytes(stream_, into, size);
    }

private:
    kiv_stream *stream_;
    kiv_stream_memory *memory_ = nullptr;
    uint8_t *scratch_ = nullptr;
    uint8_t block_[2 * kReadSamples];
};

// Loads `declared` records of one hydra kind. On success *array holds the
// records delivered (at least one slot is allocated, so an empty chunk still
// counts as present) and *count their number; returns false when memory runs out.
template <typename Record>
bool loadRecords(Record **array, int32_t *count, uint32_t declared, kiv_stream *stream) noexcept {
    uint32_t capacity = declared < kFirstHydraRecords ? declared : kFirstHydraRecords;
    if (capacity == 0) capacity = 1;
    Record *records = static_cast<Record *>(kiv_mem_alloc(sizeof(Record) * capacity));
    if (!records) return false;
    uint32_t n = 0;
    while (n < declared) {
        if (n == capacity) {
            uint32_t grown = capacity > declared / 2 ? declared : capacity * 2;
            Record *bigger = static_cast<Record *>(kiv_mem_realloc(records, sizeof(Record) * grown));
            if (!bigger) {
                kiv_mem_free(records);
                return false;
            }
            records = bigger;
            capacity = grown;
        }
        // A record that arrives in part is kept with its missing fields zero;
        // one that does not arrive at all ends the chunk.
        if (readRecord(&records[n], stream) == 0) break;
        ++n;
    }
    kiv_mem_free(*array); // a second chunk of a kind replaces the first
    *array = records;
    *count = static_cast<int32_t>(n);
    return true;
}

enum class Loaded { Yes, Skipped, NoMemory };

template <typename Record>
Loaded loadHydraChunk(Record **array, int32_t *count, uint32_t recordSize, const kiv_riffchunk &chunk,
                      kiv_stream *stream) noexcept {
    if (chunk.size % recordSize != 0) return Loaded::Skipped;
    return loadRecords(array, count, chunk.size / recordSize, stream) ? Loaded::Yes : Loaded::NoMemory;
}

// One sub-chunk of "pdta": a hydra kind of a whole number of records is
// loaded, anything else skipped.
Loaded loadHydraSubchunk(kiv_hydra *h, const kiv_riffchunk &c, kiv_stream *s) noexcept {
    if (idIs(c.id, "phdr")) return loadHydraChunk(&h->phdrs, &h->phdrNum, 38, c, s);
    if (idIs(c.id, "pbag")) return loadHydraChunk(&h->pbags, &h->pbagNum, 4, c, s);
    if (idIs(c.id, "pmod")) return loadHydraChunk(&h->pmods, &h->pmodNum, 10, c, s);
    if (idIs(c.id, "pgen")) return loadHydraChunk(&h->pgens, &h->pgenNum, 4, c, s);
    if (idIs(c.id, "inst")) return loadHydraChunk(&h->insts, &h->instNum, 22, c, s);
    if (idIs(c.id, "ibag")) return loadHydraChunk(&h->ibags, &h->ibagNum, 4, c, s);
    if (idIs(c.id, "imod")) return loadHydraChunk(&h->imods, &h->imodNum, 10, c, s);
    if (idIs(c.id, "igen")) return loadHydraChunk(&h->igens, &h->igenNum, 4, c, s);
    if (idIs(c.id, "shdr")) return loadHydraChunk(&h->shdrs, &h->shdrNum, 46, c, s);
    return Loaded::Skipped;
}

// kiv_riffchunk_read, where *held is the first byte of the header when it
// was read already (to tell it from a pad), or -1. A header read uses it up;
// one refused before any read (no room in the parent) keeps it for the next.
bool readChunk(kiv_riffchunk *parent, kiv_riffchunk *chunk, kiv_stream *stream, int *held) noexcept {
    if (parent && parent->size < 8) return false;
    memset(chunk->id, 0, 4);
    uint32_t got = 0;
    if (*held >= 0) {
        chunk->id[0] = static_cast<char>(*held);
        *held = -1;
        got = 1;
    }
    got += readBytes(stream, chunk->id + got, 4 - got);
    if (got == 0 || !startsAnId(chunk->id[0])) return false;
    uint32_t size = 0;
    if (readU32(stream, &size) == 0) return false;
    if (parent && size > parent->size - 8) return false; // chunk size + 8 > parent size, without overflow
    if (idIs(chunk->id, "RIFF") && parent) return false; // a RIFF form only at the top level
    chunk->size = size;
    if (idIs(chunk->id, "RIFF") || idIs(chunk->id, "LIST")) {
        memset(chunk->id, 0, 4);
        if (readBytes(stream, chunk->id, 4) == 0 || !startsAnId(chunk->id[0])) return false;
        // A list too small to hold its own type holds nothing, rather than
        // wrapping round to claim 4 GiB of whatever follows.
        chunk->size = size >= 4 ? size - 4 : 0;
    }
    // Only a header that is accepted counts against its parent, so a list
    // whose size comes down to zero was walked to its very end. (After a
    // refused header the walk of that list is over.)
    if (parent) parent->size -= size + 8;
    return true;
}

// After a chunk of `size` bytes (for a list, those after its type) inside
// `parent` has been passed over: an odd one may be followed by its pad (see
// the top of the file). A pad is counted off the parent; any other byte is
// held as the start of the next header.
void passPad(kiv_riffchunk *parent, uint32_t size, kiv_stream *stream, int *held) noexcept {
    if (!(size & 1) || parent->size == 0) return;
    char next = 0;
    if (readBytes(stream, &next, 1) == 0) return;
    if (startsAnId(next))
        *held = static_cast<uint8_t>(next);
    else
        parent->size -= 1;
}

void releaseHydra(kiv_hydra *h) noexcept {
    kiv_mem_free(h->phdrs);
    kiv_mem_free(h->pbags);
    kiv_mem_free(h->pmods);
    kiv_mem_free(h->pgens);
    kiv_mem_free(h->insts);
    kiv_mem_free(h->ibags);
    kiv_mem_free(h->imods);
    kiv_mem_free(h->igens);
    kiv_mem_free(h->shdrs);
}

} // namespace

extern "C" {

bool kiv_riffchunk_read(kiv_riffchunk *parent, kiv_riffchunk *chunk, kiv_stream *stream) noexcept {
    int held = -1;
    return readChunk(parent, chunk, stream, &held);
}

void kiv_hydra_read_phdr(kiv_hydra_phdr *record, kiv_stream *stream) noexcept { readRecord(record, stream); }
void kiv_hydra_read_pbag(kiv_hydra_pbag *record, kiv_stream *stream) noexcept { readRecord(record, stream); }
void kiv_hydra_read_pmod(kiv_hydra_pmod *record, kiv_stream *stream) noexcept { readRecord(record, stream); }
void kiv_hydra_read_pgen(kiv_hydra_pgen *record, kiv_stream *stream) noexcept { readRecord(record, stream); }
void kiv_hydra_read_inst(kiv_hydra_inst *record, kiv_stream *stream) noexcept { readRecord(record, stream); }
void kiv_hydra_read_ibag(kiv_hydra_ibag *record, kiv_stream *stream) noexcept { readRecord(record, stream); }
void kiv_hydra_read_imod(kiv_hydra_imod *record, kiv_stream *stream) noexcept { readRecord(record, stream); }
void kiv_hydra_read_igen(kiv_hydra_igen *record, kiv_stream *stream) noexcept { readRecord(record, stream); }
void kiv_hydra_read_shdr(kiv_hydra_shdr *record, kiv_stream *stream) noexcept { readRecord(record, stream); }

bool kiv_load_samples(float **fontSamples, uint32_t *fontSampleCount, kiv_riffchunk *chunk,
                      kiv_stream *stream) noexcept {
    const uint32_t declared = chunk->size / 2;
    uint32_t capacity = declared < kFirstSamples ? declared : kFirstSamples;
    // A block of memory says how much it still holds: a size that claims more
    // costs no room beyond it.
    if (stream->read == kiv_stream_memory_read) {
        const kiv_stream_memory *m = static_cast<const kiv_stream_memory *>(stream->data);
        if (capacity > (m->total - m->pos) / 2) capacity = (m->total - m->pos) / 2;
        if (capacity == 0 && declared > 0) capacity = 1; // growth doubles it
    }
    // Two more than the samples: the zero guard behind the last one, and the
    // chunk's odd last byte.
    float *samples = static_cast<float *>(kiv_mem_alloc(sizeof(float) * (static_cast<size_t>(capacity) + 2)));
    if (!samples) return false;
    kiv_mem_prefault(samples, 0, sizeof(float) * capacity);

    // A caller's stream is read 1024 samples at a time, as it always was. The
    // library's own streams are read in far larger pieces, straight from the
    // memory block or into a scratch buffer, with the same result: a piece
    // that comes up short counts, like the 1024-sample blocks it stands for,
    // up to the end of the block it ends in, zero-filled.
    SampleSource source(stream);
    uint32_t done = 0;
    while (done < declared) {
        uint32_t n = declared - done < source.pieceSamples() ? declared - done : source.pieceSamples();
        while (done + n > capacity) {
            uint32_t grown = capacity > declared / 2 ? declared : capacity * 2;
            float *bigger = static_cast<float *>(
                kiv_mem_realloc(samples, sizeof(float) * (static_cast<size_t>(grown) + 2)));
            if (!bigger) {
                kiv_mem_free(samples);
                return false;
            }
            kiv_mem_prefault(bigger, sizeof(float) * capacity, sizeof(float) * grown);
            samples = bigger;
            capacity = grown;
        }
        const uint8_t *bytes = nullptr;
        const uint32_t got = source.read(2 * n, &bytes);
        if (got == 0) break; // the stream is exhausted: keep what arrived
        const uint32_t whole = got / 2;
        float *out = samples + done;
        kiv_samples_to_float(out, bytes, whole);
        if (got < 2 * n) {
            // The 1024-sample block the data ends in is filled up with zeros;
            // an odd byte is the low byte of its sample. The next read finds
            // out whether the stream has more.
            uint32_t filled = (whole + (got & 1) + kReadSamples - 1) / kReadSamples * kReadSamples;
            if (filled > n) filled = n;
            if (got & 1) out[whole] = kiv_sample_to_float(static_cast<int16_t>(bytes[got - 1]));
            for (uint32_t i = whole + (got & 1); i < filled; ++i) out[i] = 0.0f;
            done += filled;
        } else {
            done += n;
        }
    }
    samples[done] = 0.0f;
    // The byte of an odd-sized chunk is not a sample but belongs to the chunk:
    // pass over it so the next header is read where it starts. An SF3 stream
    // may end in it, so it is kept behind the guard.
    samples[done + 1] = -1.0f;
    uint8_t oddByte = 0;
    if (done == declared && (chunk->size & 1) && readBytes(stream, &oddByte, 1) == 1) samples[done + 1] = oddByte;

    kiv_mem_free(*fontSamples); // a second "smpl" replaces the first
    *fontSamples = samples;
    *fontSampleCount = done;
    return true;
}

kiv *kiv_load(kiv_stream *stream) noexcept { return kiv_load_with(stream, nullptr); }

kiv *kiv_load_with(kiv_stream *stream, kiv_partial *partial) noexcept {
    if (!stream || !stream->read || !stream->skip) return nullptr;
    kiv_riffchunk form;
    int held = -1; // the byte after an odd chunk, when it starts the next header
    if (!readChunk(nullptr, &form, stream, &held) || !idIs(form.id, "sfbk")) return nullptr;

    kiv_hydra hydra;
    memset(&hydra, 0, sizeof hydra);
    float *samples = nullptr;
    uint32_t sampleCount = 0;
    bool outOfMemory = false;

    // A skip the stream cannot do leaves it inside the chunk it was to pass
    // over (or at its end), so nothing after it can be read as a chunk header:
    // it ends the whole walk, as the end of a file does after a seek past it.
    bool walking = true;
    auto skip = [&](uint32_t count) {
        if (stream->skip(stream->data, count) == 0) walking = false;
    };
    auto passedOver = [&](kiv_riffchunk *parent, uint32_t size) {
        if (walking) passPad(parent, size, stream, &held);
    };
    kiv_riffchunk list;
    while (walking && !outOfMemory && readChunk(&form, &list, stream, &held)) {
        const uint32_t listSize = list.size;
        if (idIs(list.id, "pdta")) {
            kiv_riffchunk sub;
            while (walking && readChunk(&list, &sub, stream, &held)) {
                Loaded loaded = loadHydraSubchunk(&hydra, sub, stream);
                if (loaded == Loaded::NoMemory) {
                    outOfMemory = true;
                    break;
                }
                if (loaded == Loaded::Skipped) skip(sub.size);
                passedOver(&list, sub.size);
            }
        } else if (idIs(list.id, "sdta")) {
            kiv_riffchunk sub;
            while (walking && readChunk(&list, &sub, stream, &held)) {
                if (!idIs(sub.id, "smpl")) {
                    skip(sub.size);
                } else if (partial) {
                    // A partial load converts later, from where the samples lie.
                    kiv_partial_note_smpl(partial, stream, &sub);
                    skip(sub.size);
                } else if (!kiv_load_samples(&samples, &sampleCount, &sub, stream)) {
                    outOfMemory = true;
                    break;
                }
                passedOver(&list, sub.size);
            }
        } else {
            skip(list.size);
            list.size = 0; // passed over whole
        }
        // The unread rest of a list, if any, is not skipped: the form goes on
        // with the next header the stream delivers. A list passed over to its
        // end may have a pad of its own.
        if (!outOfMemory && list.size == 0) passedOver(&form, listSize);
    }

    kiv *font = nullptr;
    bool complete = hydra.phdrs && hydra.pbags && hydra.pmods && hydra.pgens && hydra.insts && hydra.ibags &&
                    hydra.imods && hydra.igens && hydra.shdrs && (samples || (partial && partial->smplFound));
    if (partial && !outOfMemory && complete && !partial->full) partial->full = kiv_partial_needs_full(&hydra);
    if (partial && partial->full) complete = false; // the caller loads in full
    // A partial load's array is all zero until the chosen presets' samples
    // are converted into it.
    if (partial && !outOfMemory && complete && !(samples = kiv_partial_samples(partial, &sampleCount)))
        outOfMemory = true;
    // SF3: compressed samples are decoded before any region reads the headers.
    if (!outOfMemory && complete && kiv_hydra_has_compressed_samples(&hydra, samples, sampleCount) &&
        !kiv_decode_compressed_samples(&hydra, &samples, &sampleCount))
        complete = false;
    // Without even the terminal preset header no preset count can be formed.
    if (!outOfMemory && complete && hydra.phdrNum > 0) {
        font = kiv_font_alloc();
        if (font) {
            font->presetNum = hydra.phdrNum - 1;
            font->fontSamples = samples; // the font owns them from here on, also if the load fails below
            samples = nullptr;
            font->outSampleRate = 44100.0f;
            size_t presetBytes = sizeof(kiv_preset) * static_cast<size_t>(font->presetNum);
            font->presets = static_cast<kiv_preset *>(kiv_mem_alloc(presetBytes ? presetBytes : 1));
            if (font->presets) memset(font->presets, 0, presetBytes);
            if (!font->presets || !kiv_load_presets(font, &hydra, sampleCount) ||
                (partial && !kiv_partial_fill(font, partial, sampleCount))) {
                if (!font->presets) font->presetNum = 0;
                kiv_close(font);
                font = nullptr;
            }
        }
    }

    releaseHydra(&hydra);
    kiv_mem_free(samples);
    return font;
}

} // extern "C"
