// The whole of a file as bytes, for the stand-alone programs that render
// songs (the determinism check and the math benchmark); empty when the file
// cannot be read.
#ifndef KIV_TESTS_FILE_BYTES_H
#define KIV_TESTS_FILE_BYTES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::vector<uint8_t> readFileBytes(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

#endif // KIV_TESTS_FILE_BYTES_H
