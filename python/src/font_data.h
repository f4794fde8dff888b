// A loaded font shared by every render made from it.
//
// The presets, their regions, the sample buffer and the model data of a
// loaded font are only read while notes play; everything a render changes
// (the voice pool, the channel table, the 16-bit scratch buffer, the counters
// and output settings) lives in the font record itself. So each render gets a
// player of its own: a record shared from the loaded font (kiv_font_share),
// which starts as a freshly loaded font does, so that players on separate
// threads run at once over one copy of the samples and the loaded font is
// never changed.
#ifndef KIV_PYTHON_FONT_DATA_H
#define KIV_PYTHON_FONT_DATA_H

#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivpy {

// A bad file, a bad song or a failed render; the Python side sees kiv.Error.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// path open for reading; throws Error unless it is a regular file of at most
// maxBytes (the message for a larger one: path + tooLarge(its size)). Its
// size goes to *size.
std::FILE *openRegularFile(const std::string &path, uint64_t maxBytes, std::string (*tooLarge)(uint64_t size),
                           size_t *size);

class FontData {
public:
    // Both throw Error with a message that names the source.
    static std::shared_ptr<const FontData> loadFile(const std::string &path);
    static std::shared_ptr<const FontData> loadMemory(const void *data, size_t size, const std::string &name);
    // The same with only the samples a song (a Standard MIDI File's bytes) can
    // play: every render of that song is the full load's, bit for bit. A song
    // that cannot be read loads the font in full (its render then fails).
    static std::shared_ptr<const FontData> loadFileForSong(const std::string &path, const uint8_t *midi,
                                                           size_t midiSize);
    static std::shared_ptr<const FontData> loadMemoryForSong(const void *data, size_t size, const std::string &name,
                                                             const uint8_t *midi, size_t midiSize);
    ~FontData();
    FontData(const FontData &) = delete;
    FontData &operator=(const FontData &) = delete;

    const kiv *font() const { return font_; }
    const std::string &name() const { return name_; }
    // A hash of everything players share: the preset records, their regions
    // and the samples they reach. Rendering must leave it unchanged.
    uint64_t sharedChecksum() const;

private:
    // Loads the bytes; throws Error unless they make a font with at least one preset.
    static std::shared_ptr<const FontData> adopt(std::vector<uint8_t> bytes, const std::string &name);
    // Takes a loaded font (null: the load failed); throws Error unless it has a preset.
    static std::shared_ptr<const FontData> adoptFont(kiv *font, const std::string &name);
    FontData(kiv *font, std::string name) : font_(font), name_(std::move(name)) {}
    kiv *font_;
    std::string name_;
};

// A font record of its own over shared font data, in the state of a font just
// loaded, for a player of the model given. Keeps the data alive while it
// exists. Not copyable; one thread at a time.
class Player {
public:
    Player(std::shared_ptr<const FontData> data, kiv_model model); // throws std::bad_alloc
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    kiv *font() const { return font_; }
    const FontData &data() const { return *data_; }

private:
    std::shared_ptr<const FontData> data_;
    kiv *font_;
};

} // namespace kivpy

#endif
