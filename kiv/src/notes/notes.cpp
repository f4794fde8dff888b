// Notes by preset and the voice pool: note-on turns every region of a preset
// that covers the key and velocity into a voice, note-off releases the oldest
// note still held on a key, and the pool is sized, counted and reset here.
// Rendering frees a voice once it has finished sounding.
#include "notes/mixer.h"
#include "channels/channels.h"
#include "ext/font_ext.h"

#include <stdint.h>
#include <string.h>

namespace {

// The MIDI velocity of a float velocity: 127 x velocity truncated toward
// zero. Products outside the 16-bit range saturate instead of wrapping, so a
// velocity of 1e9 or infinity can never come out as a small number that
// matches a velocity range.
int16_t velocityNumber(float velocity) noexcept {
    float product = 127.0f * velocity;
    if (product != product) return 0;
    if (product >= 32767.0f) return 32767;
    if (product <= -32768.0f) return -32768;
    return static_cast<int16_t>(product);
}

// Behind the last slot of the pool: no slot below firstFree is free (-1 says
// nothing is known, and the search starts at slot 0), and none at or past
// busyEnd is busy.
struct PoolTail {
    int32_t firstFree;
    int32_t busyEnd;
};

PoolTail *tailOf(kiv *f) noexcept {
    return reinterpret_cast<PoolTail *>(reinterpret_cast<char *>(f->voices) +
                                        static_cast<size_t>(f->voiceNum) * sizeof(kiv_voice));
}
const PoolTail *tailOf(const kiv *f) noexcept {
    return reinterpret_cast<const PoolTail *>(reinterpret_cast<const char *>(f->voices) +
                                              static_cast<size_t>(f->voiceNum) * sizeof(kiv_voice));
}

// The pool at a new size with room for its tail, whose knowledge carries over
// (slots are only ever added behind the old ones). Null when memory runs out
// or the size cannot be held; the pool is then as it was.
kiv_voice *resizePool(kiv *f, int32_t newNum) noexcept {
    if (static_cast<uint64_t>(newNum) >= (SIZE_MAX - sizeof(PoolTail)) / sizeof(kiv_voice)) return nullptr;
    // The voices' private records first: should the pool then fail to
    // grow, the records only have room to spare.
    if (!kiv_font_ext_voices_reserve(f, newNum)) return nullptr;
    const PoolTail known = f->voices ? *tailOf(f) : PoolTail{0, 0};
    kiv_voice *grown = static_cast<kiv_voice *>(
        kiv_mem_realloc(f->voices, static_cast<size_t>(newNum) * sizeof(kiv_voice) + sizeof(PoolTail)));
    if (!grown) return nullptr;
    memcpy(reinterpret_cast<char *>(grown) + static_cast<size_t>(newNum) * sizeof(kiv_voice), &known, sizeof known);
    return grown;
}

// Grows the pool by 4 slots, the first of which the caller takes; the other
// three are marked free. Returns the index of the new slot, or -1 (and leaves
// the pool as it was) when memory runs out.
int32_t growPool(kiv *f) noexcept {
    if (f->voiceNum > INT32_MAX - 4) return -1;
    int32_t grownNum = f->voiceNum + 4;
    kiv_voice *grown = resizePool(f, grownNum);
    if (!grown) return -1;
    int32_t first = f->voiceNum;
    // New slots start as zero bytes, padding included, so that no slot ever
    // holds undefined memory (valgrind then sees every byte of the pool defined).
    memset(grown + first, 0, 4 * sizeof(kiv_voice));
    for (int32_t i = first + 1; i < grownNum; ++i) grown[i].presetIndex = -1;
    f->voices = grown;
    f->voiceNum = grownNum;
    return first;
}

// The slot for a new voice of region r, or -1 when there is none. A region
// with an exclusive class first cuts every voice of the same preset in that
// class; the cut voices stay active until rendering frees them, so they are
// never the slot chosen here.
//
// The search for the first free slot starts where the pool's tail says the
// busy slots end, so it finds the same slot as a walk from slot 0. The caller
// takes the slot found, so the tail then points past it; when there is none,
// every slot is known busy.
//
// In the sf2 model the cut spares the voices of the note being started: the
// two sides of a stereo hi-hat share their class, and one must not end the
// other.
int32_t findSlot(kiv *f, int32_t presetIndex, const kiv_region &r, uint32_t startOrder) noexcept {
    if (!f->voices) return -1;
    PoolTail *tail = tailOf(f);
    int32_t candidate = -1;
    if (r.exclusiveClass != 0) {
        const bool sparesNote = kiv_get_model(f) == KIV_MODEL_SF2;
        for (int32_t i = 0; i < f->voiceNum; ++i) {
            kiv_voice &v = f->voices[i];
            if (kiv_voice_is_free(&v)) {
                if (candidate < 0) candidate = i;
            } else if (v.presetIndex == presetIndex && v.region->exclusiveClass == r.exclusiveClass &&
                       !(sparesNote && v.startOrder == startOrder)) {
                kiv_voice_endquick(f, &v);
            }
        }
    } else {
        for (int32_t i = tail->firstFree > 0 ? tail->firstFree : 0; i < f->voiceNum; ++i) {
            if (kiv_voice_is_free(&f->voices[i])) {
                candidate = i;
                break;
            }
        }
    }
    tail->firstFree = candidate < 0 ? f->voiceNum : candidate + 1;
    return candidate;
}

} // namespace

extern "C" {

void kiv_voice_pool_rescan(kiv *f) noexcept {
    if (!f->voices) return;
    PoolTail *tail = tailOf(f);
    tail->firstFree = -1;
    while (tail->busyEnd > 0 && kiv_voice_is_free(&f->voices[tail->busyEnd - 1])) --tail->busyEnd;
}

int32_t kiv_voice_pool_end(const kiv *f) noexcept {
    if (!f->voices) return 0;
    const int32_t end = tailOf(f)->busyEnd;
    return end < f->voiceNum ? end : f->voiceNum;
}

void kiv_set_max_voices(kiv *f, int max_voices) noexcept {
    int32_t newNum = max_voices > f->voiceNum ? max_voices : f->voiceNum;
    if (newNum == 0) return; // an empty pool asked for nothing keeps growing on demand
    if (newNum > f->voiceNum) {
        kiv_voice *grown = resizePool(f, newNum);
        if (!grown) return; // out of memory: the pool stays as it was, still growing if it did
        memset(grown + f->voiceNum, 0, static_cast<size_t>(newNum - f->voiceNum) * sizeof(kiv_voice));
        for (int32_t i = f->voiceNum; i < newNum; ++i) grown[i].presetIndex = -1;
        f->voices = grown;
        f->voiceNum = newNum;
    }
    f->maxVoiceNum = newNum;
}

void kiv_note_on(kiv *f, int preset_index, int key, float vel) noexcept {
    // A NaN velocity is neither a note-off nor any loudness: ignore the call.
    if (vel != vel) return;
    int16_t velocityNum = velocityNumber(vel);
    if (preset_index < 0 || preset_index >= f->presetNum) return;
    if (vel <= 0.0f) {
        kiv_note_off(f, preset_index, key);
        return;
    }

    uint32_t startOrder = f->voicePlayIndex++;
    kiv_preset &preset = f->presets[preset_index];
    const kiv_font_ext *ext = kiv_font_ext_of(f);
    const bool sf2 = ext->model == KIV_MODEL_SF2 && ext->regions && ext->regions[preset_index];
    for (int32_t ri = 0; ri < preset.regionNum; ++ri) {
        kiv_region *r = &preset.regions[ri];
        if (key < r->loKey || key > r->hiKey || velocityNum < r->loVel || velocityNum > r->hiVel) continue;

        int32_t slot = findSlot(f, preset_index, *r, startOrder);
        if (slot < 0) {
            if (f->maxVoiceNum != 0) {
                // Fixed pool full: nothing is stolen. No slot frees up during
                // a note-on, so past the preset's last region of an exclusive
                // class (which still cuts) the rest would do nothing.
                if (ext->lastExclusive && ri >= ext->lastExclusive[preset_index]) break;
                continue;
            }
            slot = growPool(f);
            if (slot < 0) return; // out of memory: the rest of the note gets no voice either
        }
        // Growth may have moved the pool, so the slot is addressed only now.
        // A grown pool's first new slot is taken and the tail knows it.
        kiv_voice *v = &f->voices[slot];
        PoolTail *tail = tailOf(f);
        if (tail->busyEnd <= slot) tail->busyEnd = slot + 1;
        if (sf2) {
            // The sf2 model sets the voice up on a region of its own; it
            // needs only what names the voice and its channel first.
            v->region = r;
            v->presetIndex = preset_index;
            v->key = key;
            v->startOrder = startOrder;
            const kiv_channels *table = f->channels;
            v->channel = table && table->setupVoice && table->activeChannel >= 0 &&
                                 table->activeChannel < table->channelNum
                             ? table->activeChannel
                             : -1;
        } else {
            kiv_voice_setup(f, v, r, preset_index, key, vel, velocityNum, startOrder);
        }
        kiv_font_ext_voice_started(f, slot, preset_index, ri, key, velocityNum);
    }
}

int kiv_bank_note_on(kiv *f, int bank, int preset_number, int key, float vel) noexcept {
    int32_t index = kiv_get_presetindex(f, bank, preset_number);
    if (index == -1) return 0;
    kiv_note_on(f, index, key, vel);
    return 1;
}

void kiv_note_off(kiv *f, int preset_index, int key) noexcept {
    // Free slots carry -1; no negative index names a voice.
    if (preset_index < 0) return;

    // One pass for the oldest held note on the key, remembering the range of
    // slots it occupies; the release pass walks only that range.
    int32_t first = -1, last = -1;
    uint32_t oldest = 0;
    const int32_t end = kiv_voice_pool_end(f);
    for (int32_t i = 0; i < end; ++i) {
        const kiv_voice &v = f->voices[i];
        if (v.presetIndex != preset_index || v.key != key || !kiv_voice_is_held(&v)) continue;
        if (first < 0 || kiv_start_order_older(f, v.startOrder, oldest)) {
            oldest = v.startOrder;
            first = last = i;
        } else if (v.startOrder == oldest) {
            last = i;
        }
    }
    if (first < 0) return;
    for (int32_t i = first; i <= last; ++i) {
        kiv_voice &v = f->voices[i];
        if (v.presetIndex == preset_index && v.key == key && kiv_voice_is_held(&v) && v.startOrder == oldest) kiv_voice_end(f, &v);
    }
}

int kiv_bank_note_off(kiv *f, int bank, int preset_number, int key) noexcept {
    int32_t index = kiv_get_presetindex(f, bank, preset_number);
    if (index == -1) return 0;
    kiv_note_off(f, index, key);
    return 1;
}

void kiv_note_off_all(kiv *f) noexcept {
    const int32_t end = kiv_voice_pool_end(f);
    for (int32_t i = 0; i < end; ++i) {
        kiv_voice &v = f->voices[i];
        if (!kiv_voice_is_free(&v) && kiv_voice_is_held(&v)) kiv_voice_end(f, &v);
    }
}

int kiv_active_voice_count(kiv *f) noexcept {
    int count = 0;
    const int32_t end = kiv_voice_pool_end(f);
    for (int32_t i = 0; i < end; ++i)
        if (!kiv_voice_is_free(&f->voices[i])) ++count;
    return count;
}

void kiv_reset(kiv *f) noexcept {
    for (int32_t i = 0; i < f->voiceNum; ++i) {
        kiv_voice &v = f->voices[i];
        if (kiv_voice_is_free(&v)) continue;
        // A voice already releasing with no release time of its own is ending
        // as fast as it can; a second quick release would only restart it.
        if (v.ampEnv.segment >= KIV_SEGMENT_RELEASE && v.ampEnv.params.release == 0.0f) continue;
        kiv_voice_endquick(f, &v);
    }
    if (f->channels) {
        kiv_mem_free(f->channels->channels);
        kiv_mem_free(f->channels);
        f->channels = nullptr;
    }
}

} // extern "C"
