// Shared pieces of the fuzz targets: a reader of control bytes, and the
// exercise that every loaded font goes through (structure checks, preset
// queries, notes and renders).
#ifndef KIV_FUZZ_COMMON_H
#define KIV_FUZZ_COMMON_H

#include "kiv/kiv.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kivfuzz {

// A violated invariant is a finding like a sanitizer report.
#define KIV_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

// Reads control values from a byte range; past its end every value is 0.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    template <typename T, size_t N>
    T pick(const T (&table)[N]) {
        return table[u8() % N];
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Integers that break careless arithmetic.
const int32_t kOddInts[] = {0,   1,   -1,  2,     7,     60,    127,   128,    255,    256,
                            -128, 16383, 16384, 32767, 32768, 65535, 65536, INT_MAX, INT_MIN, INT_MAX - 1};

// Finite floats that do the same for gains, pans and velocities.
const float kOddFloats[] = {0.0f,  1.0f,   0.5f,    -0.5f,  1e-7f,   -1e-7f, 2.0f,   -1.0f,
                            1e9f,  -1e9f,  1e30f,   -1e30f, 3.4e38f, 1e-38f, 0.999f, 1.00001f,
                            127.0f, 64.0f, -64.0f,  0.25f,  100.0f,  -100.0f, 1e5f, 1e-5f};

const int32_t kOddRates[] = {44100, 22050, 48000, 8000, 96000, 192000, 1, 2, 3, 7, 0, -1, INT_MIN, 100000000,
                             INT_MAX, 11025, 12345};

// What every loaded font must look like, whatever its file held.
inline void checkFont(const kiv *f) {
    KIV_FUZZ_CHECK(f->presetNum >= 0);
    KIV_FUZZ_CHECK(f->presetNum == 0 || f->presets != nullptr);
    KIV_FUZZ_CHECK(kiv_get_presetcount(f) == f->presetNum);
    KIV_FUZZ_CHECK(kiv_get_presetname(f, -1) == nullptr);
    KIV_FUZZ_CHECK(kiv_get_presetname(f, f->presetNum) == nullptr);
    KIV_FUZZ_CHECK(kiv_get_presetname(f, INT_MIN) == nullptr);
    for (int32_t p = 0; p < f->presetNum; ++p) {
        const kiv_preset &preset = f->presets[p];
        KIV_FUZZ_CHECK(preset.presetName[19] == '\0');
        KIV_FUZZ_CHECK(kiv_get_presetname(f, p) == preset.presetName);
        // The lookup walks the presets, so a font of thousands is looked up
        // at a few dozen of them only: every run stays quick.
        if (p < 16 || p % (f->presetNum / 16 + 1) == 0) {
            int32_t first = kiv_get_presetindex(f, preset.bank, preset.preset);
            KIV_FUZZ_CHECK(first >= 0 && first <= p);
            KIV_FUZZ_CHECK(kiv_bank_get_presetname(f, preset.bank, preset.preset) == f->presets[first].presetName);
        }
        if (p > 0) {
            const kiv_preset &before = f->presets[p - 1];
            KIV_FUZZ_CHECK(before.bank < preset.bank || (before.bank == preset.bank && before.preset <= preset.preset));
        }
        KIV_FUZZ_CHECK(preset.regionNum >= 0);
        KIV_FUZZ_CHECK(preset.regionNum == 0 || preset.regions != nullptr);
        for (int32_t r = 0; r < preset.regionNum; ++r) {
            const kiv_region &region = preset.regions[r];
            // The last sample a voice of the region may read: ASan checks it.
            if (region.end > 0) {
                volatile float last = f->fontSamples[region.end - 1];
                (void)last;
            }
            KIV_FUZZ_CHECK(region.pan >= -0.5f && region.pan <= 0.5f);
            KIV_FUZZ_CHECK(region.initialAttenuation >= 0.0f && region.initialAttenuation <= 144.0f);
        }
    }
    KIV_FUZZ_CHECK(kiv_get_presetindex(f, -1, 0) == -1);
    KIV_FUZZ_CHECK(kiv_get_presetindex(f, 0, 65536) == -1);
}

// Whether two loads gave the same result: both null, or the same presets
// with the same regions, byte for byte, over the same samples.
inline bool sameFont(const kiv *a, const kiv *b) {
    if (!a || !b) return a == b;
    if (a->presetNum != b->presetNum) return false;
    for (int32_t p = 0; p < a->presetNum; ++p) {
        const kiv_preset &x = a->presets[p], &y = b->presets[p];
        if (std::memcmp(x.presetName, y.presetName, 20) != 0 || x.bank != y.bank || x.preset != y.preset ||
            x.regionNum != y.regionNum)
            return false;
        for (int32_t r = 0; r < x.regionNum; ++r) {
            const kiv_region &u = x.regions[r], &v = y.regions[r];
            if (std::memcmp(&u, &v, sizeof u) != 0) return false;
            if (u.end > 0 && a->fontSamples[u.end - 1] != b->fontSamples[u.end - 1]) return false;
        }
    }
    return true;
}

inline int32_t valuesPerFrame(const kiv *f) { return f->outputmode == KIV_MONO ? 1 : 2; }

// Renders `frames` frames into a buffer of exactly the documented size, so
// that a write past it is caught.
inline void renderFloat(kiv *f, int32_t frames, int32_t mixing) {
    std::vector<float> out(static_cast<size_t>(frames) * valuesPerFrame(f) + (frames == 0 ? 1 : 0));
    kiv_render_float(f, out.data(), frames, mixing);
}
inline void renderShort(kiv *f, int32_t frames, int32_t mixing) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * valuesPerFrame(f) + (frames == 0 ? 1 : 0));
    kiv_render_short(f, out.data(), frames, mixing);
    KIV_FUZZ_CHECK(f->outputSampleSize >= 0);
}

// Preset queries, output settings, a few notes on a few presets and a few
// render blocks in float and 16-bit, steered by the control bytes.
inline void exerciseFont(kiv *f, Bytes &control) {
    checkFont(f);
    kiv_set_output(f, static_cast<kiv_output_mode>(control.u8() % 4), control.pick(kOddRates),
                   static_cast<float>(static_cast<int8_t>(control.u8())) / 4.0f);
    KIV_FUZZ_CHECK(f->outSampleRate > 0.0f);
    if (f->presetNum == 0) {
        kiv_note_on(f, 0, 60, 1.0f);
        KIV_FUZZ_CHECK(kiv_active_voice_count(f) == 0);
        renderFloat(f, 64, 0);
        return;
    }
    // A preset with hundreds of regions on one key would start hundreds of
    // voices per note; a fixed pool keeps each run short. Pool growth is the
    // API target's business.
    int64_t regions = 0;
    for (int32_t p = 0; p < f->presetNum; ++p) regions += f->presets[p].regionNum;
    if (regions > 64) kiv_set_max_voices(f, 16);

    const int notes = 1 + control.u8() % 4;
    for (int n = 0; n < notes; ++n) {
        int32_t preset = static_cast<int32_t>(control.u16() % static_cast<uint32_t>(f->presetNum));
        int key = control.u8() & 0x7F;
        float vel = static_cast<float>(1 + control.u8() % 127) / 127.0f;
        kiv_note_on(f, preset, key, vel);
        if (n == 0) kiv_bank_note_on(f, f->presets[preset].bank, f->presets[preset].preset, 127 - key, 1.0f);
    }
    KIV_FUZZ_CHECK(kiv_active_voice_count(f) <= f->voiceNum);
    renderFloat(f, 1 + control.u8(), 0);
    renderShort(f, 1 + control.u8() / 2, 0);
    kiv_channel_set_presetindex(f, 0, 0);
    kiv_channel_set_pitchwheel(f, 0, control.u16() & 0x3FFF);
    kiv_channel_note_on(f, 0, 64, 0.7f);
    renderFloat(f, 64 + control.u8() / 4, 1);
    kiv_note_off(f, 0, 64);
    kiv_note_off_all(f);
    renderShort(f, 100, 1);
    renderFloat(f, 130, 0);
    kiv_reset(f);
    renderFloat(f, 65, 0);
}

} // namespace kivfuzz

#endif
