/* The C side of the browser module: what JavaScript cannot read from kiv's
 * records by itself, song loading with its message, the render loop shared
 * with the native driver, and the allocation counter the tests check. */
#include "kiv/kiv.h"
#include "kiv/kiv_effects.h"
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

void *__real_malloc(size_t bytes);
void *__real_realloc(void *block, size_t bytes);
void *__real_calloc(size_t count, size_t bytes);

static uint32_t allocations;

void *__wrap_malloc(size_t bytes) {
    ++allocations;
    return __real_malloc(bytes);
}

void *__wrap_realloc(void *block, size_t bytes) {
    ++allocations;
    return __real_realloc(block, bytes);
}

void *__wrap_calloc(size_t count, size_t bytes) {
    ++allocations;
    return __real_calloc(count, bytes);
}

/* The module's heap for JavaScript (font and song bytes, render buffers). */
void *kivweb_alloc(size_t bytes) { return malloc(bytes); }
void kivweb_free(void *block) { free(block); }

/* Heap allocations made so far by anything in the module. */
uint32_t kivweb_alloc_count(void) { return allocations; }

/* The model players start with, defined once in kiv_ext.h. */
int32_t kivweb_default_model(void) { return KIV_DEFAULT_MODEL; }

/* Bank and program number of a preset, or -1 for an index out of range. */
int32_t kivweb_preset_bank(const kiv *f, int32_t index) {
    return index >= 0 && index < f->presetNum ? f->presets[index].bank : -1;
}

int32_t kivweb_preset_number(const kiv *f, int32_t index) {
    return index >= 0 && index < f->presetNum ? f->presets[index].preset : -1;
}

/* Largest magnitude among count values, for the level meter. */
float kivweb_peak(const float *values, int32_t count) {
    float peak = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        float v = fabsf(values[i]);
        if (v > peak) peak = v;
    }
    return peak;
}

static kiv_midi_error lastError;

/* Loads a song; on failure gives null and keeps the reason for kivweb_error. */
kiv_midi_song *kivweb_song_load(const void *data, int32_t size) {
    lastError.message[0] = 0;
    return kiv_midi_song_load_memory(data, size > 0 ? (size_t)size : 0, &lastError);
}

const char *kivweb_error(void) { return lastError.message; }

/* An effects unit for the rate with a reverb and a chorus preset chosen by
 * number (0 = off; reverb 1 room, 2 hall, 3 plate, 4 cathedral; chorus
 * 1 default, 2 wide), or null when memory runs out. */
kiv_effects *kivweb_effects(int32_t rate, int32_t reverb, int32_t chorus) {
    static const char *const reverbs[] = {"room", "hall", "plate", "cathedral"};
    static const char *const choruses[] = {"default", "wide"};
    kiv_effects *fx = kiv_effects_create(rate);
    if (!fx) return NULL;
    kiv_reverb_settings r;
    if (reverb >= 1 && reverb <= 4 && kiv_reverb_preset(reverbs[reverb - 1], &r)) kiv_effects_set_reverb(fx, &r);
    kiv_chorus_settings c;
    if (chorus >= 1 && chorus <= 2 && kiv_chorus_preset(choruses[chorus - 1], &c)) kiv_effects_set_chorus(fx, &c);
    return fx;
}
