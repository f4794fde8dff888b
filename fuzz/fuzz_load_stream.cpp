// Fuzz target: the input's bytes through kiv_load with a caller's stream that
// misbehaves as the input decides. The first four bytes are the control: a
// flag byte and a 24-bit seed; the rest is the font. Reads deliver fewer bytes
// than asked, skips fail, and the stream may stop early, all within the
// stream contract (a read never delivers more than asked, 0 means nothing).
// Where the stream only delivers short reads or skips past its end, the font
// must be the one that the same bytes give from memory.
#include "fuzz_common.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    MisbehavingStream state{data + 4, size - 4, 0, data[0],
                            static_cast<uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16)), 0};
    state.readsLeft = 8 + state.next() % 512;
    kiv_stream stream{&state, MisbehavingStream::read, MisbehavingStream::skip};
    kiv *f = kiv_load(&stream);
    // A stream that only delivers short reads, or that skips past its end as
    // a file does, loads the same font as the bytes from memory.
    if (!(state.flags & (kSomeSkipsFail | kAllSkipsFail | kStopsEarly)) && size - 4 <= INT32_MAX) {
        kiv *fromMemory = kiv_load_memory(data + 4, static_cast<int32_t>(size - 4));
        KIV_FUZZ_CHECK(kivfuzz::sameFont(f, fromMemory));
        kiv_close(fromMemory);
    }
    if (!f) return 0;
    kivfuzz::Bytes control(data, 4);
    kivfuzz::exerciseFont(f, control);
    kiv_close(f);
    return 0;
}
