// The two byte sources of the loader: a standard I/O file and a block of
// memory, each read strictly forward through a kiv_stream, and the public
// entry points that load from them.
#include "loading/loader.h"

#include <stdio.h>
#include <string.h>

extern "C" {

int32_t kiv_stream_stdio_read(void *data, void *ptr, uint32_t size) noexcept {
    return static_cast<int32_t>(fread(ptr, 1, size, static_cast<FILE *>(data)));
}

// A seek past the end of the file succeeds; the next read then delivers nothing.
// Long skips go in steps that fit a 32-bit long.
int32_t kiv_stream_stdio_skip(void *data, uint32_t count) noexcept {
    FILE *file = static_cast<FILE *>(data);
    do {
        const uint32_t step = count < 0x40000000u ? count : 0x40000000u;
        if (fseek(file, static_cast<long>(step), SEEK_CUR) != 0) return 0;
        count -= step;
    } while (count > 0);
    return 1;
}

int32_t kiv_stream_memory_read(void *data, void *ptr, uint32_t size) noexcept {
    kiv_stream_memory *m = static_cast<kiv_stream_memory *>(data);
    if (size > m->total - m->pos) size = m->total - m->pos;
    if (size) memcpy(ptr, m->buffer + m->pos, size);
    m->pos += size;
    return static_cast<int32_t>(size);
}

// A skip past the end is refused and leaves the position where it was; one
// that ends exactly at the end succeeds.
int32_t kiv_stream_memory_skip(void *data, uint32_t count) noexcept {
    kiv_stream_memory *m = static_cast<kiv_stream_memory *>(data);
    if (count > m->total - m->pos) return 0;
    m->pos += count;
    return 1;
}

kiv *kiv_load_filename(const char *filename) noexcept {
    if (!filename) return nullptr;
    FILE *file = fopen(filename, "rb");
    if (!file) return nullptr;
    kiv_stream stream = {file, kiv_stream_stdio_read, kiv_stream_stdio_skip};
    kiv *font = kiv_load(&stream);
    fclose(file);
    return font;
}

kiv *kiv_load_memory(const void *data, int32_t size) noexcept {
    if (size < 0 || (!data && size > 0)) return nullptr;
    kiv_stream_memory state = {static_cast<const uint8_t *>(data), static_cast<uint32_t>(size), 0};
    kiv_stream stream = {&state, kiv_stream_memory_read, kiv_stream_memory_skip};
    return kiv_load(&stream);
}

} // extern "C"
