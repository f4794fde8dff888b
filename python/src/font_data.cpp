/*
 * Turns SoundFont files or bytes into shared, read-only font data and gives each player a font
 * record of its own over it. The loaders all end in adoptFont, which either throws, closing a font
 * it rejects, or wraps the font in a FontData that closes it later. Sizes are held to INT32_MAX
 * because the memory loaders take a signed 32-bit length. A Player takes its share of the data
 * first and its record second, and gives them back in the reverse order.
 */
#include "font_data.h"

#include "kiv/kiv_midi.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace kivpy {

// The limit is tested before the cast: 2^31 bytes would become a negative int32_t.
std::shared_ptr<const FontData> FontData::adopt(std::vector<uint8_t> bytes, const std::string &name) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw Error(name + ": larger than 2 GiB");
    return adoptFont(kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size())), name);
}

std::shared_ptr<const FontData> FontData::adoptFont(kiv *font, const std::string &name) {
    if (!font) throw Error(name + ": not a usable SoundFont 2 file");
    if (kiv_get_presetcount(font) <= 0) {
        // No FontData owns the font yet, so it has to be closed here before the throw.
        kiv_close(font);
        throw Error(name + ": the font holds no presets");
    }
    return std::shared_ptr<const FontData>(new FontData(font, name));
}

std::FILE *openRegularFile(const std::string &path, uint64_t maxBytes, std::string (*tooLarge)(uint64_t size),
                           size_t *size) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) throw Error(path + ": cannot open: " + std::strerror(errno));
    struct stat st;
    // fstat asks about the open file, not the path, so type and size belong to the stream that is
    // returned. fopen alone can succeed on a directory.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        throw Error(path + ": not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        std::fclose(file);
        throw Error(path + tooLarge(static_cast<uint64_t>(st.st_size)));
    }
    *size = static_cast<size_t>(st.st_size);
    return file;
}

namespace {

std::string largerThan2GiB(uint64_t) { return ": larger than 2 GiB"; }

struct SongFree {
    kiv_midi_song *s;
    ~SongFree() { kiv_midi_song_free(s); }
};

} // namespace

std::shared_ptr<const FontData> FontData::loadFileForSong(const std::string &path, const uint8_t *midi,
                                                          size_t midiSize) {
    size_t size = 0;
    // Opened for the checks and their messages alone; the library opens the path again by itself.
    std::fclose(openRegularFile(path, INT32_MAX, largerThan2GiB, &size));
    SongFree song{kiv_midi_song_load_memory(midi, midiSize, nullptr)};
    return adoptFont(kiv_midi_load_font_for_song(path.c_str(), song.s), path);
}

std::shared_ptr<const FontData> FontData::loadMemoryForSong(const void *data, size_t size, const std::string &name,
                                                            const uint8_t *midi, size_t midiSize) {
    if (size > static_cast<size_t>(INT32_MAX)) throw Error(name + ": larger than 2 GiB");
    SongFree song{kiv_midi_song_load_memory(midi, midiSize, nullptr)};
    return adoptFont(kiv_midi_load_font_memory_for_song(data, static_cast<int32_t>(size), song.s), name);
}

std::shared_ptr<const FontData> FontData::loadFile(const std::string &path) {
    size_t size = 0;
    FILE *file = openRegularFile(path, INT32_MAX, largerThan2GiB, &size);
    // The bytes are read whole (the loaders give the same font for them as
    // for the file).
    std::vector<uint8_t> bytes(size);
    // An empty file skips fread and passes the length test as 0 == 0, which leaves the verdict to
    // adopt. A file that shrank after fstat gives fewer bytes than asked for and ends as a read
    // error.
    const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    const bool bad = std::ferror(file) != 0;
    std::fclose(file);
    if (bad || got != bytes.size()) throw Error(path + ": read error");
    return adopt(std::move(bytes), path);
}

std::shared_ptr<const FontData> FontData::loadMemory(const void *data, size_t size, const std::string &name) {
    if (size > static_cast<size_t>(INT32_MAX)) throw Error(name + ": larger than 2 GiB");
    const uint8_t *p = static_cast<const uint8_t *>(data);
    return adopt(std::vector<uint8_t>(p, p + size), name);
}

FontData::~FontData() { kiv_close(font_); }

uint64_t FontData::sharedChecksum() const {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    auto add = [&hash](const void *data, size_t bytes) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    };
    // Samples up to the furthest region end, and the zero guard behind it.
    uint64_t samples = 1;
    for (int32_t i = 0; i < font_->presetNum; ++i) {
        const kiv_preset &p = font_->presets[i];
        add(&p, sizeof p);
        if (p.regionNum > 0) add(p.regions, sizeof(kiv_region) * static_cast<size_t>(p.regionNum));
        // With a furthest end of 1000, samples becomes 1001, so indexes 0..1000 are hashed. The
        // 1ull makes the sum 64 bits wide, so it does not wrap at the 32-bit limit.
        for (int32_t r = 0; r < p.regionNum; ++r)
            if (p.regions[r].end + 1ull > samples) samples = p.regions[r].end + 1ull;
    }
    add(font_->fontSamples, sizeof(float) * samples);
    return hash;
}

Player::Player(std::shared_ptr<const FontData> data, kiv_model model) : data_(std::move(data)) {
    font_ = kiv_font_share(data_->font());
    if (!font_) throw std::bad_alloc();
    kiv_set_model(font_, model);
}

// The body runs before data_ is destroyed, so the record is closed while the font it shares is
// still loaded.
Player::~Player() { kiv_close(font_); }

} // namespace kivpy
