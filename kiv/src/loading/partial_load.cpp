// Partial loads: the font's structure is read as in full, "smpl" is passed
// over, and once the caller has chosen its presets only the samples their
// regions can read are converted, straight from the block of memory or from
// the file at their place.
//
// The sample array is the full load's, at the full load's size, but comes
// zeroed from the system: a page nothing is converted into is never written,
// so a 30-second song through a 150 MB font backs only the pages its
// instruments use. Every region's run is found from the built regions
// themselves, so it is exactly what the voices may read; runs that regions
// share or overlap are merged first, so each sample is converted once.
#include "loading/loader.h"
#include "ext/font_ext.h"
#include "sf2/modulator.h"

#include <algorithm>
#include <stdio.h>
#include <string.h>

namespace {

// Samples converted from a file at a time.
constexpr uint32_t kPieceSamples = 1u << 16;

// A modulator list that may move a voice's sample addresses: the sf2 model
// holds the moved start, loops and end between 0 and the region's end.
bool movesAddresses(const kiv_mod *mods, uint32_t count) noexcept {
    for (uint32_t i = 0; i < count; ++i)
        if (!(mods[i].dest & 0x8000u) && kiv_gen_is_address(mods[i].dest)) return true;
    return false;
}

// The run region r may read: from the least of its start and, when it
// loops, its loop points (a linear read takes the loop's points wherever
// they lie) to one past the greatest of its end and loop points, the sample
// at its end included (the second tap of the last position), from 0 when its
// modulators may move its addresses. A voice reads nothing else.
kiv_sample_range runOf(const kiv_region &r, bool moved) noexcept {
    uint64_t first = r.start, last = r.end;
    if (r.loopMode != KIV_LOOP_NONE && r.loopStart < r.loopEnd) {
        first = std::min<uint64_t>(first, r.loopStart);
        last = std::max<uint64_t>(last, r.loopEnd);
    }
    if (moved) first = 0;
    kiv_sample_range run;
    run.first = static_cast<uint32_t>(first);
    run.end = static_cast<uint32_t>(std::min<uint64_t>(last + 1, UINT32_MAX));
    return run;
}

// Puts a file at byte offset `at`, in steps that fit a 32-bit long.
bool seekTo(FILE *file, uint64_t at) noexcept {
    if (fseek(file, 0, SEEK_SET) != 0) return false;
    while (at > 0) {
        const uint64_t step = at < 0x40000000u ? at : 0x40000000u;
        if (fseek(file, static_cast<long>(step), SEEK_CUR) != 0) return false;
        at -= step;
    }
    return true;
}

// Converts the samples first .. end - 1 of the chunk into samples + first.
bool convertRun(const kiv_partial &p, float *samples, uint32_t first, uint32_t end, uint8_t *scratch) noexcept {
    const uint64_t at = p.smplOffset + 2 * static_cast<uint64_t>(first);
    if (p.memory) {
        kiv_samples_to_float(samples + first, p.memory + at, end - first);
        return true;
    }
    FILE *file = static_cast<FILE *>(p.file);
    if (!seekTo(file, at)) return false;
    for (uint32_t done = first; done < end;) {
        const uint32_t n = std::min(end - done, kPieceSamples);
        if (fread(scratch, 1, 2 * static_cast<size_t>(n), file) != 2 * static_cast<size_t>(n)) return false;
        kiv_samples_to_float(samples + done, scratch, n);
        done += n;
    }
    return true;
}

// The chunk's odd last byte, kept behind the guard as the full load keeps it.
bool readOddByte(const kiv_partial &p, float *slot) noexcept {
    if (!(p.smplSize & 1)) return true;
    const uint64_t at = p.smplOffset + p.smplSize - 1;
    if (p.memory) {
        *slot = p.memory[at];
        return true;
    }
    FILE *file = static_cast<FILE *>(p.file);
    uint8_t byte = 0;
    if (!seekTo(file, at) || fread(&byte, 1, 1, file) != 1) return false;
    *slot = byte;
    return true;
}

// The size of an open file, or -1 when it cannot be told.
int64_t fileSize(FILE *file) noexcept {
    if (fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = ftell(file);
    if (fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

} // namespace

extern "C" {

void kiv_partial_note_smpl(kiv_partial *partial, kiv_stream *stream, const kiv_riffchunk *chunk) noexcept {
    uint64_t at = 0;
    if (partial->memory) {
        at = static_cast<const kiv_stream_memory *>(stream->data)->pos;
    } else {
        const long told = ftell(static_cast<FILE *>(partial->file));
        if (told < 0) {
            partial->full = true;
            return;
        }
        at = static_cast<uint64_t>(told);
    }
    partial->smplFound = true;
    partial->smplOffset = at;
    partial->smplSize = chunk->size;
    // A short chunk converts as the full load's zero-filled blocks have it.
    if (at > partial->total || chunk->size > partial->total - at) partial->full = true;
}

bool kiv_partial_needs_full(const kiv_hydra *hydra) noexcept {
    for (int32_t i = 0; i < hydra->shdrNum; ++i)
        if (hydra->shdrs[i].sfSampleType & KIV_SAMPLE_TYPE_VORBIS) return true;
    return false;
}

float *kiv_partial_samples(const kiv_partial *partial, uint32_t *fontSampleCount) noexcept {
    const uint32_t count = partial->smplSize / 2;
    float *samples = static_cast<float *>(kiv_mem_calloc(static_cast<size_t>(count) + 2, sizeof(float)));
    if (!samples) return nullptr;
    samples[count + 1] = -1.0f; // no odd byte, until the fill reads one
    *fontSampleCount = count;
    return samples;
}

int32_t kiv_partial_ranges(const kiv *font, const uint8_t *chosen, uint32_t fontSampleCount,
                           kiv_sample_range **ranges) noexcept {
    *ranges = nullptr;
    const kiv_font_ext *ext = kiv_font_ext_const(font);
    size_t total = 0;
    for (int32_t p = 0; p < font->presetNum; ++p)
        if (chosen[p]) total += static_cast<size_t>(font->presets[p].regionNum);
    kiv_sample_range *runs = static_cast<kiv_sample_range *>(kiv_mem_alloc(sizeof(kiv_sample_range) * (total ? total : 1)));
    if (!runs) return -1;
    size_t n = 0;
    for (int32_t p = 0; p < font->presetNum; ++p) {
        if (!chosen[p]) continue;
        const kiv_preset &preset = font->presets[p];
        const kiv_sf2_region *data = ext->regions ? ext->regions[p] : nullptr;
        for (int32_t i = 0; i < preset.regionNum; ++i) {
            const bool moved = data && ext->mods && movesAddresses(ext->mods + data[i].modFirst, data[i].modCount);
            kiv_sample_range run = runOf(preset.regions[i], moved);
            if (run.end > fontSampleCount) run.end = fontSampleCount;
            if (run.first < run.end) runs[n++] = run;
        }
    }
    std::sort(runs, runs + n,
              [](const kiv_sample_range &a, const kiv_sample_range &b) { return a.first < b.first; });
    size_t merged = 0;
    for (size_t i = 0; i < n; ++i) {
        if (merged > 0 && runs[i].first <= runs[merged - 1].end) {
            runs[merged - 1].end = std::max(runs[merged - 1].end, runs[i].end);
        } else {
            runs[merged++] = runs[i];
        }
    }
    *ranges = runs;
    return static_cast<int32_t>(merged);
}

bool kiv_partial_fill(kiv *font, kiv_partial *partial, uint32_t fontSampleCount) noexcept {
    uint8_t *chosen = static_cast<uint8_t *>(kiv_mem_calloc(font->presetNum > 0 ? static_cast<size_t>(font->presetNum) : 1, 1));
    if (!chosen) return false;
    if (partial->choose) partial->choose(partial->user, font, chosen);
    kiv_sample_range *runs = nullptr;
    const int32_t n = kiv_partial_ranges(font, chosen, fontSampleCount, &runs);
    kiv_mem_free(chosen);
    if (n < 0) return false;
    uint8_t *scratch = nullptr;
    bool ok = true;
    if (!partial->memory && n > 0) {
        scratch = static_cast<uint8_t *>(kiv_mem_alloc(2 * static_cast<size_t>(kPieceSamples)));
        ok = scratch != nullptr;
    }
    for (int32_t i = 0; i < n && ok; ++i) ok = convertRun(*partial, font->fontSamples, runs[i].first, runs[i].end, scratch);
    if (ok) ok = readOddByte(*partial, &font->fontSamples[fontSampleCount + 1]);
    kiv_mem_free(scratch);
    kiv_mem_free(runs);
    return ok;
}

kiv *kiv_load_filename_partial(const char *filename, kiv_preset_chooser choose, void *user) noexcept {
    if (!filename) return nullptr;
    if (!choose) return kiv_load_filename(filename);
    FILE *file = fopen(filename, "rb");
    if (!file) return nullptr;
    kiv_stream stream = {file, kiv_stream_stdio_read, kiv_stream_stdio_skip};
    kiv_partial partial;
    memset(&partial, 0, sizeof partial);
    partial.choose = choose;
    partial.user = user;
    partial.file = file;
    const int64_t size = fileSize(file);
    kiv *font = nullptr;
    if (size < 0) {
        // A pipe or the like, which cannot seek: read forward in full, from
        // where nothing has been read yet.
        clearerr(file);
        font = kiv_load(&stream);
    } else {
        partial.total = static_cast<uint64_t>(size);
        font = kiv_load_with(&stream, &partial);
        if (!font && partial.full) {
            clearerr(file);
            if (fseek(file, 0, SEEK_SET) == 0) font = kiv_load(&stream);
        }
    }
    fclose(file);
    return font;
}

kiv *kiv_load_memory_partial(const void *data, int32_t size, kiv_preset_chooser choose, void *user) noexcept {
    if (size < 0 || (!data && size > 0)) return nullptr;
    if (!choose || !data) return kiv_load_memory(data, size);
    kiv_stream_memory state = {static_cast<const uint8_t *>(data), static_cast<uint32_t>(size), 0};
    kiv_stream stream = {&state, kiv_stream_memory_read, kiv_stream_memory_skip};
    kiv_partial partial;
    memset(&partial, 0, sizeof partial);
    partial.choose = choose;
    partial.user = user;
    partial.memory = static_cast<const uint8_t *>(data);
    partial.total = static_cast<uint32_t>(size);
    kiv *font = kiv_load_with(&stream, &partial);
    if (!font && partial.full) {
        state.pos = 0;
        font = kiv_load(&stream);
    }
    return font;
}

} // extern "C"
