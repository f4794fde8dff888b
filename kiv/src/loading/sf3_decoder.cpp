// SF3 fonts: sample headers marked compressed hold Ogg Vorbis streams inside
// "smpl" instead of 16-bit samples. The load decodes each stream once into a
// new float array laid out as an SF2 font's samples would be, and rewrites
// the headers to point into it, so that region building and playback never
// know the difference.
//
// The raw stream bytes are not kept while "smpl" is read (the sample headers,
// which say whether the font is compressed, usually come after it). They are
// recovered from the converted floats instead, in place: every 16-bit value
// converts to a distinct float and back exactly, and the chunk's odd last byte
// is kept behind the guard sample.
//
// Bounds against hostile files: every stream must lie inside "smpl", the
// distinct streams together cannot be longer than "smpl", and a stream may
// decode to at most kMaxSamplesPerByte samples per byte of its data, so
// memory and decoding time stay in proportion to the file. The decoded array
// is allocated through the library's allocator at the lengths the streams
// claim, as far as a claim is believable, and grows only if a stream decodes
// longer than that; libvorbisfile's own
// small working memory comes from the C heap, which the library cannot
// redirect.
#include "loading/loader.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The 16-bit value a converted sample came from: the float is v / 32767 to
// within half an ulp, so the nearest integer to f x 32767 is v.
uint16_t wordOf(float f) noexcept {
    const double scaled = static_cast<double>(f) * 32767.0;
    return static_cast<uint16_t>(static_cast<int32_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5));
}

// Whether byte k of "smpl" (whose converted samples these are) and the three
// after it are an Ogg page's capture pattern.
bool oggPageAt(const float *samples, uint32_t count, uint64_t k) noexcept {
    const float oddSlot = samples[count + 1];
    const uint64_t size = 2ull * count + (oddSlot < 0 ? 0 : 1);
    if (k + 4 > size) return false;
    for (uint64_t i = 0; i < 4; ++i) {
        const uint64_t at = k + i;
        const uint16_t word = at < 2ull * count ? wordOf(samples[at >> 1]) : static_cast<uint16_t>(oddSlot);
        const uint8_t byte = static_cast<uint8_t>((at & 1) ? word >> 8 : word & 0xff);
        if (byte != static_cast<uint8_t>("OggS"[i])) return false;
    }
    return true;
}

bool isCompressed(const kiv_hydra_shdr &s) noexcept { return (s.sfSampleType & KIV_SAMPLE_TYPE_VORBIS) != 0; }

} // namespace

extern "C" bool kiv_hydra_has_compressed_samples(const kiv_hydra *hydra, const float *samples,
                                                 uint32_t sampleCount) noexcept {
    for (int32_t i = 0; i < hydra->shdrNum; ++i)
        if (isCompressed(hydra->shdrs[i]) && oggPageAt(samples, sampleCount, hydra->shdrs[i].dwStart)) return true;
    return false;
}

#if KIV_WITH_SF3

#include <vorbis/vorbisfile.h>

namespace {

// Zero samples after each decoded sample, as an SF2 font has them: the
// interpolation's second tap at a sample's end reads silence.
const uint32_t kPadding = 46;

// The most decoded samples one byte of a stream may give. Real streams stay
// well below it: the installed SF3 fonts reach 87 samples per byte in their
// most silent samples, and even a silent stream of the encoder's long blocks
// costs about two bytes per 1024 samples. Only a stream built to claim more
// passes it, and it is cut there.
const uint64_t kMaxSamplesPerByte = 1024;

// The most samples per byte a stream's claim reserves room for up front. An
// honest claim is the decoded length; the installed SF3 fonts average under
// one sample per byte, and only their near-silent samples pass this and grow
// the array. A forged claim costs no more than this until the samples
// actually decode.
const uint64_t kReservedSamplesPerByte = 16;

// The decoded array: room for `capacity` floats, grown as streams need it
// up to `ceiling`, the room every stream at its limit takes.
struct Decoded {
    float *data;
    uint64_t capacity, ceiling;

    // Room for `size` floats, keeping those written; false when the memory
    // cannot be had.
    bool reserve(uint64_t size) noexcept {
        if (size <= capacity) return true;
        uint64_t grown = capacity * 2 < ceiling ? capacity * 2 : ceiling;
        if (grown < size) grown = size;
        float *bigger = static_cast<float *>(kiv_mem_realloc(data, sizeof(float) * static_cast<size_t>(grown)));
        if (!bigger) return false;
        data = bigger;
        capacity = grown;
        return true;
    }
};

// The bytes of "smpl", read back from the converted samples.
struct SmplBytes {
    const uint8_t *data;
    uint64_t size;
    uint8_t at(uint64_t k) const noexcept { return data[k]; }
};

// Turns the converted samples back into the bytes of "smpl" in place, the
// odd last byte included, and gives the half of the block no longer needed
// back. Sample k's two bytes go where its float's first half was, so no
// float is overwritten before it is read.
uint8_t *recoverBytes(float **samples, uint32_t count, int32_t oddByte) noexcept {
    float *floats = *samples;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(floats);
    for (uint64_t k = 0; k < count; ++k) {
        const uint16_t u = wordOf(floats[k]);
        bytes[2 * k] = static_cast<uint8_t>(u & 0xff);
        bytes[2 * k + 1] = static_cast<uint8_t>(u >> 8);
    }
    const uint64_t size = 2ull * count + (oddByte >= 0 ? 1 : 0);
    if (oddByte >= 0) bytes[2ull * count] = static_cast<uint8_t>(oddByte);
    void *smaller = kiv_mem_realloc(floats, static_cast<size_t>(size ? size : 1));
    if (smaller) *samples = static_cast<float *>(smaller); // else the larger block serves as well
    return reinterpret_cast<uint8_t *>(*samples);
}

// A 16-bit sample as "smpl" converts it.
float sampleOf(int16_t v) noexcept { return kiv_sample_to_float(v); }

// One stream as libvorbisfile reads it: strictly forward, never seeking.
struct OggSource {
    const SmplBytes *smpl;
    uint64_t pos, end;
};

size_t oggRead(void *ptr, size_t size, size_t nmemb, void *datasource) noexcept {
    OggSource *src = static_cast<OggSource *>(datasource);
    uint64_t want = static_cast<uint64_t>(size) * nmemb;
    if (want > src->end - src->pos) want = src->end - src->pos;
    if (want) memcpy(ptr, src->smpl->data + src->pos, static_cast<size_t>(want));
    src->pos += want;
    return size ? static_cast<size_t>(want / size) : 0;
}

// The number of samples a stream says it holds: the granule position of its
// last whole page that ends a packet. Only a size to reserve; what decodes is
// what counts. 0 when no such page is found.
uint64_t claimedLength(const SmplBytes &smpl, uint64_t begin, uint64_t end) noexcept {
    if (end - begin < 27) return 0;
    for (uint64_t p = end - 27 + 1; p-- > begin;) {
        if (smpl.at(p) != 'O' || smpl.at(p + 1) != 'g' || smpl.at(p + 2) != 'g' || smpl.at(p + 3) != 'S' ||
            smpl.at(p + 4) != 0)
            continue;
        const uint32_t segments = smpl.at(p + 26);
        if (p + 27 + segments > end) continue;
        uint64_t body = 0;
        for (uint32_t s = 0; s < segments; ++s) body += smpl.at(p + 27 + s);
        if (p + 27 + segments + body > end) continue;
        uint64_t granule = 0;
        for (int b = 7; b >= 0; --b) granule = (granule << 8) | smpl.at(p + 6 + static_cast<uint64_t>(b));
        if (granule == ~0ull) continue; // no packet ends on this page
        return granule;
    }
    return 0;
}

// Decodes the stream [begin, end) into out from `at` on, at most `limit`
// samples, keeping room for the padding and the guard behind them. Returns
// the samples decoded, or -1 when the stream is not mono Ogg Vorbis or the
// array cannot grow. A damaged stream keeps what decodes around the damage.
int64_t decodeStream(const SmplBytes &smpl, uint64_t begin, uint64_t end, Decoded &out, uint64_t at,
                     uint64_t limit) noexcept {
    OggSource src = {&smpl, begin, end};
    ov_callbacks callbacks = {oggRead, nullptr, nullptr, nullptr};
    OggVorbis_File vf;
    // On failure libvorbisfile has released what it took.
    if (ov_open_callbacks(&src, &vf, nullptr, 0, callbacks) != 0) return -1;
    int64_t decoded = 0;
    int16_t block[2048];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const int bigEndian = 1;
#else
    const int bigEndian = 0;
#endif
    while (static_cast<uint64_t>(decoded) < limit) {
        // A chained stream may change its channel count at any link.
        const vorbis_info *info = ov_info(&vf, -1);
        if (!info || info->channels != 1) {
            decoded = -1;
            break;
        }
        const uint64_t room = limit - static_cast<uint64_t>(decoded);
        const int want = static_cast<int>(room < 2048 ? room : 2048);
        int link = 0;
        const long got = ov_read(&vf, reinterpret_cast<char *>(block), 2 * want, bigEndian, 2, 1, &link);
        if (got == OV_HOLE) continue; // a damaged or missing page: go on after it
        if (got <= 0) break;          // the end, or damage past repair
        // The 16-bit samples an SF2 font would hold, converted as "smpl" is.
        const long n = got / 2;
        if (!out.reserve(at + static_cast<uint64_t>(decoded) + static_cast<uint64_t>(n) + kPadding + 1)) {
            decoded = -1;
            break;
        }
        float *to = out.data + at + decoded;
        for (long i = 0; i < n; ++i) to[i] = sampleOf(block[i]);
        decoded += n;
    }
    ov_clear(&vf);
    return decoded;
}

// One distinct stream: its byte range, and where and how long it decoded.
struct Stream {
    uint32_t begin, end;
    uint64_t limit;
    uint32_t position, length;
};

int compareStreams(const void *a, const void *b) noexcept {
    const Stream &x = *static_cast<const Stream *>(a);
    const Stream &y = *static_cast<const Stream *>(b);
    if (x.begin != y.begin) return x.begin < y.begin ? -1 : 1;
    if (x.end != y.end) return x.end < y.end ? -1 : 1;
    return 0;
}

// The distinct stream a compressed header names, found by binary search.
const Stream *streamOf(const Stream *streams, uint32_t n, const kiv_hydra_shdr &s) noexcept {
    Stream key = {s.dwStart, s.dwEnd, 0, 0, 0};
    return static_cast<const Stream *>(bsearch(&key, streams, n, sizeof(Stream), compareStreams));
}

} // namespace

extern "C" bool kiv_decode_compressed_samples(kiv_hydra *hydra, float **fontSamples,
                                              uint32_t *fontSampleCount) noexcept {
    const uint32_t oldCount = *fontSampleCount;
    const float oddSlot = (*fontSamples)[oldCount + 1];
    const int32_t oddByte = oddSlot < 0 ? -1 : static_cast<int32_t>(oddSlot);
    const uint64_t smplSize = 2ull * oldCount + (oddByte >= 0 ? 1 : 0);

    // The streams, each decoded once however many headers name it.
    uint32_t streamNum = 0;
    // Headers without the compressed bit index the old samples: those up to
    // the last such sample's end stay in front, followed by the padding.
    uint64_t kept = 0;
    for (int32_t i = 0; i < hydra->shdrNum; ++i) {
        const kiv_hydra_shdr &s = hydra->shdrs[i];
        if (!isCompressed(s)) {
            if (s.dwEnd > s.dwStart && s.dwEnd > kept) kept = s.dwEnd < oldCount ? s.dwEnd : oldCount;
            continue;
        }
        if (s.dwStart > s.dwEnd || s.dwEnd > smplSize) return false;
        ++streamNum;
    }
    Stream *streams = static_cast<Stream *>(kiv_mem_alloc(sizeof(Stream) * streamNum));
    if (!streams) return false;
    uint32_t n = 0;
    for (int32_t i = 0; i < hydra->shdrNum; ++i)
        if (isCompressed(hydra->shdrs[i])) streams[n++] = {hydra->shdrs[i].dwStart, hydra->shdrs[i].dwEnd, 0, 0, 0};
    qsort(streams, streamNum, sizeof(Stream), compareStreams);
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < streamNum; ++i)
        if (distinct == 0 || compareStreams(&streams[distinct - 1], &streams[i]) != 0) streams[distinct++] = streams[i];

    // From here on the old array holds the raw bytes.
    const SmplBytes smpl = {recoverBytes(fontSamples, oldCount, oddByte), smplSize};

    // Every stream at the length it claims, within the bounds; room for
    // as much of it as is believable.
    uint64_t streamBytes = 0;
    const uint64_t front = kept ? kept + kPadding : 0;
    uint64_t total = front, reserved = front;
    for (uint32_t i = 0; i < distinct; ++i) {
        Stream &st = streams[i];
        const uint64_t bytes = st.end - st.begin;
        streamBytes += bytes;
        const uint64_t claim = claimedLength(smpl, st.begin, st.end);
        st.limit = claim < bytes * kMaxSamplesPerByte ? claim : bytes * kMaxSamplesPerByte;
        total += st.limit + kPadding;
        reserved += (st.limit < bytes * kReservedSamplesPerByte ? st.limit : bytes * kReservedSamplesPerByte) + kPadding;
    }
    // Overlapping streams could otherwise make a small file decode the same
    // bytes again and again.
    const bool fits = streamBytes <= smpl.size && total < UINT32_MAX && total + 1 <= SIZE_MAX / sizeof(float);
    Decoded decoded = {fits ? static_cast<float *>(kiv_mem_alloc(sizeof(float) * static_cast<size_t>(reserved + 1)))
                            : nullptr,
                       reserved + 1, total + 1};
    if (!decoded.data) {
        kiv_mem_free(streams);
        return false;
    }
    if (kept) {
        for (uint64_t k = 0; k < kept; ++k) {
            const int16_t v = static_cast<int16_t>(smpl.data[2 * k] | (smpl.data[2 * k + 1] << 8));
            decoded.data[k] = sampleOf(v);
        }
        memset(decoded.data + kept, 0, sizeof(float) * kPadding);
    }

    // Each stream goes where the previous one ended, so a stream that decodes
    // shorter than it claimed leaves no gap.
    uint64_t cursor = front;
    bool ok = true;
    for (uint32_t i = 0; i < distinct && ok; ++i) {
        Stream &st = streams[i];
        int64_t length = 0;
        if (st.end > st.begin) length = decodeStream(smpl, st.begin, st.end, decoded, cursor, st.limit);
        if (length < 0 || !decoded.reserve(cursor + static_cast<uint64_t>(length) + kPadding + 1)) {
            ok = false;
            break;
        }
        st.position = static_cast<uint32_t>(cursor);
        st.length = static_cast<uint32_t>(length);
        memset(decoded.data + cursor + length, 0, sizeof(float) * kPadding);
        cursor += static_cast<uint64_t>(length) + kPadding;
    }
    if (!ok) {
        kiv_mem_free(streams);
        kiv_mem_free(decoded.data);
        return false;
    }
    decoded.data[cursor] = 0.0f; // the guard

    // The headers now point into the decoded samples, loop points included.
    for (int32_t i = 0; i < hydra->shdrNum; ++i) {
        kiv_hydra_shdr &s = hydra->shdrs[i];
        if (!isCompressed(s)) continue;
        const Stream *st = streamOf(streams, distinct, s);
        s.dwStart = st->position;
        s.dwEnd = st->position + st->length;
        s.dwStartloop += st->position;
        s.dwEndloop += st->position;
    }
    kiv_mem_free(streams);

    // Give back what shorter streams left unused; keeping the larger block
    // is harmless if that fails.
    if (cursor + 1 < decoded.capacity) {
        float *smaller =
            static_cast<float *>(kiv_mem_realloc(decoded.data, sizeof(float) * static_cast<size_t>(cursor + 1)));
        if (smaller) decoded.data = smaller;
    }
    kiv_mem_free(*fontSamples);
    *fontSamples = decoded.data;
    *fontSampleCount = static_cast<uint32_t>(cursor);
    return true;
}

#else // without SF3 support a compressed font cannot be loaded

extern "C" bool kiv_decode_compressed_samples(kiv_hydra *, float **, uint32_t *) noexcept { return false; }

#endif
