// The font record's life after loading: closing, the preset queries and the
// output and volume settings.
#include "loading/loader.h"
#include "ext/font_ext.h"

#include <math.h>

extern "C" {

void kiv_close(kiv *f) noexcept {
    if (!f) return;
    // A shared record's presets and samples are the loaded font's.
    const bool shared = kiv_font_is_shared(f);
    kiv_font_ext_free(f);
    if (!shared) {
        if (f->presets)
            for (int32_t i = 0; i < f->presetNum; ++i) kiv_mem_free(f->presets[i].regions);
        kiv_mem_free(f->presets);
        kiv_mem_free(f->fontSamples);
    }
    kiv_mem_free(f->voices);
    if (f->channels) {
        kiv_mem_free(f->channels->channels);
        kiv_mem_free(f->channels);
    }
    kiv_mem_free(f->outputSamples);
    kiv_mem_free(f);
}

// The 16-bit fields are widened without sign, so a negative number or one
// above 65535 matches nothing. The presets are sorted stably, so the first
// match is the one that stands first in the file.
int32_t kiv_get_presetindex(const kiv *f, int32_t bank, int32_t preset_number) noexcept {
    for (int32_t i = 0; i < f->presetNum; ++i) {
        const kiv_preset &p = f->presets[i];
        if (static_cast<int32_t>(p.preset) == preset_number && static_cast<int32_t>(p.bank) == bank) return i;
    }
    return -1;
}

int32_t kiv_get_presetcount(const kiv *f) noexcept { return f->presetNum; }

const char *kiv_get_presetname(const kiv *f, int32_t preset_index) noexcept {
    if (preset_index < 0 || preset_index >= f->presetNum) return nullptr;
    return f->presets[preset_index].presetName;
}

const char *kiv_bank_get_presetname(const kiv *f, int32_t bank, int32_t preset_number) noexcept {
    return kiv_get_presetname(f, kiv_get_presetindex(f, bank, preset_number));
}

void kiv_set_output(kiv *f, kiv_output_mode outputmode, int32_t samplerate, float global_gain_db) noexcept {
    f->outputmode = outputmode;
    f->outSampleRate = samplerate > 0 ? static_cast<float>(samplerate) : 44100.0f;
    f->globalGainDB = global_gain_db;
}

// The gain in dB is that of the inverse gain, negated. A gain of zero or below
// (or NaN) means silence: its inverse is taken as infinite, which gives
// negative infinity, where the inverse of a negative gain would fall to the
// -100 dB floor of the conversion and come out as +100 dB.
void kiv_set_volume(kiv *f, float global_gain) noexcept {
    if (global_gain == 1.0f) {
        f->globalGainDB = 0.0f;
        return;
    }
    float inverse = global_gain > 0.0f ? 1.0f / global_gain : INFINITY;
    f->globalGainDB = -kiv_gainToDecibels(inverse);
}

} // extern "C"
