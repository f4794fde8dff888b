// Fuzz target: the input's bytes through kiv_load with a caller's stream that
// misbehaves as the input decides. The first four bytes are the control: a
// flag byte and a 24-bit seed; the rest is the font. Reads deliver fewer bytes
// than asked, skips fail, and the stream may stop early, all within the
// stream contract (a read never delivers more than asked, 0 means nothing).
// Where the stream only delivers short reads or skips past its end, the font
// must be the one that the same bytes give from memory. An input shorter than
// the control is all control, padded with 0, and the stream delivers a small
// built-in font: from an empty corpus, the first runs already load a font
// through a misbehaving stream.
#include "fuzz_common.h"
#include "support/sf2_writer.h"

namespace {

enum : uint8_t {
    kShortReads = 1,      // reads deliver 1..size bytes
    kSomeSkipsFail = 2,   // a quarter of the skips fail and move nothing
    kAllSkipsFail = 4,    // every skip fails
    kSkipPastEnd = 8,     // a skip past the end succeeds, as a file seek does
    kStopsEarly = 16,     // after some reads the stream delivers nothing more
    kByteAtATime = 32,    // every read delivers at most one byte
};

struct MisbehavingStream {
    const uint8_t *data;
    size_t size;
    size_t pos;
    uint8_t flags;
    uint32_t state;
    uint32_t readsLeft;

    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }

    static int32_t read(void *self, void *ptr, uint32_t want) {
        MisbehavingStream *s = static_cast<MisbehavingStream *>(self);
        if (s->flags & kStopsEarly) {
            if (s->readsLeft == 0) return 0;
            --s->readsLeft;
        }
        size_t n = want;
        if (want > 0 && (s->flags & kShortReads)) n = 1 + s->next() % want;
        if (s->flags & kByteAtATime) n = n ? 1 : 0;
        size_t left = s->size - s->pos;
        if (n > left) n = left;
        if (n) std::memcpy(ptr, s->data + s->pos, n);
        s->pos += n;
        return static_cast<int32_t>(n);
    }

    static int32_t skip(void *self, uint32_t count) {
        MisbehavingStream *s = static_cast<MisbehavingStream *>(self);
        if (s->flags & kAllSkipsFail) return 0;
        if ((s->flags & kSomeSkipsFail) && s->next() % 4 == 0) return 0;
        size_t left = s->size - s->pos;
        if (count > left) {
            if (!(s->flags & kSkipPastEnd)) return 0;
            s->pos = s->size;
            return 1;
        }
        s->pos += count;
        return 1;
    }
};

// One looped sample under one preset.
const std::vector<uint8_t> &builtInFont() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<int16_t> wave(64);
        for (size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<int16_t>((i % 16) * 4000 - 30000);
        return sf2::write(sf2::simpleFont(wave, true));
    }();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const size_t controlSize = size < 4 ? size : 4;
    kivfuzz::Bytes head(data, controlSize);
    const uint8_t flags = head.u8();
    const uint32_t seed = head.u16() | (static_cast<uint32_t>(head.u8()) << 16);
    const uint8_t *font = data + controlSize;
    size_t fontSize = size - controlSize;
    if (size < 4) {
        font = builtInFont().data();
        fontSize = builtInFont().size();
    }
    MisbehavingStream state{font, fontSize, 0, flags, seed, 0};
    state.readsLeft = 8 + state.next() % 512;
    kiv_stream stream{&state, MisbehavingStream::read, MisbehavingStream::skip};
    kiv *f = kiv_load(&stream);
    // A stream that only delivers short reads, or that skips past its end as
    // a file does, loads the same font as the bytes from memory.
    if (!(state.flags & (kSomeSkipsFail | kAllSkipsFail | kStopsEarly)) && fontSize <= INT32_MAX) {
        kiv *fromMemory = kiv_load_memory(font, static_cast<int32_t>(fontSize));
        KIV_FUZZ_CHECK(kivfuzz::sameFont(f, fromMemory));
        kiv_close(fromMemory);
    }
    if (!f) return 0;
    kivfuzz::Bytes control(data, controlSize);
    kivfuzz::exerciseFont(f, control);
    kiv_close(f);
    return 0;
}
