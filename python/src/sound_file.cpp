/*
 * Turns a finished render into one file: a header is built as a string in memory, then written in
 * front of the sample bytes, which go out unconverted. The WAV header needs the data size up
 * front, so the size is computed and checked first; the .npy header needs just the frame count,
 * channels and sample type. Failures surface as Error carrying the requested path, not the
 * temporary one.
 */
#include "sound_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivpy {

namespace {

void put16(std::string &b, uint32_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Samples are stored as they are in memory: both formats are little-endian.
bool littleEndian() {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

std::string wavHeader(const SongAudio &audio, uint32_t rate, uint64_t dataBytes) {
    const bool isFloat = !audio.int16();
    const uint32_t bytesPerSample = isFloat ? 4 : 2;
    const uint32_t blockAlign = bytesPerSample * static_cast<uint32_t>(audio.channels);
    std::string h = "RIFF";
    // A float file carries the extended format record and a "fact" chunk,
    // which readers of non-PCM WAV files expect.
    const uint32_t fmtSize = isFloat ? 18 : 16;
    const uint32_t factSize = isFloat ? 12 : 0;
    // The RIFF size counts what follows its own field: 50 + dataBytes for floats, 36 + dataBytes
    // for 16-bit.
    put32(h, static_cast<uint32_t>(4 + 8 + fmtSize + factSize + 8 + dataBytes));
    h += "WAVEfmt ";
    put32(h, fmtSize);
    put16(h, isFloat ? 3 : 1);
    put16(h, static_cast<uint32_t>(audio.channels));
    put32(h, rate);
    put32(h, rate * blockAlign);
    put16(h, blockAlign);
    put16(h, bytesPerSample * 8);
    if (isFloat) {
        // An empty extension; these two bytes make the float record 18 long instead of 16.
        put16(h, 0);
        h += "fact";
        put32(h, 4);
        put32(h, static_cast<uint32_t>(audio.frames));
    }
    h += "data";
    put32(h, static_cast<uint32_t>(dataBytes));
    return h;
}

std::string npyHeader(const SongAudio &audio) {
    std::string dict = std::string("{'descr': '") + (audio.int16() ? "<i2" : "<f4") + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(audio.frames) + (audio.channels == 1 ? ",), }" : ", 2), }");
    // Magic, version 1.0, the header's length, then the header padded with
    // blanks and ended by a newline so the data starts on a 64-byte boundary.
    std::string h = "\x93NUMPY\x01";
    // Appended separately because a zero inside the literal would end the string there.
    h.push_back('\0');
    const size_t unpadded = h.size() + 2 + dict.size() + 1;
    // With 1000 stereo 16-bit frames dict has 62 characters, so unpadded is 73, 55 blanks follow
    // and the data starts at byte 128. The outer remainder avoids adding 64 blanks when already
    // aligned.
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict.push_back('\n');
    put16(h, static_cast<uint32_t>(dict.size()));
    return h + dict;
}

} // namespace

void writeSoundFile(const std::string &path, FileFormat format, const SongAudio &audio, uint32_t rate) {
    if (!littleEndian()) throw Error(path + ": writing sound files needs a little-endian machine");
    const void *data = audio.int16() ? static_cast<const void *>(audio.shorts.data())
                                     : static_cast<const void *>(audio.floats.data());
    // Taken from frames and channels, not the vector's size, so the chosen vector must hold at
    // least that many values.
    const uint64_t dataBytes = audio.frames * static_cast<uint64_t>(audio.channels) * (audio.int16() ? 2u : 4u);
    // The 64 spare bytes keep the RIFF size, up to 50 more than the data, within 32 bits.
    if (format == FileFormat::Wav && dataBytes > 0xFFFFFFFFull - 64)
        throw Error(path + ": too long for a WAV file (more than 4 GiB)");
    const std::string header = format == FileFormat::Wav ? wavHeader(audio, rate, dataBytes) : npyHeader(audio);

    const std::string temporary = path + ".part";
    FILE *file = std::fopen(temporary.c_str(), "wb");
    if (!file) throw Error(path + ": cannot write: " + std::strerror(errno));
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    if (ok && dataBytes > 0) ok = std::fwrite(data, 1, static_cast<size_t>(dataBytes), file) == dataBytes;
    // Saved before fclose, which may overwrite the cause of a failed write.
    const int savedErrno = errno;
    ok = std::fclose(file) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // If ok still holds, the rename failed and errno is its own.
        const int why = ok ? errno : savedErrno;
        std::remove(temporary.c_str());
        throw Error(path + ": cannot write: " + std::strerror(why ? why : EIO));
    }
}

} // namespace kivpy
