#include "font_data.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace kivpy {

namespace {

// The smallest font kiv loads: no preset, no sample, every hydra chunk empty
// but the terminal preset header. A player starts as one of these, so its
// record comes from the library's own allocator and kiv_close can release it.
constexpr uint8_t kEmptyFont[] = {
    'R', 'I', 'F', 'F', 146, 0, 0, 0, 's', 'f', 'b', 'k',             //
    'L', 'I', 'S', 'T', 12, 0, 0, 0, 's', 'd', 't', 'a',              //
    's', 'm', 'p', 'l', 0, 0, 0, 0,                                   //
    'L', 'I', 'S', 'T', 114, 0, 0, 0, 'p', 'd', 't', 'a',             //
    'p', 'h', 'd', 'r', 38, 0, 0, 0,                                  //
    'E', 'O', 'P', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // name
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,             // numbers and indices
    'p', 'b', 'a', 'g', 0, 0, 0, 0, 'p', 'm', 'o', 'd', 0, 0, 0, 0,   //
    'p', 'g', 'e', 'n', 0, 0, 0, 0, 'i', 'n', 's', 't', 0, 0, 0, 0,   //
    'i', 'b', 'a', 'g', 0, 0, 0, 0, 'i', 'm', 'o', 'd', 0, 0, 0, 0,   //
    'i', 'g', 'e', 'n', 0, 0, 0, 0, 's', 'h', 'd', 'r', 0, 0, 0, 0,   //
};
static_assert(sizeof kEmptyFont == 8 + 146, "the RIFF size covers the rest of the file");

} // namespace

std::shared_ptr<const FontData> FontData::adopt(std::vector<uint8_t> bytes, const std::string &name) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw Error(name + ": larger than 2 GiB");
    kiv *font = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (!font) throw Error(name + ": not a usable SoundFont 2 file");
    if (kiv_get_presetcount(font) <= 0) {
        kiv_close(font);
        throw Error(name + ": the font holds no presets");
    }
    return std::shared_ptr<const FontData>(new FontData(font, name, std::move(bytes)));
}

std::shared_ptr<const FontData> FontData::loadFile(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) throw Error(path + ": cannot open: " + std::strerror(errno));
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        throw Error(path + ": not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(INT32_MAX)) {
        std::fclose(file);
        throw Error(path + ": larger than 2 GiB");
    }
    // The bytes are read whole (the loaders give the same font for them as
    // for the file) and kept for the players of the sf2 model.
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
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
        for (int32_t r = 0; r < p.regionNum; ++r)
            if (p.regions[r].end + 1ull > samples) samples = p.regions[r].end + 1ull;
    }
    add(font_->fontSamples, sizeof(float) * samples);
    return hash;
}

Player::Player(std::shared_ptr<const FontData> data, kiv_model model) : data_(std::move(data)) {
    if (model != KIV_MODEL_BASIC) {
        const std::vector<uint8_t> &bytes = data_->bytes();
        font_ = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
        if (!font_) throw std::bad_alloc();
        return;
    }
    font_ = kiv_load_memory(kEmptyFont, static_cast<int32_t>(sizeof kEmptyFont));
    if (!font_) throw std::bad_alloc();
    borrowed_ = true;
    ownPresets_ = font_->presets;
    ownSamples_ = font_->fontSamples;
    ownPresetNum_ = font_->presetNum;
    const kiv *shared = data_->font();
    font_->presets = shared->presets;
    font_->fontSamples = shared->fontSamples;
    font_->presetNum = shared->presetNum;
}

Player::~Player() {
    if (borrowed_) {
        font_->presets = ownPresets_;
        font_->fontSamples = ownSamples_;
        font_->presetNum = ownPresetNum_;
    }
    kiv_close(font_);
}

} // namespace kivpy
