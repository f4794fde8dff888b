/*
 * Walks a font file's RIFF chunks to the first sample header table and reports whether a record
 * there has the compressed bit.
 */
#include "sf3_probe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace font_compiler {

namespace {

uint32_t le32(const unsigned char *b) {
    // The cast keeps a top byte of 0x80 or more out of an int's sign bit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Walks the chunks one after another, stepping into every list: the sample
// headers are the only thing looked at.
bool scan(std::FILE *file) {
    unsigned char head[12];
    if (std::fread(head, 1, 12, file) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "sfbk", 4) != 0)
        return false;
    unsigned char chunk[8];
    while (std::fread(chunk, 1, 8, file) == 8) {
        uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "LIST", 4) == 0) {
            unsigned char type[4];
            if (std::fread(type, 1, 4, file) != 4) return false;
            // The size is not skipped, so the next read gets the list's first child.
            continue;
        }
        if (std::memcmp(chunk, "shdr", 4) == 0) {
            unsigned char record[46];
            // Byte 44 is the low half of the little-endian sample type; a size of 100 allows two
            // records.
            for (; size >= 46 && std::fread(record, 1, 46, file) == 46; size -= 46)
                if (record[44] & 0x10) return true;
            return false;
        }
        if (std::fseek(file, static_cast<long>(size), SEEK_CUR) != 0) return false;
    }
    return false;
}

} // namespace

// False also covers a file that cannot be opened.
bool hasCompressedSamples(const char *path) {
    std::FILE *file = std::fopen(path, "rb");
    if (!file) return false;
    const bool compressed = scan(file);
    std::fclose(file);
    return compressed;
}

} // namespace font_compiler
